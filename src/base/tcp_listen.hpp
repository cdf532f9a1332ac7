#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace burrow {

// "listen tcp ADDRESS: STEP" followed by the cause's text, keeping the cause.
Error ListenError(const std::string& address, std::string_view step, boost::system::error_code ec);

// Opens, binds (with address reuse) and listens on `ep`; `dualStack` also
// takes IPv4 on an IPv6 socket. The error text names the step that failed.
Error OpenAcceptor(boost::asio::ip::tcp::acceptor& acc, const std::string& address,
                   const boost::asio::ip::tcp::endpoint& ep, bool dualStack);

// Resolves `address` ("host:port", ":port", "[v6]:port"; names and service
// names allowed) without blocking the loop and opens `acc` on the caller's
// executor, listening there. A host gives one address, IPv4 first where a
// name has both; no host gives every interface: IPv6 and IPv4 on one socket
// where the system has IPv6, IPv4 alone otherwise. On failure `acc` is
// empty and the error names the address and the step ("lookup HOST: ",
// "bind: ").
boost::asio::awaitable<Error> ListenOn(std::optional<boost::asio::ip::tcp::acceptor>& acc,
                                       const std::string& address);

}  // namespace burrow
