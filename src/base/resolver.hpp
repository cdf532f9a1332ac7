#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.hpp"

namespace burrow {

// What the system resolver said about a host and a port.
struct Resolved {
  // In the resolver's order; empty on failure.
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  // The context ended before the resolver answered.
  bool ended = false;
  // The failure as Asio's resolver names it; asio::error::timed_out when
  // the context ended first.
  boost::system::error_code ec;
  // The failure in the system resolver's own words ("Name or service not
  // known", "no such host", "i/o timeout").
  std::string text;
};

// Resolves with getaddrinfo on threads of its own, so that no event loop
// waits on it, and returns to the calling coroutine's executor. Ends as
// soon as `ctx` ends, even while the lookup itself hangs on. `passive`
// asks for addresses to listen on; an empty host then stands for every
// interface.
boost::asio::awaitable<Resolved> ResolveTcp(Context ctx, std::string host, std::string port,
                                            bool passive);

}  // namespace burrow
