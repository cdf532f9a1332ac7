#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/accept_loop.hpp"
#include "base/error.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/front_end.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/tunnel_pool.hpp"
#include "tunnel/tunnel_slot.hpp"
#include "tunnel/wait_group.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

class RelayConn;

// From accept to a complete SOCKS5 request or CONNECT head. The handshake
// is a few bytes in two round trips; 20 s leaves a slow mobile link room
// many times over (nginx waits 60 s for a request head, Go's servers set
// their own), and bounds how long a peer that connects and sends nothing,
// or drips, holds a descriptor and a task.
inline constexpr std::chrono::seconds kLocalHandshakeTimeout{20};

// The local proxy port: accepts local connections and relays each one
// through a tunnel of the pool, on that tunnel's loop. Used from one
// executor, the accepting one.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::any_io_executor ex);

  // Listens on `address` (":1080" listens on every interface, IPv4 and
  // IPv6), calls onConnected once listening, then accepts until Close or
  // an accept error. A listen failure is returned as it is. Each connection
  // is placed on a lane of `pool` when accepted, and relays on that lane's
  // tunnel when its handshake is done.
  asio::awaitable<Error> ListenAndServe(std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<TunnelPool> pool, std::string address,
                                        bool enableHttp, std::function<void()> onConnected);
  // One tunnel, on this executor.
  asio::awaitable<Error> ListenAndServe(std::shared_ptr<ConnRecord> record,
                                        std::shared_ptr<TunnelSlot> tunnel,
                                        std::string address, bool enableHttp,
                                        std::function<void()> onConnected);

  // Sniffs the first bytes of `conn` and runs the chosen front end's
  // handshake.
  asio::awaitable<ReplyResult> Reply(asio::ip::tcp::socket& conn, bool enableHttp);

  // Stops accepting; with `wait`, also waits until every relay that had
  // passed its handshake has ended. Later calls do nothing.
  asio::awaitable<Error> Close(bool wait);

  // The bound address, once listening.
  std::optional<asio::ip::tcp::endpoint> Addr() const;

  // kLocalHandshakeTimeout unless set; for tests, before ListenAndServe.
  void SetHandshakeTimeout(std::chrono::steady_clock::duration limit) { handshakeTimeout_ = limit; }

 private:
  static asio::awaitable<void> serveConn(std::shared_ptr<Client> self,
                                         std::shared_ptr<ConnRecord> record,
                                         TunnelPool::Placement placed, bool enableHttp,
                                         std::shared_ptr<RelayConn> conn);
  // Runs `fn` on this port's executor: at once from it, else posted.
  void onOwnExecutor(const asio::any_io_executor& from, std::function<void()> fn);

  asio::any_io_executor ex_;
  AcceptLoop listener_;  // stopped by Close; checked before every accept
  bool closed_ = false;
  std::chrono::steady_clock::duration handshakeTimeout_ = kLocalHandshakeTimeout;
  // Relays past their handshake, on every lane; kept on this executor.
  WaitGroup wgClose_;
  std::vector<std::shared_ptr<const ProxyInterface>> frontEnds_;
  std::shared_ptr<const ProxyInterface> httpsFrontEnd_;
};

std::shared_ptr<Client> NewClient(asio::any_io_executor ex);

}  // namespace burrow::tunnel
