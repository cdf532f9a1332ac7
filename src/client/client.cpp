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

#include "base/logger.hpp"
#include "base/terminal.hpp"
#include "client/client_plugin.hpp"
#include "tunnel/heart_beat.hpp"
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
// watch SIGINT to the very end.
enum Stage : int { kListenerStage, kHttpStage, kTunnelStage, kInterruptStage };

// The heartbeat's stop is the tunnel's.
asio::awaitable<void> endsWithTheTunnel(bool) { co_return; }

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
                                        std::string_view remoteUrl) {
  auto [server, err] = co_await tunnel::ExchangeVersion(std::move(ctx), *wsc.WsConn);
  if (err) co_return err;
  Plugins& plugins = clientPlugin();
  if (plugins.HasVersionPlugin()) co_return plugins.VersionPlugin->CheckVersion(server);
  co_return tunnel::CheckServerVersion(server, remoteUrl);
}

Handles::Handles(asio::any_io_executor ex)
    : ex_(ex),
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
  asio::signal_set signals(ex_, SIGINT);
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
    log::Info("press CTRL+C to force exit");
    asio::co_spawn(ex_, NotifyClose(true), asio::detached);
  }
}

void Handles::StartClient(const Options& options, std::shared_ptr<tunnel::WebSocketClient> wsc) {
  // Every component exists, and every task has its stop, before any task
  // runs: a shutdown, which any task may start, finds all of them.
  auto [hb, hbCtx] = tunnel::NewHeartBeat(wsc);
  tunnel_->Fill(wsc, hb);
  record_ = tunnel::NewConnRecord();
  installView();
  if (options.HttpEnabled) {
    httpServer_ = tunnel::httpproxy::NewLocalHttpServer(ex_, tunnel_, record_, options.LocalHttpAddr);
  }
  cl_ = tunnel::NewClient(ex_);
  // Counts down the listeners still to bind.
  std::function<void()> bound = [pending = std::make_shared<int>(httpServer_ ? 2 : 1), cb = options.OnListening] {
    if (--*pending == 0 && cb) cb();
  };

  group_->Spawn(
      kInterruptStage, [self = shared_from_this()] { return self->watchInterrupts(); }, {});
  group_->Spawn(
      kTunnelStage,
      [wsc]() -> asio::awaitable<void> {
        if (Error err = co_await wsc->ListenIncomeMsg(tunnel::kClientReadLimit))
          log::Error("error websocket read:" + err.Text());
      },
      [tunnel = tunnel_](bool) { return tunnel->Close(); });
  group_->Spawn(
      kTunnelStage,
      [hb, hbCtx]() -> asio::awaitable<void> {
        if (Error err = co_await hb->Start(hbCtx, kHeartBeatWriteTimeout))
          log::Info("heartbeat ending" + err.Text());
      },
      endsWithTheTunnel);
  if (httpServer_) {
    group_->Spawn(
        kHttpStage,
        [server = httpServer_, bound, address = options.LocalHttpAddr]() -> asio::awaitable<void> {
          // Announced once bound, never for a port that failed to open.
          std::function<void()> onListening = [bound, address] {
            log::Info("listening on local address for incoming proxy requests.",
                      {{"http listen address", address}});
            bound();
          };
          if (Error err = co_await server->ListenAndServe(std::move(onListening)))
            log::Error(err.Text());
        },
        [server = httpServer_](bool) { return server->Shutdown(); });
  }
  group_->Spawn(
      kListenerStage,
      [cl = cl_, record = record_, tunnel = tunnel_, options, bound]() -> asio::awaitable<void> {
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
        if (Error err = co_await cl->ListenAndServe(record, tunnel, options.LocalSocks5Addr,
                                                    options.HttpEnabled, onConnected))
          log::Error(err.Text());
      },
      [cl = cl_](bool drain) -> asio::awaitable<void> { co_await cl->Close(drain); });
}

asio::awaitable<void> Handles::NotifyClose(bool wait) {
  auto self = shared_from_this();
  co_await group_->Stop(wait);
}

asio::awaitable<void> Handles::Wait() {
  auto self = shared_from_this();
  co_await group_->Wait();
  // The table of live connections means nothing once the client ends.
  if (view_) view_->Finish();
}

}  // namespace burrow::client
