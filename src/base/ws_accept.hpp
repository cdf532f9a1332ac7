#pragma once

// The server side of the WebSocket upgrade. Beast-typed: include only from
// the HTTP server's upgrade path.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "base/tls_stream.hpp"
#include "base/ws_conn.hpp"

namespace burrow {

struct AcceptOptions {
  WsCompressPolicy compression;
};

// True when the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const boost::beast::http::request_header<>& req);

using WsAcceptResult = std::pair<std::shared_ptr<WsConn>, Error>;

// Upgrades a request that the HTTP layer has read from `stream`; `buffer`
// holds what it read past the request. Permessage-deflate is accepted
// without context takeover, no subprotocol is chosen. When an Origin header
// names another host than the Host header (letters compared without regard
// to case) the request is answered with 403 and refused; other bad upgrade
// requests get Beast's 400. A refused request has been answered and its
// connection shut down. The connection is bound to the stream's executor.

asio::awaitable<WsAcceptResult> AcceptWebSocket(
    boost::beast::tcp_stream stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::string_body>& req,
    AcceptOptions opts);
asio::awaitable<WsAcceptResult> AcceptWebSocket(
    boost::beast::tcp_stream stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::empty_body>& req,
    AcceptOptions opts);
asio::awaitable<WsAcceptResult> AcceptWebSocket(
    TlsStream stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::string_body>& req,
    AcceptOptions opts);
asio::awaitable<WsAcceptResult> AcceptWebSocket(
    TlsStream stream, boost::beast::flat_buffer& buffer,
    const boost::beast::http::request<boost::beast::http::empty_body>& req,
    AcceptOptions opts);

}  // namespace burrow
