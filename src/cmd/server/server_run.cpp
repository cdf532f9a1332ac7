/*
 * Assembles the server from checked options, serves, and blocks until serving ends. One hub
 * collection is shared by the WebSocket endpoint, the status routes and the SIGTERM watcher, so
 * all three work on the same set of clients. Setup errors and a failed serve end in log::Fatal;
 * only a SIGTERM leads to a normal return.
 */
#include "cmd/server/server_run.hpp"

#include <memory>
#include <string>
#include <utility>

#include "base/file_limit.hpp"
#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/sd_notify.hpp"
#include "cmd/server/server_stop.hpp"
#include "tunnel/burrow_server.hpp"
#include "tunnel/hub_collection.hpp"
#include "tunnel/status/status_routes.hpp"

namespace burrow::cmd::server {

namespace {

void MustHandle(HttpMux& mux, std::string_view pattern, HttpHandler handler) {
  if (Error err = mux.Handle(pattern, std::move(handler))) log::Fatal(err.Text());
}

}  // namespace

Error Run(const ServerOptions& opts) {
  RaiseOpenFileLimit();

  auto hc = tunnel::NewHubCollection();
  auto mux = std::make_shared<HttpMux>();
  auto ws = tunnel::NewServeWS(hc, tunnel::BurrowServerConfig{
                                       .EnableHttp = opts.http,
                                       .EnableConnKey = opts.authEnable,
                                       .ConnKey = opts.authKey,
                                       .EnableStatusPage = opts.status,
                                       .EnableExt = !opts.legacyWire,
                                   });
  // The handler holds its own shared_ptr to the endpoint, which therefore lives as long as the
  // handler does.
  MustHandle(*mux, opts.wsBasePath, [ws](HttpExchange& ex) { return ws->ServeHTTP(ex); });

  if (opts.status) {
    if (Error err = tunnel::status::RegisterStatusRoutes(*mux, hc, opts.http, opts.authEnable,
                                                         opts.wsBasePath))
      log::Fatal(err.Text());
  }

  if (opts.authEnable && opts.keyGenerated)
    log::Info("connection authentication key: " + opts.authKey);
  if (opts.status) log::Info("service status page is enabled at `/status` endpoint");
  auto [server, err] = HttpServer::Listen(
      HttpServerConfig{
          .address = opts.address,
          .tls = opts.tls,
          .cert_file = opts.tlsCertFile,
          .key_file = opts.tlsKeyFile,
          .threads = 0,
      },
      mux);
  // Fatal has to end the process here, because server is dereferenced right after. term is
  // declared later than server and so destroyed earlier, which keeps its reference valid.
  if (err) log::Fatal(err.Text());
  // Watching before serving, and before the line that tells a reader it may
  // dial: a client that got in can be told to go.
  TermWatch term(*server, hc);
  // Announced once the port is bound, so that a reader of the log may dial.
  const std::string listenField =
      opts.wsBasePath == "/" ? opts.address : opts.address + opts.wsBasePath;
  // With address ":1088", base path "/" is logged as ":1088" and "/ws/" as ":1088/ws/".
  log::Info("listening for incoming messages.", {{"listen address", listenField}});
  server->Start();
  // A failed notification is only a warning, as the server is already started.
  if (Error notified = SdNotifyReady()) log::Warn(notified.Text());
  const Error served = server->Wait();
  // The watcher sets its flag before GoAway stops the server, so a Wait ended by SIGTERM finds it
  // set here. Terminated also joins the watcher's thread, so the drain is over before Run returns.
  if (term.Terminated()) {
    log::Info("server stopped.");
    return {};
  }
  log::Fatal(served ? served.Text() : "http: Server closed");
}

}  // namespace burrow::cmd::server
