#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/options.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// The HTTP client of the dial: proxies from the environment, the system's
// TLS roots. No overall timeout: the dial's context bounds it.
std::pair<tunnel::DialClient, std::shared_ptr<tunnel::DialTransport>> NewHttpClient();

// Dials the server under `ctx`, on the executor of `ctx`. Puts the
// connection key into options.RemoteHeaders first.
asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> CreateServerConn(
    Options& options, Context ctx);

// How a version exchange ended.
struct VersionOutcome {
  Error Err;
  // The server's record will not do: dialling again would not help.
  bool Refused = false;
};

// Exchanges version records on `wsc` and judges the server's. `remoteUrl`
// is the server address exactly as the user gave it. The record announces
// the wire extension unless options.LegacyWire; `wsc` then speaks what both
// ends agreed, and opens streams early as options.EarlyOpen says.
asio::awaitable<VersionOutcome> ExchangeVersions(Context ctx, tunnel::WebSocketClient& wsc,
                                                 std::string_view remoteUrl,
                                                 const Options& options);

// As ExchangeVersions, for callers that need only the error.
asio::awaitable<Error> NegotiateVersion(Context ctx, tunnel::WebSocketClient& wsc,
                                        std::string_view remoteUrl, const Options& options);

}  // namespace burrow::client
