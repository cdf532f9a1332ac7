#include "base/tcp_listen.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>

namespace burrow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Error ListenError(const std::string& address, std::string_view step,
                  boost::system::error_code ec) {
  return Error::FromCode(ec, fmt::format("listen tcp {}: {}{}", address, step, ec.message()));
}

Error OpenAcceptor(tcp::acceptor& acc, const std::string& address, const tcp::endpoint& ep,
                   bool dualStack) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return ListenError(address, "socket: ", ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return ListenError(address, "bind: ", ec);
  acc.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return ListenError(address, "listen: ", ec);
  return {};
}

}  // namespace burrow
