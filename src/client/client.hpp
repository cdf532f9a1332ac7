#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/options.hpp"
#include "client/server_conn.hpp"
#include "client/task_group.hpp"
#include "client/tunnel_keeper.hpp"
#include "tunnel/burrow_client.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/proxy_client_http.hpp"
#include "tunnel/term_view/log.hpp"
#include "tunnel/tunnel_pool.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// How long a SIGTERM lets live local connections end before the session
// closes them: inside the stop timeouts of service managers (systemd
// waits 90 s, Docker 10 s before it kills).
inline constexpr auto kTermDrain = std::chrono::seconds(10);

// One tunnel of a starting session: the loop it runs on and its WebSocket,
// dialled there and past its version exchange.
struct StartTunnel {
  asio::any_io_executor Ex;
  std::shared_ptr<tunnel::WebSocketClient> Wsc;
};

// The client session: the listeners, the connection table, the view and
// the interrupts, around a pool of tunnel slots. Used from one executor;
// each tunnel and the local connections placed on it run on that tunnel's
// own executor.
class Handles : public std::enable_shared_from_this<Handles> {
 public:
  explicit Handles(asio::any_io_executor ex);

  // Puts each tunnel into a slot of its own, creates every component, then
  // starts the SIGINT/SIGTERM watch, the tunnels (each its read loop and
  // heartbeat; with options.Reconnect, the re-dials of a lost one), the
  // HTTP proxy (when enabled) and the listener; returns at once. The end of
  // any task shuts the whole session down.
  void StartClient(const Options& options, std::vector<StartTunnel> tunnels);
  // One tunnel, on this session's executor.
  void StartClient(const Options& options, std::shared_ptr<tunnel::WebSocketClient> wsc);

  // Returns when every task has ended and the shutdown is over: no error
  // after an interrupt, otherwise why the session ended (a tunnel lost, a
  // port that could not be bound, a server that refused a re-dial).
  asio::awaitable<Error> Wait();

  // Shuts the session down once; `wait` makes the listener wait for the
  // live local connections. Later calls wait for that shutdown.
  asio::awaitable<void> NotifyClose(bool wait);

 private:
  void installView();
  asio::awaitable<void> watchInterrupts();
  // A task ended by itself: the first such end is the session's cause.
  void endWith(Error cause);
  asio::awaitable<void> keepTunnel(std::shared_ptr<TunnelKeeper> keeper, asio::any_io_executor ex);
  asio::awaitable<void> stopListener(bool drain);

  asio::any_io_executor ex_;
  Error cause_;
  // Set by a SIGTERM: the drain of live connections is bounded.
  bool boundedDrain_ = false;
  std::shared_ptr<TaskGroup> group_;
  std::shared_ptr<tunnel::TunnelPool> pool_;
  std::shared_ptr<tunnel::ConnRecord> record_;
  std::shared_ptr<tunnel::httpproxy::LocalHttpServer> httpServer_;
  std::shared_ptr<term_view::ProgressLog> view_;  // none unless stdout is a terminal
  std::shared_ptr<tunnel::Client> cl_;
};

std::shared_ptr<Handles> NewClientHandles(asio::any_io_executor ex);

}  // namespace burrow::client
