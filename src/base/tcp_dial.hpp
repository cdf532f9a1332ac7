#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace burrow {

namespace asio = boost::asio;

// "host:port" into its parts; an IPv6 literal host comes in square brackets
// and is returned without them.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// The port when it is written as a number from 0 to 65535; none for a
// service name (or nothing at all).
std::optional<std::uint16_t> NumericPort(std::string_view port);

// Opens a TCP connection to "host:port" on the calling coroutine's
// executor. `timeout` covers both the name resolution (the system resolver,
// run off the event loop) and the connecting; every resolved address is
// tried in turn. The socket has TCP_NODELAY set.
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> DialTcp(
    std::string_view addr, std::chrono::steady_clock::duration timeout);

}  // namespace burrow
