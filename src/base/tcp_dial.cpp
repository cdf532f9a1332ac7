/*
 * Opens TCP connections to a name or literal address under a time limit. DialTcp() splits the
 * address, makes a context with the timeout and turns the outcome of ResolveAndConnect() into
 * error text. ResolveAndConnect() gathers endpoints and tries them one after another in the same
 * socket object, recording in the result which step it has reached, so that leaving early still
 * reports the right one.
 */
#include "base/tcp_dial.hpp"

#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/coro.hpp"
#include "base/host_port.hpp"
#include "base/resolver.hpp"

namespace burrow {

using tcp = asio::ip::tcp;

namespace {

// `sock` must point to a tcp::socket. Cancelling makes a pending connect complete at once, which
// wakes the waiting coroutine.
void CancelSocket(void* sock) {
  boost::system::error_code ignored;
  static_cast<tcp::socket*>(sock)->cancel(ignored);
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  // Brackets keep the port apart from the address's own colons, as in [::1]:443.
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<TcpDialResult> ResolveAndConnect(Context ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  TcpDialResult r{.socket = tcp::socket(ex), .failed = {}, .ended = false, .ec = {}, .lookupText = {}, .endpoint = {}};

  std::vector<tcp::endpoint> endpoints;
  // Literal addresses need no resolver.
  boost::system::error_code ec;
  // An error here only means that the host is a name. A literal host with a service name as port
  // goes to the resolver too.
  const auto ip = asio::ip::make_address(host, ec);
  const std::optional<std::uint16_t> numPort = NumericPort(port);
  if (!ec && numPort) {
    endpoints.emplace_back(ip, *numPort);
  } else {
    Resolved resolved = co_await ResolveTcp(ctx, host, port, false);
    if (resolved.endpoints.empty()) {
      r.failed = TcpDialResult::Failed::kLookup;
      r.ended = resolved.ended;
      r.ec = resolved.ec;
      r.lookupText = std::move(resolved.text);
      co_return r;
    }
    endpoints = std::move(resolved.endpoints);
  }

  for (const auto& ep : endpoints) {
    r.endpoint = ep;
    // Assumed failed until the connect succeeds, so the breaks below need not set it.
    r.failed = TcpDialResult::Failed::kConnect;
    // A failed try leaves the socket open for its address family. Once closed, async_connect opens
    // it anew for the family of the next endpoint.
    if (r.socket.is_open()) r.socket.close(ec);
    if (ctx.Done()) {
      r.ended = true;
      r.ec = asio::error::timed_out;
      break;
    }
    // The hook lives for this one attempt; `r` is in the coroutine frame, so the pointer holds
    // across the wait.
    const Context::EndHook ended(ctx, CancelSocket, &r.socket);
    auto [cec] = co_await r.socket.async_connect(ep, kTuple);
    // Checked before `cec`: a cancelled connect would report an abort rather than a timeout, and a
    // connect that succeeds just as the context ends is dropped as well.
    if (ended.Fired()) {
      r.ended = true;
      r.ec = asio::error::timed_out;
      break;
    }
    r.ec = cec;
    if (cec) continue;
    r.failed = TcpDialResult::Failed::kNothing;
    // An error from this option goes to `ec`, not `r.ec`, and does not fail the dial.
    r.socket.set_option(tcp::no_delay(true), ec);
    co_return r;
  }
  if (r.socket.is_open()) r.socket.close(ec);
  co_return r;
}

asio::awaitable<std::pair<tcp::socket, Error>> DialTcp(std::string_view addr,
                                                       std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port))
    co_return std::pair{tcp::socket(ex), Error::Wrap("dial tcp: ", err)};
  if (host.empty()) host = "localhost";

  const Context ctx = Context::WithTimeout(ex, timeout);
  // Whole results, not structured bindings (docs/coroutines.md).
  TcpDialResult r = co_await ResolveAndConnect(ctx, host, port);
  ctx.Cancel();
  Error err;
  switch (r.failed) {
    case TcpDialResult::Failed::kNothing:
      break;
    case TcpDialResult::Failed::kLookup: {
      // The resolver's code stays on the error: callers tell a name that
      // does not resolve from other failures by it.
      std::string text = "dial tcp: lookup " + host + ": " + r.lookupText;
      err = r.ec ? Error::FromCode(r.ec, std::move(text)) : Error::New(std::move(text));
      break;
    }
    case TcpDialResult::Failed::kConnect:
      // Only the last address tried is named, for example "dial tcp [::1]:80: i/o timeout".
      err = Error::FromCode(r.ec, "dial tcp " + EndpointText(r.endpoint) +
                                      (r.ended ? ": i/o timeout" : ": connect: " + r.ec.message()));
      break;
  }
  co_return std::pair{std::move(r.socket), std::move(err)};
}

}  // namespace burrow
