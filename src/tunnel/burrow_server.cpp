/*
 * Serves one WebSocket client from its HTTP request to the end of its tunnel, in a single
 * coroutine. ServeHTTP checks the key, takes the stream out of the exchange, upgrades it and
 * negotiates versions under a time limit; only then does a hub exist. The read loop hands each
 * message to a dispatcher and waits for it, until a read fails. Failed negotiation and a finished
 * loop share the last steps, which cancel the context and close the connection.
 */
#include "tunnel/burrow_server.hpp"

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>

#include "base/coro.hpp"
#include "base/http_server_beast.hpp"
#include "base/log_text.hpp"
#include "base/logger.hpp"
#include "base/ws_accept.hpp"
#include "tunnel/dead_path.hpp"
#include "tunnel/ext_dispatch.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/ext_ping.hpp"
#include "tunnel/proxy_server.hpp"
#include "tunnel/version.hpp"

namespace burrow::tunnel {

namespace {

constexpr LogTaskFailure kLogPingerFailure("pinger failed");

}  // namespace

bool ConnKeyMatches(std::string_view got, std::string_view want) {
  // The length is no secret; the bytes are compared in constant time.
  if (got.size() != want.size()) return false;
  // Reads got.size() bytes from both views, which the size check above makes valid for want too.
  return CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

ServerWS::ServerWS(std::shared_ptr<HubCollection> hc, BurrowServerConfig config,
                   std::chrono::milliseconds versionRecordTimeout)
    : config_(std::move(config)), hc_(std::move(hc)), versionRecordTimeout_(versionRecordTimeout) {}

std::shared_ptr<ServerWS> NewServeWS(std::shared_ptr<HubCollection> hc, BurrowServerConfig config) {
  return std::make_shared<ServerWS>(std::move(hc), std::move(config));
}

asio::awaitable<void> ServerWS::ServeHTTP(HttpExchange& ex) const {
  if (config_.EnableConnKey && !ConnKeyMatches(ex.Header("Key"), config_.ConnKey)) {
    ex.Response().status = 401;
    ex.Response().body = kAccessDeniedBody;
    co_return;
  }

  // A refusal for a wrong key has to come before this: it is answered through ex, whereas from
  // here on the stream belongs to the WebSocket handshake.
  HttpStream stream = TakeStream(ex);
  beast::flat_buffer& buffer = *ex.detail().buffer;
  const HttpBeastRequest& req = BeastRequest(ex);
  // Not a structured binding (docs/coroutines.md).
  const AcceptOptions accept;
  WsAcceptResult accepted = co_await std::visit(
      [&](auto& s) { return AcceptWebSocket(std::move(s), buffer, req, accept); }, stream);
  if (accepted.second) {
    // The WebSocket layer has answered the request itself.
    log::Error(accepted.second.Text());
    co_return;
  }
  const std::shared_ptr<WsConn> conn = std::move(accepted.first);

  const Context ctx = Context::WithCancel(ex.RequestContext());
  // The connection counts as a client (a hub) only once its record came.
  const Context negCtx = Context::WithTimeout(ctx, versionRecordTimeout_);
  // 0 stands for the plain protocol, so a server with the extension switched off announces none.
  const std::uint64_t ext = config_.EnableExt ? kExtVersion : 0;
  auto negotiated = co_await ExchangeVersionServer(negCtx, *conn, config_.EnableStatusPage, ext);
  const Error negErr = negotiated.second;
  // Asked before negCtx is cancelled below, so that the deadline is told apart from this
  // function's own cancel. Other negotiation errors close the connection without a log line here.
  if (negErr && negCtx.Err() == ContextDeadlineExceeded)
    log::Info("no version record in time, connection closed",
              {{"after", DurationText(versionRecordTimeout_)},
               {"remote", ex.RemoteAddress()}});
  negCtx.Cancel();
  ex.HandshakeDone();
  if (!negErr) {
    const std::shared_ptr<Hub> hub = hc_->NewHub(conn);
    hub->SetExtVersion(negotiated.first);
    conn->SetReadLimit(kServerReadLimit);
    conn->SetLiveness(ServerLiveness());
    // The round trip that the streams' windows grow by, measured while the
    // read loop runs.
    const Context pingCtx = Context::WithCancel(ctx);
    // Runs beside the read loop on the connection's executor. It is not awaited, so it gets its
    // own share of the hub and a context that is cancelled once the loop ends.
    if (hub->UsesExt()) asio::co_spawn(conn->get_executor(), RunPinger(hub, pingCtx), kLogPingerFailure);

    std::string message;
    WsConn::MessageKind kind = WsConn::MessageKind::Text;
    Error readErr;
    for (;;) {
      readErr = co_await conn->Read(ctx, message, kind);
      if (readErr) break;
      if (kind != WsConn::MessageKind::Text) {
        // Binary messages mean nothing to the plain protocol.
        if (!hub->UsesExt()) continue;
        // A dispatch error is logged and the loop goes on; only a failed read ends the tunnel. As
        // the next read starts after this returns, messages are dispatched in the order they
        // arrived, and a slow dispatch holds back the reading.
        if (Error err = co_await dispatchFrame(hub, message, config_))
          log::Error("error proxy:" + err.Text());
        continue;
      }
      if (Error err = co_await dispatchDataMessage(hub, message, config_))
        log::Error("error proxy:" + err.Text());
    }
    log::Error("error reading webSocket message:" + readErr.Text());
    pingCtx.Cancel();

    // The client leaves the counts before its connection closes.
    hub->Close();
    hc_->RemoveProxy(hub->Id());
  }
  ctx.Cancel();
  // Also reached when negotiation failed, where no hub was made and there is nothing to remove.
  co_await conn->Close(WsConn::kNormalClosure, std::string(kCloseReason));
}

}  // namespace burrow::tunnel
