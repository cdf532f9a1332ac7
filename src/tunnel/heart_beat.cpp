/*
 * Sends one pre-encoded message over the WebSocket at a steady interval until its context ends or
 * a write fails. NewHeartBeat stores a cancellable context in the object and also returns it;
 * Start has to run on that context for Close to stop the loop.
 */
#include "tunnel/heart_beat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/messages.hpp"

namespace burrow::tunnel {

HeartBeat::HeartBeat(std::shared_ptr<WebSocketClient> wsc, Context ctx,
                     std::chrono::steady_clock::duration interval)
    : wsc_(std::move(wsc)), cancel_(std::move(ctx)), interval_(interval) {}

std::pair<std::shared_ptr<HeartBeat>, Context> NewHeartBeat(
    std::shared_ptr<WebSocketClient> wsc, std::chrono::steady_clock::duration interval) {
  Context ctx = Context::WithCancel(wsc->WsConn->get_executor());
  auto hb = std::make_shared<HeartBeat>(std::move(wsc), ctx, interval);
  return {std::move(hb), std::move(ctx)};
}

void HeartBeat::Close() {
  if (isClosed_) return;
  isClosed_ = true;
  cancel_.Cancel();
}

asio::awaitable<Error> HeartBeat::Start(Context ctx,
                                        std::chrono::steady_clock::duration writeTimeout) {
  const std::string message = EncodeHeartBeat();
  asio::steady_timer timer(ctx.get_executor());
  // Ticks stay on the grid of the start time. Ticks missed during a slow
  // write collapse into one, sent as soon as the write is done.
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    timer.expires_at(next);
    const auto tick =
        co_await WithContext(ctx, timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    const bool ticked = tick.has_value();
    if (!ticked || ctx.Done()) co_return Error{};

    // Derived from ctx, so cancelling ends a write in progress too.
    const Context writeCtx = Context::WithTimeout(ctx, writeTimeout);
    if (Error err = co_await wsc_->WsConn->WriteText(writeCtx, message)) co_return err;

    const auto now = std::chrono::steady_clock::now();
    // With a 15 s interval, a write begun at 15 s and done at 50 s moves next from 30 to 45:
    // already past, so it fires at once, and the tick after it is due at 60.
    next += interval_;
    while (next + interval_ <= now) next += interval_;
  }
}

}  // namespace burrow::tunnel
