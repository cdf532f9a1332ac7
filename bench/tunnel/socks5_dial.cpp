/*
 * Dials a loopback TCP stream inside a coroutine, directly or through a SOCKS5 handshake, and
 * provides the timer that can bound such work. Failures travel up as text naming the step. The
 * dial sets no time limit of its own: a caller keeps a SocketDeadline alive across the await, and
 * when that closes the socket the pending operation fails and the dial returns. The deadline's
 * shared state has no lock, so its handler and its destructor must not run at the same time on
 * different threads.
 */
#include "socks5_dial.hpp"

#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tunnel_bench {

namespace {

// Errors come back as the first tuple element instead of being thrown, so each await has to check
// it.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

std::string ioError(const char* step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// +-----+--------+---------+      +-----+--------+
// | VER | NMETHODS | METHODS | ->  | VER | METHOD |
// +-----+--------+---------+      +-----+--------+
//
// +-----+-----+-----+------+----------+----------+
// | VER | CMD | RSV | ATYP | DST.ADDR | DST.PORT |   request
// +-----+-----+-----+------+----------+----------+
// | VER | REP | RSV | ATYP | BND.ADDR | BND.PORT |   reply
// +-----+-----+-----+------+----------+----------+
asio::awaitable<std::string> socks5Connect(tcp::socket& sock, const std::string& name,
                                           std::uint16_t port) {
  const std::array<std::uint8_t, 3> greeting = {kVersion, 1, kNoAuth};
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greeting), kUse); ec) {
    co_return ioError("socks5 greeting", ec);
  }
  std::array<std::uint8_t, 2> method;
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(method), kUse); ec) {
    co_return ioError("socks5 method reply", ec);
  }
  if (method[0] != kVersion || method[1] != kNoAuth) {
    co_return "socks5: no acceptable method";
  }

  std::vector<std::uint8_t> req = {kVersion, kCmdConnect, 0};
  if (name.empty()) {
    req.insert(req.end(), {kAtypIPv4, 127, 0, 0, 1});
  } else {
    req.push_back(kAtypDomain);
    req.push_back(static_cast<std::uint8_t>(name.size()));
    req.insert(req.end(), name.begin(), name.end());
  }
  // The port goes out high byte first: 8080 is 0x1f90 and is sent as 0x1f, 0x90.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(req), kUse); ec) {
    co_return ioError("socks5 request", ec);
  }

  std::array<std::uint8_t, 4> head;
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), kUse); ec) {
    co_return ioError("socks5 reply", ec);
  }
  if (head[0] != kVersion) co_return "socks5: bad reply version";
  if (head[1] != 0) co_return "socks5: connect refused, reply " + std::to_string(head[1]);
  // Bytes still to come after the fixed head: the bound address and two for the port. That makes 6
  // for IPv4 and 18 for IPv6; a domain name first sends its length, so a length of 11 gives 13.
  std::size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4: rest = 4 + 2; break;
    case kAtypIPv6: rest = 16 + 2; break;
    case kAtypDomain: {
      std::array<std::uint8_t, 1> len;
      if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), kUse); ec) {
        co_return ioError("socks5 reply", ec);
      }
      rest = len[0] + 2u;
      break;
    }
    default: co_return "socks5: bad reply address type";
  }
  // Sized for the longest case, a 255-byte name and the port. The address is not used, but exactly
  // these bytes must be consumed: one left over would be read as the stream's first data, one too
  // many would take data from it.
  std::array<std::uint8_t, 255 + 2> bound;
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(bound.data(), rest), kUse);
      ec) {
    co_return ioError("socks5 reply", ec);
  }
  co_return std::string();
}

}  // namespace

asio::awaitable<std::string> OpenStream(tcp::socket& sock, const Route& route,
                                        std::uint16_t port) {
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  const tcp::endpoint first = route.socks ? *route.socks : target;
  // A socket that is already open and bound keeps its source address; one that is closed is opened
  // by the connect.
  if (auto [ec] = co_await sock.async_connect(first, kUse); ec) {
    co_return ioError(route.socks ? "connect to proxy" : "connect to target", ec);
  }
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (!route.socks) co_return std::string();
  co_return co_await socks5Connect(sock, route.targetName, port);
}

SocketDeadline::SocketDeadline(tcp::socket& sock, std::chrono::steady_clock::duration after)
    : state_(std::make_shared<State>(State{&sock})), timer_(sock.get_executor(), after) {
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error. If the timer had already expired when the deadline
    // object was destroyed, cancel comes too late and the handler still runs without one; the null
    // pointer then keeps it off the socket.
    if (ec || state->sock == nullptr) return;
    state->fired = true;
    boost::system::error_code ignored;
    state->sock->close(ignored);
  });
}

SocketDeadline::~SocketDeadline() {
  state_->sock = nullptr;
  timer_.cancel();
}

}  // namespace tunnel_bench
