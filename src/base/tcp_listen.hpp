#pragma once

#include <string>
#include <string_view>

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

}  // namespace burrow
