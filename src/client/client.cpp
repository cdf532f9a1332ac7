#include "client/client.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "base/terminal.hpp"
#include "client/client_plugin.hpp"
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

Handles::Handles(asio::any_io_executor ex) : ex_(ex), wg_(ex) {}

std::shared_ptr<Handles> NewClientHandles(asio::any_io_executor ex) {
  return std::make_shared<Handles>(ex);
}

asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>>
Handles::CreateServerConn(Options& options, Context ctx) {
  using Result = std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>;
  auto self = shared_from_this();
  // The key replaces any "Key" the user gave as a header.
  if (!options.ConnectionKey.empty()) options.RemoteHeaders["Key"] = {options.ConnectionKey};

  auto [hc, transport] = NewHttpClient();
  if (options.RemoteUrl.scheme() == "wss" && options.SkipTLSVerify) {
    WsTlsOptions tls;
    tls.skip_verify = true;
    transport->TLSClientConfig = tls;
    log::Warn(kSkipVerifyWarning);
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
  wsc_ = wsc;
  co_return Result{wsc, {}};
}

asio::awaitable<Error> Handles::NegotiateVersion(Context ctx, std::string_view remoteUrl) {
  auto self = shared_from_this();
  auto [server, err] = co_await tunnel::ExchangeVersion(std::move(ctx), *wsc_->WsConn);
  if (err) co_return err;
  Plugins& plugins = clientPlugin();
  if (plugins.HasVersionPlugin()) co_return plugins.VersionPlugin->CheckVersion(server);
  co_return tunnel::CheckServerVersion(server, remoteUrl);
}

void Handles::installView() {
  // Descriptor 1 closed or redirected: no table, the log stays on stderr.
  if (!terminal::IsTerminal(STDOUT_FILENO)) {
    record_->OnChange = logConnChange;
    return;
  }
  auto view = term_view::NewPLog(record_);
  log::SetOutput(view);
  // Weak: the view holds the record already.
  record_->OnChange = [weak = std::weak_ptr(view)](const tunnel::ConnStatus&) {
    if (auto v = weak.lock()) v->Redraw();
  };
}

void Handles::spawnTask(std::shared_ptr<RunOnce> once,
                        std::function<asio::awaitable<void>()> body) {
  // Posted: a spawned coroutine would start at once, inside StartClient,
  // and a task that ends right away would shut down before StartClient
  // has returned and Wait has taken over SIGINT.
  asio::post(ex_, [self = shared_from_this(), once, body = std::move(body)]() mutable {
    asio::co_spawn(
        self->ex_,
        [self, once, body = std::move(body)]() -> asio::awaitable<void> {
          try {
            co_await body();
          } catch (const std::exception& e) {
            log::Error(e.what());
          }
          // A named function: g++ 12 destroys a closure temporary twice
          // when it sits in the same expression as a co_await.
          std::function<asio::awaitable<void>()> closeAll = [self] {
            return self->shutdown(false);
          };
          co_await once->Do(std::move(closeAll));
          self->wg_.Done();
        },
        asio::detached);
  });
}

void Handles::StartClient(const Options& options, std::shared_ptr<RunOnce> once) {
  // Every component exists before any task runs, so that a shutdown, which
  // any task may start, finds and closes all of them.
  wg_.Add(3);
  auto [hb, hbCtx] = tunnel::NewHeartBeat(wsc_);
  hb_ = hb;
  record_ = tunnel::NewConnRecord();
  installView();
  if (options.HttpEnabled) {
    wg_.Add(1);
    log::Info("listening on local address for incoming proxy requests.",
              {{"http listen address", options.LocalHttpAddr}});
    httpServer_ = tunnel::httpproxy::NewLocalHttpServer(ex_, wsc_, record_, options.LocalHttpAddr);
  }
  cl_ = tunnel::NewClient(ex_);

  spawnTask(once, [wsc = wsc_]() -> asio::awaitable<void> {
    if (Error err = co_await wsc->ListenIncomeMsg(tunnel::kClientReadLimit))
      log::Error("error websocket read:" + err.Text());
  });
  spawnTask(once, [hb, hbCtx]() -> asio::awaitable<void> {
    if (Error err = co_await hb->Start(hbCtx, kHeartBeatWriteTimeout))
      log::Info("heartbeat ending" + err.Text());
  });
  if (httpServer_) {
    spawnTask(once, [server = httpServer_]() -> asio::awaitable<void> {
      if (Error err = co_await server->ListenAndServe()) log::Error(err.Text());
    });
  }
  spawnTask(once, [cl = cl_, record = record_, wsc = wsc_, options]() -> asio::awaitable<void> {
    auto onConnected = [&options] {
      if (options.HttpEnabled)
        log::Info("listening on local address for incoming proxy requests.",
                  {{"https listen address", options.LocalSocks5Addr},
                   {"socks5 listen address", options.LocalSocks5Addr}});
      else
        log::Info("listening on local address for incoming proxy requests.",
                  {{"socks5 listen address", options.LocalSocks5Addr}});
    };
    if (Error err = co_await cl->ListenAndServe(record, wsc, options.LocalSocks5Addr,
                                                options.HttpEnabled, onConnected))
      log::Error(err.Text());
  });

  closed_ = false;
}

asio::awaitable<void> Handles::shutdown(bool wait) {
  auto self = shared_from_this();
  if (cl_) co_await cl_->Close(wait);
  if (httpServer_) co_await httpServer_->Shutdown();
  if (hb_) hb_->Close();
  if (wsc_) co_await wsc_->Close();
}

asio::awaitable<void> Handles::NotifyClose(std::shared_ptr<RunOnce> once, bool wait) {
  auto self = shared_from_this();
  if (closed_) co_return;
  closed_ = true;
  std::function<asio::awaitable<void>()> shutdown = [self, wait] { return self->shutdown(wait); };
  co_await once->Do(std::move(shutdown));
}

asio::awaitable<void> Handles::Wait(std::shared_ptr<RunOnce> once) {
  auto self = shared_from_this();
  auto signals = std::make_shared<asio::signal_set>(ex_, SIGINT);
  asio::co_spawn(
      ex_,
      [self, signals, once]() -> asio::awaitable<void> {
        for (bool first = true;; first = false) {
          auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          if (!first) {
            // The logger writes straight to its descriptor; only stdio
            // buffers are left to flush.
            std::fflush(nullptr);
            std::_Exit(0);
          }
          log::Info("press CTRL+C to force exit");
          asio::co_spawn(self->ex_, self->NotifyClose(once, true), asio::detached);
        }
      },
      asio::detached);
  co_await wg_.Wait();
  boost::system::error_code ignored;
  signals->cancel(ignored);
}

}  // namespace burrow::client
