#include "tunnel/ext_ping.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/coro.hpp"
#include "tunnel/ext_frame.hpp"

namespace burrow::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

// Makes the PONG in its write turn, with the token of the latest PING.
class PongFiller final : public burrow::WsConn::TurnFiller {
 public:
  explicit PongFiller(ConcurrentWebSocket& wsc) : wsc_(wsc) {}

  std::optional<std::string_view> Fill() override {
    auto& pending = wsc_.pendingPong();
    pending.waiting = false;
    EncodePingFrame(frame_, FrameKind::Pong, pending.token);
    return frame_;
  }
  bool Binary() const override { return true; }

 private:
  ConcurrentWebSocket& wsc_;
  std::string frame_;
};

// Stamps the PING in its write turn, so that the round trip leaves out the
// wait behind this end's own queued messages.
class PingFiller final : public burrow::WsConn::TurnFiller {
 public:
  std::optional<std::string_view> Fill() override {
    EncodePingFrame(frame_, FrameKind::Ping, PingTokenNow());
    return frame_;
  }
  bool Binary() const override { return true; }

 private:
  std::string frame_;
};

asio::awaitable<void> WritePong(std::shared_ptr<ConcurrentWebSocket> wsc) {
  PongFiller filler(*wsc);
  const Context ctx = Context::Background(wsc->WsConn->get_executor());
  // A failed write means a broken connection, which its reader sees too.
  Error err = co_await wsc->WsConn->WriteTextInTurn(ctx, filler);
  if (err) wsc->pendingPong().waiting = false;
}

}  // namespace

std::uint64_t PingTokenNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

asio::awaitable<void> RunPinger(std::shared_ptr<ConcurrentWebSocket> wsc, Context ctx) {
  return RunPinger(std::move(wsc), std::move(ctx), kPingInterval);
}

asio::awaitable<void> RunPinger(std::shared_ptr<ConcurrentWebSocket> wsc, Context ctx,
                                std::chrono::steady_clock::duration interval) {
  PingFiller filler;
  // A context that ends mid-write would close the whole tunnel: the end of
  // `ctx` is only looked at between pings.
  const Context unraced = Context::Background(ctx.get_executor());
  asio::steady_timer timer(ctx.get_executor());
  while (!ctx.Done()) {
    if (Error err = co_await wsc->WsConn->WriteTextInTurn(unraced, filler)) co_return;
    timer.expires_after(interval);
    const auto tick = co_await WithContext(ctx, timer.async_wait(kTuple));
    if (!tick) co_return;
  }
}

void OnPong(ConcurrentWebSocket& wsc, std::uint64_t token) {
  const std::uint64_t now = PingTokenNow();
  if (token > now) return;
  wsc.rtt().Sample(std::chrono::nanoseconds(now - token));
}

void AnswerPing(std::shared_ptr<ConcurrentWebSocket> wsc, std::uint64_t token) {
  auto& pending = wsc->pendingPong();
  pending.token = token;
  if (pending.waiting) return;
  pending.waiting = true;
  auto ex = wsc->WsConn->get_executor();
  asio::co_spawn(ex, WritePong(std::move(wsc)), LogTaskFailure("extension pong"));
}

}  // namespace burrow::tunnel
