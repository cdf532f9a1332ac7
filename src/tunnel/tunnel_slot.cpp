#include "tunnel/tunnel_slot.hpp"

#include "tunnel/heart_beat.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

void TunnelSlot::Fill(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<HeartBeat> hb) {
  wsc_ = std::move(wsc);
  hb_ = std::move(hb);
}

asio::awaitable<void> TunnelSlot::Close() {
  // Out first: a connection that starts meanwhile finds no tunnel rather
  // than the closing one, and a second Close finds nothing.
  const auto wsc = std::move(wsc_);
  const auto hb = std::move(hb_);
  if (hb) hb->Close();
  if (wsc) co_await wsc->Close();
}

}  // namespace burrow::tunnel
