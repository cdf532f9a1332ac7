#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_router.hpp"

namespace burrow {

namespace asio = boost::asio;

struct HttpHeaderField {
  std::string name;
  std::string value;
};

// What a handler answers. The server adds the body's framing
// (Content-Length) and nothing else.
struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeaderField> headers;
  std::string body;

  // Replaces every field of that name (names compare without case).
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value of the field, or "".
  std::string_view Get(std::string_view name) const;
};

// One request on one connection, handed to a handler. The request parts
// stay valid for the handler's whole run. A handler fills Response(); the
// server writes it when the handler returns, unless the handler took the
// connection over (see http_server_beast.hpp).
class HttpExchange {
 public:
  struct Detail;  // the Beast side, see http_server_beast.hpp
  explicit HttpExchange(Detail& detail) : detail_(detail) {}
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  std::string_view Method() const;
  // The request target as sent ("/a%20b?x=1").
  std::string_view Target() const;
  // The decoded path of the target ("/a b").
  const std::string& Path() const;
  // The raw query, without "?".
  std::string_view Query() const;
  // The first value of a header field (names compare without case), or "".
  std::string_view Header(std::string_view name) const;
  std::string_view Body() const;
  bool IsTls() const;
  asio::any_io_executor Executor() const;
  // Ends when the server stops; a handler that runs long (the WebSocket
  // endpoint) races its work against it.
  const Context& RequestContext() const;
  // The peer's address, "ip:port" ("[ip]:port" for IPv6), for log lines.
  const std::string& RemoteAddress() const;
  // The connection has passed its handshake and no longer counts against
  // the server's limit of connections in handshake. A handler that takes
  // the connection over calls it once its own handshake is done; for all
  // others the server calls it when the first handler returns.
  void HandshakeDone();

  HttpResponse& Response() { return response_; }

  Detail& detail() { return detail_; }

 private:
  Detail& detail_;
  HttpResponse response_;
};

// A handler runs in the task of its connection; while it runs, no other
// request of that connection is read.
using HttpHandler = std::function<asio::awaitable<void>(HttpExchange&)>;

// The router together with its handlers.
class HttpMux {
 public:
  // Refuses a pattern that is invalid or already registered.
  Error Handle(std::string_view pattern, HttpHandler handler);
  // Routes the exchange: a handler, a 301 redirect or a 404.
  asio::awaitable<void> Serve(HttpExchange& ex) const;

 private:
  HttpRouter router_;
  std::vector<HttpHandler> handlers_;
};

// Waits that a peer controls before any handler has its request, each
// ended by a deadline, so that a peer that stalls or drips bytes cannot hold
// a connection and its memory for ever. The values leave a slow mobile link
// (a round trip of a second or more, a few KiB/s) many times what an honest
// peer needs; for reference, Go's HTTP client allows 10 s for a TLS
// handshake, nginx 60 s for a request head and 75 s of keep-alive idleness.
// Each firing is logged with the peer's address.
//
// TLS handshake, from accept: two round trips and a certificate.
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{20};
// A whole request head, from accept (after TLS) or from its first byte on
// a kept-alive connection: a head is a few hundred bytes.
inline constexpr std::chrono::seconds kRequestHeadTimeout{20};
// A whole request body (at most 1 MiB), after its head.
inline constexpr std::chrono::seconds kRequestBodyTimeout{60};
// A kept-alive connection between two requests. Only the status routes
// keep connections alive; a browser opens a new one when it needs one.
inline constexpr std::chrono::seconds kKeepAliveIdleTimeout{30};
// Writing one response to a peer that does not read it.
inline constexpr std::chrono::seconds kResponseWriteTimeout{30};

// Connections of one server in handshake at once (accepted, and neither
// served their first request nor, for a WebSocket, past its own handshake).
// An honest handshake ends within a few round trips, so this is far above
// any real burst, while a flood of stalled handshakes stays bounded: a TLS
// connection in handshake holds about 150 KiB.
inline constexpr std::size_t kMaxHandshakes = 512;

struct HttpDeadlines {
  std::chrono::milliseconds tlsHandshake = kTlsHandshakeTimeout;
  std::chrono::milliseconds requestHead = kRequestHeadTimeout;
  std::chrono::milliseconds requestBody = kRequestBodyTimeout;
  std::chrono::milliseconds keepAliveIdle = kKeepAliveIdleTimeout;
  std::chrono::milliseconds responseWrite = kResponseWriteTimeout;
};

struct HttpServerConfig {
  // "host:port"; an empty host listens on every interface, an empty text on
  // the standard port of the protocol (80, or 443 with TLS).
  std::string address;
  bool tls = false;
  std::string cert_file;  // PEM, with TLS
  std::string key_file;   // PEM, with TLS
  // Event loops, each on its own thread; 0 means one per core.
  unsigned threads = 0;
  // Tests shorten these; the server command keeps the defaults.
  HttpDeadlines deadlines = {};
  // Connections beyond it are closed at accept, logged at most once a second.
  std::size_t maxHandshakes = kMaxHandshakes;
};

// HTTP/1.1 over plain TCP or TLS. Each accepted connection goes to the next
// event loop in turn and stays there for its whole life, handler included.
class HttpServer {
 public:
  // Binds the listener and loads the certificate and key; nothing runs yet.
  static std::pair<std::unique_ptr<HttpServer>, Error> Listen(const HttpServerConfig& config,
                                                             std::shared_ptr<const HttpMux> mux);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (useful after listening on port 0).
  std::uint16_t Port() const;

  // Starts the event loop threads and the accept loop.
  void Start();
  // Blocks until serving has ended: the listener failed (its error is
  // returned) or Stop() was called (no error).
  Error Wait();
  // Ends serving: closes the listener, stops every event loop and joins its
  // thread. Connections still open are dropped. Safe to call twice.
  void Stop();
  // Closes the listener only and returns once it is closed: the
  // connections already open go on, and Wait() returns once the accept loop
  // has ended. Blocks; not from one of this server's event loops.
  void StopAccepting();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace burrow
