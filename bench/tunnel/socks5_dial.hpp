#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tunnel_bench {

namespace asio = boost::asio;
using asio::ip::tcp;

// How the benchmark reaches a loopback target: through a SOCKS5 proxy, or
// straight (no proxy: the "direct" row). The HTTP proxy address, when the
// proxy has one, is used by the HTTP figure only.
struct Route {
  std::optional<tcp::endpoint> socks;
  std::optional<tcp::endpoint> http;
  // Sent in CONNECT as a domain name instead of the IPv4 address 127.0.0.1.
  std::string targetName;
};

// Connects `sock` (open or not) to 127.0.0.1:`port` along `route`; through a
// proxy that is the TCP connect, method selection (no authentication) and
// CONNECT, up to the proxy's success reply. Returns an error text, empty on
// success. TCP_NODELAY is set on the socket.
asio::awaitable<std::string> OpenStream(tcp::socket& sock, const Route& route,
                                        std::uint16_t port);

// Closes a socket when a deadline passes, so that every pending operation on
// it ends; Disarm or destruction stops it. The timer's handler never touches a
// socket that has gone.
class SocketDeadline {
 public:
  SocketDeadline(tcp::socket& sock, std::chrono::steady_clock::duration after);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    tcp::socket* sock;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace tunnel_bench
