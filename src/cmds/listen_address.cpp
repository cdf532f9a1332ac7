/*
 * Checks listen addresses given as options, splitting host from port first in both functions. The
 * loopback test resolves no names, so a host name other than localhost counts as reachable from
 * outside.
 */
#include "cmds/listen_address.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/host_port.hpp"

namespace burrow::cmds {

Error CheckListenAddress(std::string_view option, std::string_view addr) {
  if (addr.empty()) return {};
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port))
    return Error::New(fmt::format("--{} {}: {} (e.g. 127.0.0.1:1080, or :1080 for every interface)",
                                  option, addr, err.Text()));
  // A port that starts like a number must be one; other words are service
  // names for the resolver.
  const bool numeric = !port.empty() && std::string_view("0123456789+-").find(port.front()) !=
                                             std::string_view::npos;
  // Only a port beginning with a digit or a sign is tested here; http and an empty port pass.
  if (numeric && !NumericPort(port))
    return Error::New(fmt::format("--{} {}: invalid port (a port is a number from 0 to 65535)",
                                  option, addr));
  return {};
}

bool IsLoopbackListenAddress(std::string_view addr) {
  std::string host, port;
  if (SplitHostPort(addr, host, port)) return false;
  if (ascii::ToLower(host) == "localhost") return true;
  boost::system::error_code ec;
  // The error_code form reports a host that is no address through ec instead of throwing.
  const auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace burrow::cmds
