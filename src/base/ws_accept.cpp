/*
 * Turns an HTTP request that was already read into a WebSocket connection, or answers it and gives
 * up. The four AcceptWebSocket overloads feed one coroutine template, which checks the Origin
 * header while the stream still speaks HTTP, then moves the stream into a websocket stream and
 * runs the handshake. Bytes read past the request are handed to that handshake, so early frames
 * are not lost. The result holds either a connection that owns the stream or a null pointer with
 * an error.
 */
#include "base/ws_accept.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include "base/go_quote.hpp"
#include "base/ws_stream.hpp"

namespace burrow {
namespace {

namespace http = beast::http;

// Bounds writing the upgrade answer (or the refusal) to a client that does
// not read.
constexpr std::chrono::seconds kAcceptTimeout{30};

// Browsers name the page's origin; a page of another site must not open
// tunnels with the user's cookies or network position.
Error CheckOrigin(const http::request_header<>& req) {
  auto it = req.find(http::field::origin);
  // Clients that are not browsers usually send no Origin, so its absence passes; an empty Error
  // means allowed.
  if (it == req.end() || it->value().empty()) return {};
  const std::string_view origin = it->value();
  const std::string_view host = req[http::field::host];
  // A URI reference may be relative, so the origin "null" parses as a path with an empty host and
  // then fails against a non-empty Host.
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return Error::New(fmt::format("websocket origin {} is not a URL", GoQuote(origin)));
  if (!beast::iequals(std::string_view(u->encoded_host_and_port()), host))
    return Error::New(
        fmt::format("websocket origin {} not allowed for host {}", GoQuote(origin), GoQuote(host)));
  return {};
}

template <class Next, class Body>
asio::awaitable<void> Refuse(Next& stream, const http::request<Body>& req, const std::string& why) {
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = why + "\n";
  res.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(kAcceptTimeout);
  // as_tuple keeps a failed or timed-out write from throwing; the result is dropped because the
  // sending side is shut down either way.
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The stream is owned by the coroutine, while buffer and req are references that must outlive it.
template <class Next, class Body>
asio::awaitable<WsAcceptResult> Accept(Next stream, beast::flat_buffer& buffer,
                                       const http::request<Body>& req, AcceptOptions opts) {
  boost::system::error_code ignored;
  // Small frames leave at once instead of waiting for acknowledgements; batching is left to the
  // connection's Cork.
  beast::get_lowest_layer(stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  if (Error err = CheckOrigin(req)) {
    co_await Refuse(stream, req, err.Text());
    co_return WsAcceptResult{nullptr, err};
  }

  websocket::stream<Next> ws(std::move(stream));
  PrepareWsStream(ws, beast::role_type::server);
  // The websocket layer times its own handshakes.
  beast::get_lowest_layer(ws).expires_never();
  // Limits the handshake to 30 seconds, with no idle limit and no automatic pings; the
  // connection's constructor later sets its own timeouts.
  ws.set_option(
      websocket::stream_base::timeout{kAcceptTimeout, websocket::stream_base::none(), false});

  boost::system::error_code ec;
  if (buffer.size() == 0) {
    std::tie(ec) = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  } else {
    // Frames sent right behind the request were read with it; Beast only
    // takes such bytes along with the request's own text.
    std::ostringstream head;
    head << req.base();
    // With a 6-byte ping behind the request, raw is the header text, its blank line and those 6
    // bytes, which Beast then reads as the first frame.
    std::string raw = std::move(head).str() + beast::buffers_to_string(buffer.data());
    // The bytes were copied into raw, so the caller's buffer is emptied to keep them from being
    // handled twice.
    buffer.consume(buffer.size());
    std::tie(ec) = co_await ws.async_accept(asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  }
  // Returning here destroys ws, which still owns the stream, and so closes the socket.
  if (ec)
    co_return WsAcceptResult{nullptr, Error::FromCode(ec, "websocket accept: " + ec.message())};
  co_return WsAcceptResult{MakeWsConn(std::move(ws), opts.compression), Error{}};
}

}  // namespace

// Looks at the method, HTTP version and the Connection and Upgrade headers; the key and WebSocket
// version are checked in the handshake, so a true result can still end in a refusal.
bool IsWebSocketUpgrade(const http::request_header<>& req) { return websocket::is_upgrade(req); }

asio::awaitable<WsAcceptResult> AcceptWebSocket(beast::tcp_stream stream,
                                                beast::flat_buffer& buffer,
                                                const http::request<http::string_body>& req,
                                                AcceptOptions opts) {
  // An awaitable starts running when it is awaited: stream and opts already live in its frame by
  // then, but buffer and req must stay valid until it completes.
  return Accept(std::move(stream), buffer, req, opts);
}

asio::awaitable<WsAcceptResult> AcceptWebSocket(beast::tcp_stream stream,
                                                beast::flat_buffer& buffer,
                                                const http::request<http::empty_body>& req,
                                                AcceptOptions opts) {
  return Accept(std::move(stream), buffer, req, opts);
}

asio::awaitable<WsAcceptResult> AcceptWebSocket(TlsStream stream,
                                                beast::flat_buffer& buffer,
                                                const http::request<http::string_body>& req,
                                                AcceptOptions opts) {
  // Over TLS the refusal is written encrypted through the stream, while socket options and the
  // write deadline act on the TCP layer below.
  return Accept(std::move(stream), buffer, req, opts);
}

asio::awaitable<WsAcceptResult> AcceptWebSocket(TlsStream stream,
                                                beast::flat_buffer& buffer,
                                                const http::request<http::empty_body>& req,
                                                AcceptOptions opts) {
  return Accept(std::move(stream), buffer, req, opts);
}

}  // namespace burrow
