#include "tunnel/tunnel_slot.hpp"

#include "base/context.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

asio::awaitable<std::shared_ptr<WebSocketClient>> TunnelSlot::Await() {
  if (wsc_ || !filled_ || shut_) co_return wsc_;
  const Context bound = Context::WithTimeout(filled_->get_executor(), waitBound_);
  co_await WithContext(bound, filled_->Wait());
  co_return wsc_;
}

void TunnelSlot::WaitBetweenTunnels(asio::any_io_executor ex,
                                    std::chrono::steady_clock::duration bound) {
  waitBound_ = bound;
  if (filled_) return;
  filled_.emplace(ex);
  if (wsc_) filled_->Set();
}

void TunnelSlot::Fill(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<HeartBeat> hb) {
  wsc_ = std::move(wsc);
  hb_ = std::move(hb);
  held_.store(wsc_ != nullptr, std::memory_order_relaxed);
  if (filled_ && wsc_) filled_->Set();
}

asio::awaitable<void> TunnelSlot::Close() {
  // Out first: a connection that starts meanwhile finds no tunnel rather
  // than the closing one, and a second Close finds nothing.
  const auto wsc = std::move(wsc_);
  const auto hb = std::move(hb_);
  held_.store(false, std::memory_order_relaxed);
  if (filled_ && !shut_) filled_->Reset();
  if (hb) hb->Close();
  if (wsc) co_await wsc->Close();
}

void TunnelSlot::Shut() {
  shut_ = true;
  // Wakes every waiter; each finds the slot as it is.
  if (filled_) filled_->Set();
}

}  // namespace burrow::tunnel
