#pragma once

// The Beast side of HttpExchange, for the few handlers that need the raw
// request or take the connection over (the WebSocket upgrade).

#include <string>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/context.hpp"
#include "base/handshake_limit.hpp"
#include "base/http_server.hpp"
#include "base/tls_stream.hpp"

namespace burrow {

namespace beast = boost::beast;

using HttpPlainStream = beast::tcp_stream;
using HttpTlsStream = TlsStream;
using HttpStream = std::variant<HttpPlainStream, HttpTlsStream>;
using HttpBeastRequest = beast::http::request<beast::http::string_body>;

struct HttpExchange::Detail {
  HttpBeastRequest request;
  std::string path;        // decoded
  std::string_view query;  // into request.target()
  // The connection's slot for its stream; TakeStream empties it.
  HttpStream** stream = nullptr;
  // Bytes read past the request; a handler taking the stream over takes
  // these along.
  beast::flat_buffer* buffer = nullptr;
  bool tls = false;
  bool taken = false;
  Context context;
  std::string remote;
  // Given back by HandshakeDone, or by the server after the first handler.
  HandshakeLimit::Slot* handshake = nullptr;
};

inline const HttpBeastRequest& BeastRequest(HttpExchange& ex) { return ex.detail().request; }

// Takes the connection over: the stream is moved out, and the server
// neither writes a response for this request nor reads another one. Call
// at most once per exchange.
HttpStream TakeStream(HttpExchange& ex);

}  // namespace burrow
