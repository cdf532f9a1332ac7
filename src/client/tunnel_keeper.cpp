#include "client/tunnel_keeper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/event.hpp"
#include "base/logger.hpp"
#include "base/ws_conn.hpp"
#include "client/server_conn.hpp"
#include "tunnel/ext_ping.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/limits.hpp"

namespace burrow::client {

namespace {

// Deadline of one heartbeat write; a stalled tunnel ends when it passes.
constexpr auto kHeartBeatWriteTimeout = std::chrono::seconds(60);

// What a heartbeat task leaves for the tunnel it beats for.
struct beatEnd {
  explicit beatEnd(asio::any_io_executor ex) : ended(ex) {}
  Event ended;
  Error err;
};

// A failed heartbeat drops the tunnel, so that its read loop ends too.
asio::awaitable<void> beat(std::shared_ptr<tunnel::HeartBeat> hb, Context hbCtx,
                           std::shared_ptr<tunnel::WebSocketClient> wsc,
                           std::shared_ptr<beatEnd> end) {
  if (Error err = co_await hb->Start(hbCtx, kHeartBeatWriteTimeout)) {
    log::Info("heartbeat ending" + err.Text());
    end->err = std::move(err);
    wsc->WsConn->Abort();
  }
  end->ended.Set();
}

// Runs one tunnel, its read loop and its heartbeat, until it ends; returns
// why it ended.
asio::awaitable<Error> runTunnel(std::shared_ptr<tunnel::WebSocketClient> wsc,
                                 std::shared_ptr<tunnel::HeartBeat> hb, Context hbCtx) {
  const auto ex = wsc->WsConn->get_executor();
  auto end = std::make_shared<beatEnd>(ex);
  asio::co_spawn(ex, beat(hb, hbCtx, wsc, end), asio::detached);
  // The round trip that the extension's windows grow by; ends with the
  // tunnel.
  const Context pings = Context::WithCancel(ex);
  if (wsc->UsesExt()) asio::co_spawn(ex, tunnel::RunPinger(wsc, pings), asio::detached);
  Error err = co_await wsc->ListenIncomeMsg(tunnel::kClientReadLimit);
  if (err) log::Error("error websocket read:" + err.Text());
  pings.Cancel();
  hb->Close();
  co_await end->ended.Wait();
  if (end->err) co_return end->err;
  co_return err;
}

}  // namespace

TunnelKeeper::TunnelKeeper(asio::any_io_executor ex, Options options,
                           std::shared_ptr<tunnel::TunnelSlot> slot)
    : ex_(ex),
      options_(std::move(options)),
      slot_(std::move(slot)),
      hbCtx_(Context::WithCancel(ex)),
      stop_(Context::WithCancel(ex)) {}

void TunnelKeeper::Fill(std::shared_ptr<tunnel::WebSocketClient> wsc) {
  auto [hb, hbCtx] = tunnel::NewHeartBeat(wsc);
  wsc_ = std::move(wsc);
  hb_ = std::move(hb);
  hbCtx_ = std::move(hbCtx);
  slot_->Fill(wsc_, hb_);
}

asio::awaitable<Error> TunnelKeeper::Keep() {
  auto self = shared_from_this();
  // On this loop: the slot's wait belongs to it.
  if (options_.Reconnect) slot_->WaitBetweenTunnels(ex_, kTunnelWait);
  for (;;) {
    if (stop_.Done()) co_return Error{};
    const auto upSince = std::chrono::steady_clock::now();
    Error lost = co_await runTunnel(wsc_, hb_, hbCtx_);
    // Ended by the stop.
    if (stop_.Done()) co_return Error{};
    if (!lost) lost = WsConnClosed;
    if (!options_.Reconnect) co_return Error::Wrap(kTunnelLostPrefix, lost);
    log::Warn("lost connection to burrow server, reconnecting.", {{"error", lost.Text()}});
    // Its relays end with it; new local connections wait for the next.
    co_await slot_->Close();
    wsc_.reset();
    hb_.reset();
    if (std::chrono::steady_clock::now() - upSince >= kStableTunnel) backoff_.Reset();

    auto next = co_await redial();
    // Refused by the server (final), or stopping (no error).
    if (!next.first) co_return std::move(next.second);
    Fill(std::move(next.first));
  }
}

asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> TunnelKeeper::redial() {
  using Result = std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>;
  const std::string remote(options_.RemoteUrl.buffer());
  for (int attempt = 1;; ++attempt) {
    const auto pause = backoff_.Next();
    {
      const Context wait = Context::WithTimeout(stop_, pause);
      co_await wait.Wait();
    }
    if (stop_.Done()) co_return Result{};

    const Context ctx = Context::WithTimeout(stop_, kRedialTimeout);
    Options options = options_;
    // Not a structured binding (docs/coroutines.md).
    auto dialed = co_await CreateServerConn(options, ctx);
    Error err = std::move(dialed.second);
    if (!err) {
      VersionOutcome outcome = co_await ExchangeVersions(ctx, *dialed.first, remote, options_);
      err = std::move(outcome.Err);
      if (err) co_await dialed.first->WSClose();
      // A server that refuses this client will refuse it again.
      if (outcome.Refused) {
        ctx.Cancel();
        co_return Result{nullptr, std::move(err)};
      }
    }
    ctx.Cancel();
    if (stop_.Done()) {
      if (!err) co_await dialed.first->WSClose();
      co_return Result{};
    }
    if (!err) {
      log::Info("reconnected to burrow server.",
                {{"attempt", std::to_string(attempt)}, {"remote", remote}});
      co_return Result{std::move(dialed.first), Error{}};
    }
    log::Warn("reconnect attempt failed.", {{"attempt", std::to_string(attempt)},
                                            {"error", err.Text()},
                                            {"remote", remote}});
  }
}

asio::awaitable<void> TunnelKeeper::Stop() {
  auto self = shared_from_this();
  stop_.Cancel();
  slot_->Shut();
  co_await slot_->Close();
}

}  // namespace burrow::client
