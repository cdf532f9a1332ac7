#include "client/client.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/terminal.hpp"
#include "client/client_plugin.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/ext_ping.hpp"
#include "tunnel/proxy_env.hpp"
#include "tunnel/term_view/log.hpp"
#include "tunnel/version.hpp"

namespace burrow::client {

namespace {

// Deadline of one heartbeat write; a stalled tunnel ends when it passes.
constexpr auto kHeartBeatWriteTimeout = std::chrono::seconds(60);

constexpr std::string_view kSkipVerifyWarning =
    "Warning: you have skipped verification of the server's certificate chain and host name. "
    "Then client will accepts any certificate presented by the server and any host name in "
    "that certificate. In this mode, TLS is susceptible to man-in-the-middle attacks.";

void logConnChange(const tunnel::ConnStatus& status) {
  log::Trace(status.IsNew ? "new proxy connection" : "close proxy connection",
             {{"address", status.Address}});
}

}  // namespace

std::pair<tunnel::DialClient, std::shared_ptr<tunnel::DialTransport>> NewHttpClient() {
  auto transport = std::make_shared<tunnel::DialTransport>();
  transport->Proxy = [cfg = tunnel::ProxyConfig::FromEnvironment()](boost::urls::url_view u) {
    return tunnel::ProxyForUrl(cfg, u);
  };
  return {tunnel::DialClient{transport}, transport};
}

namespace {

// The order of a shutdown, as stages of the session's task group: stop
// taking local connections (with a wait, let the live ones end first), stop
// the HTTP port, end the tunnel (its heartbeat, then the WebSocket), and
// watch the interrupts to the very end.
enum Stage : int { kListenerStage, kHttpStage, kTunnelStage, kInterruptStage };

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

// The version exchange went through; whether the server's record will do.
Error judgeServer(const tunnel::VersionNeg& server, std::string_view remoteUrl) {
  Plugins& plugins = clientPlugin();
  if (plugins.HasVersionPlugin()) return plugins.VersionPlugin->CheckVersion(server);
  return tunnel::CheckServerVersion(server, remoteUrl);
}

std::uint64_t announcedExt(const Options& options) {
  return options.LegacyWire ? 0 : tunnel::kExtVersion;
}

// Before the tunnel's read loop starts: every stream message follows it.
void useAgreedExt(tunnel::WebSocketClient& wsc, std::uint64_t announced,
                  const tunnel::VersionNeg& server, const Options& options) {
  const std::uint64_t agreed = tunnel::AgreedExt(announced, server);
  wsc.SetExtVersion(agreed);
  wsc.SetEarlyOpen(options.EarlyOpen);
  if (agreed != 0) log::Info("wire extension in use", {{"version", std::to_string(agreed)}});
}

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> CreateServerConn(
    Options& options, Context ctx) {
  using Result = std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>;
  // The key replaces any "Key" the user gave as a header.
  if (!options.ConnectionKey.empty()) options.RemoteHeaders["Key"] = {options.ConnectionKey};

  auto [hc, transport] = NewHttpClient();
  if (options.RemoteUrl.scheme() == "wss") {
    WsTlsOptions tls;
    tls.skip_verify = options.SkipTLSVerify;
    tls.roots_pem = options.TLSRootsPem;
    tls.server_name = options.TLSServerName;
    transport->TLSClientConfig = tls;
    if (options.SkipTLSVerify) log::Warn(kSkipVerifyWarning);
  }

  Plugins& plugins = clientPlugin();
  if (plugins.HasOptionPlugin())
    if (Error err = plugins.OptionPlugin->CheckOptions(options)) co_return Result{nullptr, err};
  if (plugins.HasRequestPlugin())
    if (Error err = plugins.RequestPlugin->PrepareRequest(hc, *transport, options.RemoteUrl,
                                                          options.RemoteHeaders))
      co_return Result{nullptr, err};

  auto [wsc, err] = co_await tunnel::NewWebSocketClient(
      std::move(ctx), std::string(options.RemoteUrl.buffer()), hc, options.RemoteHeaders);
  if (err) co_return Result{nullptr, Error::Wrap("establishing connection error: ", err)};
  co_return Result{wsc, {}};
}

asio::awaitable<Error> NegotiateVersion(Context ctx, tunnel::WebSocketClient& wsc,
                                        std::string_view remoteUrl, const Options& options) {
  const std::uint64_t announced = announcedExt(options);
  auto [server, err] = co_await tunnel::ExchangeVersion(std::move(ctx), *wsc.WsConn, announced);
  if (err) co_return err;
  if (Error refused = judgeServer(server, remoteUrl)) co_return refused;
  useAgreedExt(wsc, announced, server, options);
  co_return Error{};
}

Handles::Handles(asio::any_io_executor ex)
    : ex_(ex),
      tunnelStop_(Context::WithCancel(ex)),
      group_(std::make_shared<TaskGroup>(ex)),
      tunnel_(std::make_shared<tunnel::TunnelSlot>()) {}

std::shared_ptr<Handles> NewClientHandles(asio::any_io_executor ex) {
  return std::make_shared<Handles>(ex);
}

void Handles::installView() {
  // Descriptor 1 closed or redirected: no table, the log stays on stderr.
  if (!terminal::IsTerminal(STDOUT_FILENO)) {
    record_->OnChange = logConnChange;
    return;
  }
  auto view = term_view::NewPLog(record_);
  view_ = view;
  log::SetOutput(view);
  // Weak: the view holds the record already.
  record_->OnChange = [weak = std::weak_ptr(view)](const tunnel::ConnStatus&) {
    if (auto v = weak.lock()) v->Redraw();
  };
}

asio::awaitable<void> Handles::watchInterrupts() {
  auto self = shared_from_this();
  // SIGTERM is what service managers and containers stop with.
  asio::signal_set signals(ex_, SIGINT, SIGTERM);
  for (bool first = true;; first = false) {
    auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!first) {
      // The logger writes straight to its descriptor; only stdio buffers
      // are left to flush.
      if (view_) view_->Finish();
      std::fflush(nullptr);
      std::_Exit(0);
    }
    if (sig == SIGTERM) {
      log::Info("terminating: waiting for local connections to end.",
                {{"limit", seconds(kTermDrain)}});
      boundedDrain_ = true;
    } else {
      log::Info("press CTRL+C to force exit");
    }
    asio::co_spawn(ex_, NotifyClose(true), asio::detached);
  }
}

void Handles::endWith(Error cause) {
  if (group_->Stopping() || cause_) return;
  cause_ = std::move(cause);
}

asio::awaitable<void> Handles::keepTunnel(std::shared_ptr<tunnel::WebSocketClient> wsc,
                                          std::shared_ptr<tunnel::HeartBeat> hb, Context hbCtx) {
  auto self = shared_from_this();
  for (;;) {
    if (tunnelStop_.Done()) co_return;
    const auto upSince = std::chrono::steady_clock::now();
    Error lost = co_await runTunnel(wsc, hb, hbCtx);
    // Ended by the session's stop.
    if (tunnelStop_.Done()) co_return;
    if (!lost) lost = WsConnClosed;
    if (!options_.Reconnect) {
      endWith(Error::Wrap(kTunnelLostPrefix, lost));
      co_return;
    }
    log::Warn("lost connection to burrow server, reconnecting.", {{"error", lost.Text()}});
    // Its relays end with it; new local connections wait for the next.
    co_await tunnel_->Close();
    wsc.reset();
    hb.reset();
    if (std::chrono::steady_clock::now() - upSince >= kStableTunnel) backoff_.Reset();

    auto next = co_await redial();
    if (!next.first) {
      // Refused by the server (final), or the session is stopping.
      if (next.second) endWith(std::move(next.second));
      co_return;
    }
    wsc = std::move(next.first);
    auto beating = tunnel::NewHeartBeat(wsc);
    hb = std::move(beating.first);
    hbCtx = std::move(beating.second);
    tunnel_->Fill(wsc, hb);
  }
}

asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> Handles::redial() {
  using Result = std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>;
  const std::string remote(options_.RemoteUrl.buffer());
  for (int attempt = 1;; ++attempt) {
    const auto pause = backoff_.Next();
    {
      const Context wait = Context::WithTimeout(tunnelStop_, pause);
      co_await wait.Wait();
    }
    if (tunnelStop_.Done()) co_return Result{};

    const Context ctx = Context::WithTimeout(tunnelStop_, kRedialTimeout);
    Options options = options_;
    // Not a structured binding (docs/coroutines.md).
    auto dialed = co_await CreateServerConn(options, ctx);
    Error err = std::move(dialed.second);
    if (!err) {
      const std::uint64_t announced = announcedExt(options_);
      auto exchanged = co_await tunnel::ExchangeVersion(ctx, *dialed.first->WsConn, announced);
      err = std::move(exchanged.second);
      if (!err) {
        // A server that refuses this client will refuse it again.
        if (Error refused = judgeServer(exchanged.first, remote)) {
          co_await dialed.first->WSClose();
          ctx.Cancel();
          co_return Result{nullptr, std::move(refused)};
        }
        // The server may have changed its mind about the extension.
        useAgreedExt(*dialed.first, announced, exchanged.first, options_);
      } else {
        co_await dialed.first->WSClose();
      }
    }
    ctx.Cancel();
    if (tunnelStop_.Done()) {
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

asio::awaitable<void> Handles::stopTunnel() {
  auto self = shared_from_this();
  tunnelStop_.Cancel();
  tunnel_->Shut();
  co_await tunnel_->Close();
}

asio::awaitable<void> Handles::stopListener(bool drain) {
  auto self = shared_from_this();
  if (!drain || !boundedDrain_) {
    co_await cl_->Close(drain);
    co_return;
  }
  const Context limit = Context::WithTimeout(ex_, kTermDrain);
  if (!co_await WithContext(limit, cl_->Close(true)))
    log::Info("closing the local connections left.");
}

void Handles::StartClient(const Options& options, std::shared_ptr<tunnel::WebSocketClient> wsc) {
  // Every component exists, and every task has its stop, before any task
  // runs: a shutdown, which any task may start, finds all of them.
  options_ = options;
  auto [hb, hbCtx] = tunnel::NewHeartBeat(wsc);
  tunnel_->Fill(wsc, hb);
  if (options.Reconnect) tunnel_->WaitBetweenTunnels(ex_, kTunnelWait);
  record_ = tunnel::NewConnRecord();
  installView();
  if (options.HttpEnabled) {
    httpServer_ = tunnel::httpproxy::NewLocalHttpServer(ex_, tunnel_, record_, options.LocalHttpAddr);
  }
  cl_ = tunnel::NewClient(ex_);
  // Counts down the listeners still to bind.
  std::function<void()> bound = [pending = std::make_shared<int>(httpServer_ ? 2 : 1),
                                 cb = options.OnListening] {
    if (--*pending == 0 && cb) cb();
  };

  // The members hold the session while they run. The stops, which the
  // group keeps, take it raw: they run only inside the group's stop, which
  // is over before Wait returns, and a shared hold from the session's own
  // group would keep the session for ever.
  auto self = shared_from_this();
  group_->Spawn(
      kInterruptStage, [self] { return self->watchInterrupts(); }, {});
  group_->Spawn(
      kTunnelStage, [self, wsc, hb, hbCtx] { return self->keepTunnel(wsc, hb, hbCtx); },
      [this](bool) { return stopTunnel(); });
  if (httpServer_) {
    group_->Spawn(
        kHttpStage,
        [self, server = httpServer_, bound,
         address = options.LocalHttpAddr]() -> asio::awaitable<void> {
          // Announced once bound, never for a port that failed to open.
          std::function<void()> onListening = [bound, address] {
            log::Info("listening on local address for incoming proxy requests.",
                      {{"http listen address", address}});
            bound();
          };
          Error err = co_await server->ListenAndServe(std::move(onListening));
          if (err) log::Error(err.Text());
          self->endWith(err ? err : Error::New("http proxy ended"));
        },
        [server = httpServer_](bool) { return server->Shutdown(); });
  }
  group_->Spawn(
      kListenerStage,
      [self, options, bound]() -> asio::awaitable<void> {
        auto onConnected = [&options, &bound] {
          bound();
          if (options.HttpEnabled)
            log::Info("listening on local address for incoming proxy requests.",
                      {{"https listen address", options.LocalSocks5Addr},
                       {"socks5 listen address", options.LocalSocks5Addr}});
          else
            log::Info("listening on local address for incoming proxy requests.",
                      {{"socks5 listen address", options.LocalSocks5Addr}});
        };
        Error err = co_await self->cl_->ListenAndServe(self->record_, self->tunnel_,
                                                       options.LocalSocks5Addr,
                                                       options.HttpEnabled, onConnected);
        if (err) log::Error(err.Text());
        self->endWith(err ? err : Error::New("local listener ended"));
      },
      [this](bool drain) { return stopListener(drain); });
}

asio::awaitable<void> Handles::NotifyClose(bool wait) {
  auto self = shared_from_this();
  co_await group_->Stop(wait);
}

asio::awaitable<Error> Handles::Wait() {
  auto self = shared_from_this();
  co_await group_->Wait();
  // The table of live connections means nothing once the client ends.
  if (view_) view_->Finish();
  co_return cause_;
}

}  // namespace burrow::client
