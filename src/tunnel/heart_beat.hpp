#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

// Time between two heartbeats.
inline constexpr auto kHeartBeatInterval = std::chrono::seconds(15);

// Keeps the idle tunnel alive and notices a dead one: a "heart_beat"
// message every interval, each under its own write deadline.
class HeartBeat {
 public:
  HeartBeat(std::shared_ptr<WebSocketClient> wsc, Context ctx,
            std::chrono::steady_clock::duration interval = kHeartBeatInterval);

  // Writes until `ctx` ends (no error) or a write fails (its error). A write
  // slower than the interval is followed by at most one heartbeat at once.
  asio::awaitable<Error> Start(Context ctx, std::chrono::steady_clock::duration writeTimeout);

  // Ends Start, and a write in progress; a second call does nothing.
  void Close();

 private:
  std::shared_ptr<WebSocketClient> wsc_;
  Context cancel_;
  std::chrono::steady_clock::duration interval_;
  bool isClosed_ = false;
};

// A heartbeat and the context to hand to its Start.
std::pair<std::shared_ptr<HeartBeat>, Context> NewHeartBeat(
    std::shared_ptr<WebSocketClient> wsc,
    std::chrono::steady_clock::duration interval = kHeartBeatInterval);

}  // namespace burrow::tunnel
