#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/backoff.hpp"
#include "client/options.hpp"
#include "tunnel/tunnel_slot.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// How long a local connection that arrives while a lost tunnel is being
// re-dialled waits for the next one before it is refused: long enough for
// a server restart, short enough that the program's own timeout does not
// come first.
inline constexpr auto kTunnelWait = std::chrono::seconds(10);

// A tunnel that stayed up this long was no flapping one: the next loss
// re-dials from the shortest pause again.
inline constexpr auto kStableTunnel = std::chrono::minutes(1);

// Bounds one re-dial: the dial and the version exchange together.
inline constexpr auto kRedialTimeout = std::chrono::seconds(60);

// The session's cause of end when its tunnel ended by itself.
inline constexpr std::string_view kTunnelLostPrefix = "connection to burrow server lost: ";

// Keeps one tunnel of the client in its slot: runs it with its heartbeat
// and, with options.Reconnect, re-dials it when it is lost, while the other
// tunnels go on. Used from the executor of its tunnel's loop.
class TunnelKeeper : public std::enable_shared_from_this<TunnelKeeper> {
 public:
  TunnelKeeper(asio::any_io_executor ex, Options options, std::shared_ptr<tunnel::TunnelSlot> slot);

  // Puts `wsc` into the slot, with a new heartbeat. Before Keep, from any
  // thread while nothing runs on this keeper's loop for it yet.
  void Fill(std::shared_ptr<tunnel::WebSocketClient> wsc);

  // Runs the tunnel in the slot, and its successors, until one is lost for
  // good; returns why (the loss, or a server that refused a re-dial). After
  // Stop it returns no error. With options.Reconnect, a connection that
  // finds the slot empty waits up to kTunnelWait for the next tunnel.
  asio::awaitable<Error> Keep();

  // Ends the re-dials, lets no connection wait for a tunnel any more, then
  // empties the slot and closes its tunnel.
  asio::awaitable<void> Stop();

 private:
  asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> redial();

  asio::any_io_executor ex_;
  Options options_;
  std::shared_ptr<tunnel::TunnelSlot> slot_;
  std::shared_ptr<tunnel::WebSocketClient> wsc_;
  std::shared_ptr<tunnel::HeartBeat> hb_;
  Context hbCtx_;
  // Ends the re-dials; cancelled by Stop.
  Context stop_;
  Backoff backoff_;
};

}  // namespace burrow::client
