#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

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

  void Fill(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<HeartBeat> hb);

  // Empties the slot, ends the heartbeat, then closes the tunnel (and with
  // it the tunnel's read loop). An empty slot has nothing to close.
  asio::awaitable<void> Close();

 private:
  std::shared_ptr<WebSocketClient> wsc_;
  std::shared_ptr<HeartBeat> hb_;
};

}  // namespace burrow::tunnel
