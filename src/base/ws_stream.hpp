#pragma once

// The Beast side of WsConn, shared by the connection, the dialer and the
// acceptor. Include only from those.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.hpp"
#include "base/tls_stream.hpp"
#include "base/ws_conn.hpp"

namespace burrow {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using PlainWsStream = websocket::stream<beast::tcp_stream>;
using TlsWsStream = websocket::stream<TlsStream>;

// How long a close handshake may wait for the peer's answer before the
// socket is dropped.
inline constexpr std::chrono::seconds kCloseHandshakeTimeout{5};

// Frames of the client are masked through this buffer; holding a whole
// DATA frame of the extension (128 KiB and its head) keeps it to one socket
// write instead of a second one for the head's few bytes.
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024 + 256;

// Settings both roles use before the opening handshake: permessage-deflate
// without context takeover either way (offered by the client, accepted by
// the server), one frame per message, the default read limit.
template <class Ws>
void PrepareWsStream(Ws& ws, beast::role_type role) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = role == beast::role_type::client;
  pmd.server_enable = role == beast::role_type::server;
  pmd.client_no_context_takeover = true;
  pmd.server_no_context_takeover = true;
  ws.set_option(pmd);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.read_message_max(WsConn::kDefaultReadLimit);
}

// Wraps a stream whose opening handshake is done. `keep_alive` lives as
// long as the connection (a TLS context, for example).
std::shared_ptr<WsConn> MakeWsConn(PlainWsStream&& ws, WsCompressPolicy policy,
                                   std::shared_ptr<void> keep_alive = nullptr);
std::shared_ptr<WsConn> MakeWsConn(TlsWsStream&& ws, WsCompressPolicy policy,
                                   std::shared_ptr<void> keep_alive = nullptr);

// Runs `op` under `ctx`. When the context ends first, `abort` is called and
// must make `op` finish promptly (by closing its socket); the result is then
// nullopt. Nothing races `op`: a hook on the context calls `abort`, so a
// guarded message costs no extra task or timer wait.
// `abort` must capture only pointers or references: a closure temporary
// passed to a coroutine is destroyed twice (docs/coroutines.md).
template <class T, class Abort>
asio::awaitable<std::optional<T>> RunOrAbort(const Context& ctx, asio::awaitable<T> op,
                                             Abort abort) {
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  const Context::EndHook hook(
      ctx, [](void* a) { (*static_cast<Abort*>(a))(); }, &abort);
  if (hook.Fired()) co_return std::nullopt;
  T result = co_await std::move(op);
  if (hook.Fired()) co_return std::nullopt;
  co_return std::optional<T>(std::move(result));
}

}  // namespace burrow
