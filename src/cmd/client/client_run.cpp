#include "cmd/client/client_run.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/context.hpp"
#include "base/event_loop.hpp"
#include "base/file_limit.hpp"
#include "base/logger.hpp"
#include "client/client.hpp"
#include "client/run_once.hpp"

namespace burrow::cmd::client {

namespace {

namespace asio = boost::asio;

// Bounds dialling and the version exchange together.
constexpr auto kConnectTimeout = std::chrono::seconds(60);

burrow::client::Options sessionOptions(const ClientOptions& o) {
  burrow::client::Options s;
  s.LocalSocks5Addr = o.address;
  s.HttpEnabled = o.http;
  s.LocalHttpAddr = o.httpAddr;
  s.RemoteUrl = o.remoteUrl;
  s.RemoteHeaders = o.remoteHeaders;
  s.ConnectionKey = o.key;
  s.SkipTLSVerify = o.skipTLSVerify;
  return s;
}

asio::awaitable<Error> runSession(asio::any_io_executor ex, const ClientOptions& o) {
  const std::string remote(o.remoteUrl.buffer());
  log::Info("connecting to burrow server.", {{"remote", remote}});
  burrow::client::Options options = sessionOptions(o);
  auto handles = burrow::client::NewClientHandles(ex);
  const Context ctx = Context::WithTimeout(ex, kConnectTimeout);

  auto [wsc, err] = co_await handles->CreateServerConn(options, ctx);
  if (err) {
    ctx.Cancel();
    co_return err;
  }
  log::Info("connected to burrow server.", {{"remote", remote}});

  err = co_await handles->NegotiateVersion(ctx, o.remote);
  if (!err) {
    auto once = std::make_shared<burrow::client::RunOnce>(ex);
    handles->StartClient(options, once);
    co_await handles->Wait(once);
  }
  // Already closed after a shutdown; the close of a closed connection only
  // reports that.
  co_await wsc->WSClose();
  ctx.Cancel();
  co_return err;
}

}  // namespace

Error Run(const ClientOptions& opts) {
  RaiseOpenFileLimit();
  asio::io_context io(1);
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
