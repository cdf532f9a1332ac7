#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ws_conn.hpp"

namespace burrow {

struct WsTlsOptions {
  // Accept any certificate chain and any host name.
  bool skip_verify = false;
  // PEM certificates trusted besides the system's roots.
  std::string extra_roots_pem;
  // When set, the only PEM certificates trusted, instead of the system's
  // roots: a private CA, or a server's self-signed certificate itself.
  std::string roots_pem;
  // When set, the name sent in SNI and verified in the certificate instead
  // of the URL's host.
  std::string server_name;
};

// Whether `pem` holds at least one certificate that a dial can trust.
Error CheckRootsPem(std::string_view pem);

// An HTTP proxy that the connection is tunnelled through with CONNECT.
struct WsHttpProxy {
  std::string host;
  std::uint16_t port = 0;
  // Value of the Proxy-Authorization header; empty sends none.
  std::string authorization;
};

struct DialOptions {
  std::string url;  // ws://... or wss://...
  // Extra request headers in order; a name may repeat. A "Host" entry
  // replaces the host taken from the URL; entries naming the handshake's
  // own fields (Upgrade, Connection, Sec-WebSocket-*) are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  WsTlsOptions tls;  // used for wss only
  std::optional<WsHttpProxy> proxy;
  WsCompressPolicy compression;
};

// Resolves, connects (through the proxy if any), does the TLS handshake for
// wss (SNI set; chain and host name verified unless skipped) and the
// WebSocket handshake offering permessage-deflate without context
// takeover, all under `ctx`. The connection is bound to the calling
// coroutine's executor. A refused upgrade yields an error whose text holds
// "bad handshake" and the HTTP status. Errors a user can act on (a URL
// that is not ws/wss, a refused key, a server that does not upgrade, TLS
// against a plain port) end with a hint.
asio::awaitable<std::pair<std::shared_ptr<WsConn>, Error>> DialWebSocket(Context ctx,
                                                                         DialOptions opts);

}  // namespace burrow
