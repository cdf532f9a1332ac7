/*
 * Sets up one connection to the server in two steps. CreateServerConn builds the HTTP client,
 * applies the TLS options and the plugins, and dials; ExchangeVersions then trades version records
 * on the open WebSocket, judges the server's and settles the wire extension. Both take their
 * plugins from the process-wide slots. The second step must be over before the tunnel's read loop
 * starts, since it decides how stream messages are spoken.
 */
#include "client/server_conn.hpp"

#include <cstdint>
#include <string>

#include "base/logger.hpp"
#include "client/client_plugin.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/proxy_env.hpp"
#include "tunnel/version.hpp"

namespace burrow::client {

namespace {

constexpr std::string_view kSkipVerifyWarning =
    "Warning: you have skipped verification of the server's certificate chain and host name. "
    "Then client will accepts any certificate presented by the server and any host name in "
    "that certificate. In this mode, TLS is susceptible to man-in-the-middle attacks.";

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
  // A result of 0 means the plain protocol, which is set like any other version but not logged.
  const std::uint64_t agreed = tunnel::AgreedExt(announced, server);
  wsc.SetExtVersion(agreed);
  wsc.SetEarlyOpen(options.EarlyOpen);
  if (agreed != 0) log::Info("wire extension in use", {{"version", std::to_string(agreed)}});
}

}  // namespace

std::pair<tunnel::DialClient, std::shared_ptr<tunnel::DialTransport>> NewHttpClient() {
  auto transport = std::make_shared<tunnel::DialTransport>();
  // The environment is consulted once, when the lambda is made; each URL is then looked up in the
  // captured configuration.
  transport->Proxy = [cfg = tunnel::ProxyConfig::FromEnvironment()](boost::urls::url_view u) {
    return tunnel::ProxyForUrl(cfg, u);
  };
  // The transport is returned beside the client that was built on it, so that the caller can still
  // set TLS and let a plugin change it before the dial.
  return {tunnel::DialClient{transport}, transport};
}

asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> CreateServerConn(
    Options& options, Context ctx) {
  using Result = std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>;
  // The key replaces any "Key" the user gave as a header.
  if (!options.ConnectionKey.empty()) options.RemoteHeaders["Key"] = {options.ConnectionKey};

  auto [hc, transport] = NewHttpClient();
  // For a ws URL the TLS options are left out altogether, and skipping verification gives no
  // warning.
  if (options.RemoteUrl.scheme() == "wss") {
    WsTlsOptions tls;
    tls.skip_verify = options.SkipTLSVerify;
    tls.roots_pem = options.TLSRootsPem;
    tls.server_name = options.TLSServerName;
    transport->TLSClientConfig = tls;
    if (options.SkipTLSVerify) log::Warn(kSkipVerifyWarning);
  }

  // The plugins run once the key and the TLS settings are in place: the option plugin sees the key
  // among the headers, and the request plugin may still change the transport. An error from either
  // returns before anything is dialled.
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

// Keeps two failures apart: an exchange that broke off is not marked as refused, so a re-dial may
// follow, while a record judged unfit is, which ends the re-dials. Only a good exchange reaches
// useAgreedExt.
asio::awaitable<VersionOutcome> ExchangeVersions(Context ctx, tunnel::WebSocketClient& wsc,
                                                 std::string_view remoteUrl,
                                                 const Options& options) {
  const std::uint64_t announced = announcedExt(options);
  // Not a structured binding (docs/coroutines.md).
  auto exchanged = co_await tunnel::ExchangeVersion(std::move(ctx), *wsc.WsConn, announced);
  if (exchanged.second) co_return VersionOutcome{std::move(exchanged.second), false};
  if (Error refused = judgeServer(exchanged.first, remoteUrl))
    co_return VersionOutcome{std::move(refused), true};
  useAgreedExt(wsc, announced, exchanged.first, options);
  co_return VersionOutcome{};
}

asio::awaitable<Error> NegotiateVersion(Context ctx, tunnel::WebSocketClient& wsc,
                                        std::string_view remoteUrl, const Options& options) {
  VersionOutcome outcome = co_await ExchangeVersions(std::move(ctx), wsc, remoteUrl, options);
  co_return std::move(outcome.Err);
}

}  // namespace burrow::client
