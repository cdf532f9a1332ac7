#include "cmd/client/client_run.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/event_loop.hpp"
#include "base/file_limit.hpp"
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
  return s;
}

asio::awaitable<Error> runSession(asio::any_io_executor ex, const ClientOptions& o) {
  const std::string remote(o.remoteUrl.buffer());
  log::Info("connecting to burrow server.", {{"remote", remote}});
  burrow::client::Options options = sessionOptions(o);
  const Context ctx = Context::WithTimeout(ex, kConnectTimeout);

  // Not a structured binding (docs/coroutines.md).
  auto dialed = co_await burrow::client::CreateServerConn(options, ctx);
  if (dialed.second) {
    ctx.Cancel();
    co_return dialed.second;
  }
  std::shared_ptr<burrow::tunnel::WebSocketClient> wsc = std::move(dialed.first);
  log::Info("connected to burrow server.", {{"remote", remote}});

  Error err = co_await burrow::client::NegotiateVersion(ctx, *wsc, o.remote, options);
  if (err) {
    co_await wsc->WSClose();
  } else {
    // The session's shutdown closes the tunnel.
    auto handles = burrow::client::NewClientHandles(ex);
    handles->StartClient(options, std::move(wsc));
    // Why it ended, unless by an interrupt.
    err = co_await handles->Wait();
  }
  ctx.Cancel();
  co_return err;
}

}  // namespace

Error Run(const ClientOptions& opts) {
  RaiseOpenFileLimit();
  asio::io_context io(1);
  SetUpEventLoop(io);
  Error result;
  asio::co_spawn(io, runSession(io.get_executor(), opts), [&](std::exception_ptr e, Error err) {
    result = e ? Error::New("client ended unexpectedly") : std::move(err);
    // Relays whose local program is still connected would keep the loop
    // alive; the client has ended, so they end with it.
    io.stop();
  });
  RunEventLoop(io);
  return result;
}

}  // namespace burrow::cmd::client
