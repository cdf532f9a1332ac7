#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace burrow {

namespace asio = boost::asio;

// Opens a TCP connection to "host:port" on the calling coroutine's
// executor. `timeout` covers both the name resolution (the system resolver,
// run off the event loop) and the connecting; every resolved address is
// tried in turn. The socket has TCP_NODELAY set.
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> DialTcp(
    std::string_view addr, std::chrono::steady_clock::duration timeout);

}  // namespace burrow
