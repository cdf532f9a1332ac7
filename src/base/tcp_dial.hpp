#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace burrow {

namespace asio = boost::asio;

// How one dial went, for the caller's own error text.
struct TcpDialResult {
  enum class Failed { kNothing, kLookup, kConnect };

  // Connected, with TCP_NODELAY set, when nothing failed; closed otherwise.
  asio::ip::tcp::socket socket;
  Failed failed = Failed::kNothing;
  // The context ended before the step did.
  bool ended = false;
  // The cause: the resolver's failure as Asio names it, or the connect
  // failure of the last address tried; asio::error::timed_out when the
  // context ended first.
  boost::system::error_code ec;
  // A failed lookup in the system resolver's own words ("Name or service
  // not known", "no such host", "i/o timeout").
  std::string lookupText;
  // The address tried last.
  asio::ip::tcp::endpoint endpoint;
};

// Resolves `host` with the system resolver, off the event loop (a literal
// address needs none), then connects to each address in turn until one
// answers, on the calling coroutine's executor. Ends as soon as `ctx` ends,
// also while a lookup hangs on.
asio::awaitable<TcpDialResult> ResolveAndConnect(Context ctx, std::string host, std::string port);

// Opens a TCP connection to "host:port" on the calling coroutine's
// executor. `timeout` covers both the name resolution and the connecting;
// every resolved address is tried in turn. The socket has TCP_NODELAY set.
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> DialTcp(
    std::string_view addr, std::chrono::steady_clock::duration timeout);

}  // namespace burrow
