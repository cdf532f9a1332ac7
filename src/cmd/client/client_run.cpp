#include "cmd/client/client_run.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/event_loop.hpp"
#include "base/event.hpp"
#include "base/file_limit.hpp"
#include "base/loop_threads.hpp"
#include "base/logger.hpp"
#include "base/sd_notify.hpp"
#include "client/client.hpp"

namespace burrow::cmd::client {

namespace {

namespace asio = boost::asio;

// Bounds dialling and the version exchange together.
constexpr auto kConnectTimeout = std::chrono::seconds(60);

burrow::client::Options sessionOptions(const ClientOptions& o) {
  burrow::client::Options s;
  s.Reconnect = o.reconnect;
  s.LocalSocks5Addr = o.address;
  s.HttpEnabled = o.http;
  s.LocalHttpAddr = o.httpAddr;
  s.RemoteUrl = o.remoteUrl;
  s.RemoteHeaders = o.remoteHeaders;
  s.ConnectionKey = o.key;
  s.SkipTLSVerify = o.skipTLSVerify;
  s.OnListening = [] {
    if (Error err = SdNotifyReady()) log::Warn(err.Text());
  };
  s.TLSRootsPem = o.tlsCaPem;
  s.TLSServerName = o.tlsServerName;
  s.LegacyWire = o.legacyWire;
  s.EarlyOpen = o.earlyOpen;
  s.Conns = o.conns;
  return s;
}

// One tunnel dialled on its own loop, past its version exchange, or why not.
using Dialed = std::pair<std::shared_ptr<burrow::tunnel::WebSocketClient>, Error>;

// Dials one tunnel under its own bound; runs on that tunnel's loop, which
// its WebSocket then belongs to. `label` names the tunnel when there are
// several.
asio::awaitable<Dialed> dialTunnel(burrow::client::Options options, std::string remote,
                                   std::string label) {
  const auto ex = co_await asio::this_coro::executor;
  const Context ctx = Context::WithTimeout(ex, kConnectTimeout);
  // Not a structured binding (docs/coroutines.md).
  auto dialed = co_await burrow::client::CreateServerConn(options, ctx);
  if (dialed.second) {
    ctx.Cancel();
    co_return dialed;
  }
  const std::string url(options.RemoteUrl.buffer());
  if (label.empty())
    log::Info("connected to burrow server.", {{"remote", url}});
  else
    log::Info("connected to burrow server.", {{"remote", url}, {"tunnel", label}});
  Error err = co_await burrow::client::NegotiateVersion(ctx, *dialed.first, remote, options);
  if (err) {
    co_await dialed.first->WSClose();
    dialed.first.reset();
  }
  ctx.Cancel();
  co_return Dialed{std::move(dialed.first), std::move(err)};
}

// Dials one tunnel per loop, side by side; the first failure, in loop
// order, ends them all.
asio::awaitable<std::pair<std::vector<burrow::client::StartTunnel>, Error>> dialAll(
    asio::any_io_executor ex, const std::vector<asio::any_io_executor>& loops,
    const burrow::client::Options& options, const ClientOptions& o) {
  const std::size_t n = loops.size();
  struct pending {
    explicit pending(asio::any_io_executor ex, std::size_t n) : done(ex), results(n), left(n) {}
    Event done;
    std::vector<Dialed> results;
    std::size_t left;
  };
  auto state = std::make_shared<pending>(ex, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string label = n > 1 ? fmt::format("{}/{}", i + 1, n) : std::string();
    // Each result is handed back on this loop.
    asio::co_spawn(loops[i], dialTunnel(options, o.remote, std::move(label)),
                   [ex, state, i](std::exception_ptr e, Dialed r) {
                     if (e) r = Dialed{nullptr, Error::New("client ended unexpectedly")};
                     asio::post(ex, [state, i, r = std::move(r)]() mutable {
                       state->results[i] = std::move(r);
                       if (--state->left == 0) state->done.Set();
                     });
                   });
  }
  co_await state->done.Wait();

  std::vector<burrow::client::StartTunnel> tunnels;
  Error first;
  for (std::size_t i = 0; i < n; ++i) {
    if (state->results[i].second && !first) first = std::move(state->results[i].second);
    tunnels.push_back({loops[i], std::move(state->results[i].first)});
  }
  if (!first) co_return std::pair{std::move(tunnels), Error{}};
  for (auto& t : tunnels)
    if (t.Wsc) co_await asio::co_spawn(t.Ex, t.Wsc->WSClose(), asio::use_awaitable);
  co_return std::pair{std::vector<burrow::client::StartTunnel>{}, std::move(first)};
}

asio::awaitable<Error> runSession(asio::any_io_executor ex, std::vector<asio::any_io_executor> loops,
                                  const ClientOptions& o) {
  const std::string remote(o.remoteUrl.buffer());
  log::Info("connecting to burrow server.", {{"remote", remote}});
  burrow::client::Options options = sessionOptions(o);
  // Not a structured binding (docs/coroutines.md).
  auto dialed = co_await dialAll(ex, loops, options, o);
  if (dialed.second) co_return dialed.second;
  // The session's shutdown closes the tunnels.
  auto handles = burrow::client::NewClientHandles(ex);
  handles->StartClient(options, std::move(dialed.first));
  // Why it ended, unless by an interrupt.
  co_return co_await handles->Wait();
}

}  // namespace

Error Run(const ClientOptions& opts) {
  RaiseOpenFileLimit();
  asio::io_context io(1);
  SetUpEventLoop(io);
  // One tunnel runs on this thread's loop. Several run on loops of their
  // own, and this one only accepts and hands each connection on: shared
  // with a tunnel, it would cap the connection rate of all of them.
  // Declared after `io`: the loops stop and go first.
  const auto conns = static_cast<std::size_t>(opts.conns);
  LoopThreads more(conns > 1 ? conns : 0);
  std::vector<asio::any_io_executor> loops;
  if (conns == 1) loops.push_back(io.get_executor());
  for (std::size_t i = 0; i < more.Size(); ++i) loops.push_back(more.Executor(i));
  Error result;
  asio::co_spawn(io, runSession(io.get_executor(), std::move(loops), opts),
                 [&](std::exception_ptr e, Error err) {
    result = e ? Error::New("client ended unexpectedly") : std::move(err);
    // Relays whose local program is still connected would keep the loop
    // alive; the client has ended, so they end with it.
    io.stop();
  });
  RunEventLoop(io);
  return result;
}

}  // namespace burrow::cmd::client
