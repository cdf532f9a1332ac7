#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/event.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

class WebSocketClient;
class HeartBeat;

// The client's tunnel of the moment, with its heartbeat. A local
// connection takes the tunnel when its relay starts and keeps it to its
// end; nothing else but the tunnel's own read loop and heartbeat keeps it
// longer, so that the tunnel can change under the listeners. Used from the
// tunnel's executor.
class TunnelSlot {
 public:
  // The tunnel now, or none.
  std::shared_ptr<WebSocketClient> Current() const { return wsc_; }

  // Whether the slot holds a tunnel now; from any thread, for placing new
  // connections.
  bool HasTunnel() const { return held_.load(std::memory_order_relaxed); }

  // The tunnel now; while the slot is between two tunnels and waiting is
  // on, the next one, if it comes within the bound. None otherwise.
  asio::awaitable<std::shared_ptr<WebSocketClient>> Await();

  // From now on an empty slot makes Await wait up to `bound` for the next
  // tunnel (the session re-dials a lost one).
  void WaitBetweenTunnels(asio::any_io_executor ex, std::chrono::steady_clock::duration bound);

  void Fill(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<HeartBeat> hb);

  // Empties the slot, ends the heartbeat, then closes the tunnel (and with
  // it the tunnel's read loop). An empty slot has nothing to close.
  asio::awaitable<void> Close();

  // No tunnel comes any more: waiters wake with none, later ones don't
  // wait. The tunnel in the slot, if any, stays until Close.
  void Shut();

 private:
  std::shared_ptr<WebSocketClient> wsc_;
  std::shared_ptr<HeartBeat> hb_;
  // Set while the slot holds a tunnel; present once waiting is on.
  std::optional<Event> filled_;
  std::chrono::steady_clock::duration waitBound_{};
  bool shut_ = false;
  std::atomic<bool> held_{false};
};

}  // namespace burrow::tunnel
