/*
 * Turns a listen address into a listening acceptor. ListenOn() splits the address, settles on one
 * endpoint or on all interfaces, and has OpenAcceptor() do the socket steps; failures of those
 * steps and of the lookup get their text from ListenError(). The acceptor is left in place only
 * when every step succeeded.
 */
#include "base/tcp_listen.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/host_port.hpp"
#include "base/resolver.hpp"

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
  // Both options have to come before bind, which is where they count. Their errors do not stop the
  // setup, as bind overwrites `ec`.
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return ListenError(address, "bind: ", ec);
  acc.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) return ListenError(address, "listen: ", ec);
  return {};
}

asio::awaitable<Error> ListenOn(std::optional<tcp::acceptor>& acc, const std::string& address) {
  acc.reset();
  std::string host, port;
  if (Error err = SplitHostPort(address, host, port))
    co_return Error::Wrap(fmt::format("listen tcp {}: ", address), err);

  const std::optional<std::uint16_t> numPort = NumericPort(port);
  const bool numericPort = numPort.has_value();
  // The 0 is a placeholder when the port is a service name; numericPort tells it from a written
  // port 0.
  std::uint16_t portNumber = numPort.value_or(0);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  const bool literalHost = !ec;

  const auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::endpoint> ep;
  if (literalHost && numericPort) {
    ep.emplace(literal, portNumber);
  } else if (!(host.empty() && numericPort)) {
    // A host name or a service name. Whole results, not structured
    // bindings: g++ 12 loses the owner of a binding to a co_await result.
    const Context background = Context::Background(ex);
    Resolved resolved = co_await ResolveTcp(background, host, port, true);
    // A failure names the host that did not resolve; a service name
    // alone has none.
    const std::string step = host.empty() ? std::string() : "lookup " + host + ": ";
    if (resolved.ec) co_return ListenError(address, step, resolved.ec);
    for (const tcp::endpoint& r : resolved.endpoints) {
      // Keeps the first endpoint until the first IPv4 one replaces it: of v6 A, v4 B, v4 C it
      // picks B.
      if (!ep || (r.address().is_v4() && !ep->address().is_v4())) ep = r;
    }
    // A service name without a host: its port, on every interface.
    if (host.empty()) {
      portNumber = ep->port();
      // Only the port was wanted; an empty `ep` selects the all-interfaces branch below.
      ep.reset();
    }
  }

  acc.emplace(ex);
  Error err;
  if (ep) {
    // A written "[::]" takes IPv4 as well, while a specific IPv6 address does not.
    const bool wildcard6 = ep->address().is_v6() && ep->address().is_unspecified();
    err = OpenAcceptor(*acc, address, *ep, wildcard6);
  } else {
    err = OpenAcceptor(*acc, address, tcp::endpoint(tcp::v6(), portNumber), true);
    // Only a system without IPv6 gets the second try. Other errors, such as a port in use, are
    // reported as they are.
    if (err && err.Is(asio::error::address_family_not_supported)) {
      // A fresh acceptor, since opening one that is already open fails.
      acc.emplace(ex);
      err = OpenAcceptor(*acc, address, tcp::endpoint(tcp::v4(), portNumber), false);
    }
  }
  // Also closes a socket that was opened but failed to bind or listen.
  if (err) acc.reset();
  co_return err;
}

}  // namespace burrow
