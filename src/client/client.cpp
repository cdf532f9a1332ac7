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
#include "tunnel/term_view/log.hpp"

namespace burrow::client {

namespace {

void logConnChange(const tunnel::ConnStatus& status) {
  log::Trace(status.IsNew ? "new proxy connection" : "close proxy connection",
             {{"address", status.Address}});
}

// The order of a shutdown, as stages of the session's task group: stop
// taking local connections (with a wait, let the live ones end first), stop
// the HTTP port, end the tunnels (each its heartbeat, then its WebSocket),
// and watch the interrupts to the very end.
enum Stage : int { kListenerStage, kHttpStage, kTunnelStage, kInterruptStage };

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

Handles::Handles(asio::any_io_executor ex) : ex_(ex), group_(std::make_shared<TaskGroup>(ex)) {}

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

asio::awaitable<void> Handles::keepTunnel(std::shared_ptr<TunnelKeeper> keeper,
                                          asio::any_io_executor ex) {
  auto self = shared_from_this();
  // The keeper runs on its tunnel's loop; its end comes back to this one.
  Error lost = co_await asio::co_spawn(ex, keeper->Keep(), asio::use_awaitable);
  if (lost) endWith(std::move(lost));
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
  std::vector<StartTunnel> one;
  one.push_back(StartTunnel{ex_, std::move(wsc)});
  StartClient(options, std::move(one));
}

void Handles::StartClient(const Options& options, std::vector<StartTunnel> tunnels) {
  // Every component exists, and every task has its stop, before any task
  // runs: a shutdown, which any task may start, finds all of them. Nothing
  // runs on the tunnels' loops yet, so their slots are filled from here.
  std::vector<asio::any_io_executor> lanes;
  for (const auto& t : tunnels) lanes.push_back(t.Ex);
  pool_ = std::make_shared<tunnel::TunnelPool>(lanes);
  std::vector<std::shared_ptr<TunnelKeeper>> keepers;
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    auto keeper = std::make_shared<TunnelKeeper>(tunnels[i].Ex, options, pool_->At(i).Slot);
    keeper->Fill(std::move(tunnels[i].Wsc));
    keepers.push_back(std::move(keeper));
  }
  record_ = tunnel::NewConnRecord();
  installView();
  if (options.HttpEnabled) {
    httpServer_ = tunnel::httpproxy::NewLocalHttpServer(ex_, pool_, record_, options.LocalHttpAddr);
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
  for (std::size_t i = 0; i < keepers.size(); ++i) {
    const asio::any_io_executor lane = pool_->At(i).Ex;
    group_->Spawn(
        kTunnelStage, [self, keeper = keepers[i], lane] { return self->keepTunnel(keeper, lane); },
        [keeper = keepers[i], lane](bool) {
          return asio::co_spawn(lane, keeper->Stop(), asio::use_awaitable);
        });
  }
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
        Error err = co_await self->cl_->ListenAndServe(self->record_, self->pool_,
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
