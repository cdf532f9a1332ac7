#include "tunnel/proxy_client_http.hpp"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/event.hpp"
#include "base/logger.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/local_http_conn.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/proxy_client.hpp"
#include "tunnel/proxy_client_http_ext.hpp"
#include "tunnel/proxy_client_https.hpp"
#include "tunnel/tunnel_slot.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel::httpproxy {

namespace {

// What the request task and the read loop's callbacks share. The request
// task keeps the first completion signal and takes the server's go-ahead
// at most once. Handing either over never waits, so that a request that is
// gone, or not yet listening, cannot stall the read loop of the whole
// tunnel.
struct requestState {
  requestState(const asio::any_io_executor& ex, std::shared_ptr<LocalConn> c)
      : jack(std::move(c)), decided(ex), finished(ex) {}

  void signal(Done d) {
    if (!done) done = std::move(d);
    decided.Set();
    finished.Set();
  }

  // A go-ahead that no request task will take is dropped.
  void handOver(std::int64_t tag) {
    if (handoverShut || continued) return;
    continued = tag;
    decided.Set();
  }

  std::shared_ptr<LocalConn> jack;
  // On a tunnel of the extension.
  std::shared_ptr<HttpExtStream> ext;
  // The answer when no response comes; sent at once if the tunnel is lost.
  std::string failure;
  std::optional<Done> done;
  std::optional<std::int64_t> continued;
  bool handoverShut = false;
  // Set by whichever comes first, the go-ahead or the end.
  Event decided;
  // Set by the end.
  Event finished;
};

asio::awaitable<void> onServerData(std::shared_ptr<requestState> st, ServerData& data) {
  if (data.Tag == TagRequestAccepted || data.Tag == TagRequestRefused) {
    st->handOver(data.Tag);
    co_return;
  }
  if (st->ext) {
    // Never waits: the window bounds what the server may send.
    if (!st->ext->Receive(AsBytes(data.Data))) {
      st->jack->TunnelLost(st->failure, Error::New("the server sent beyond its credit"));
      st->signal({true, {}, FinishReason::FlowViolation});
    }
    co_return;
  }
  if (Error err = co_await st->jack->Write(data.Data)) st->signal({true, std::move(err)});
}

// The decoded body into the tunnel, one "data" message per read.
asio::awaitable<Error> sendBody(WebSocketClient& wsc, const SortableId& id, LocalConn& jack) {
  webSocketWriter writer(wsc, id, Context::Background(jack.sock.get_executor()));
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
  for (;;) {
    auto [n, err] = co_await jack.ReadBody({buf.get(), kCopyChunkBytes});
    if (n > 0) {
      auto [written, werr] = co_await writer.Write({buf.get(), n});
      if (werr) co_return werr;
    }
    if (err) co_return err;
    if (n == 0) co_return Error{};
  }
}

// Tells the server that this side ended the request.
asio::awaitable<Error> tellEnd(WebSocketClient& wsc, const SortableId& id, requestState& st,
                               FinishReason reason) {
  if (st.ext) co_return co_await st.ext->Finish(reason);
  co_return co_await wsc.TellClose(id);
}

// Forgets the id and tells the server, after a failure of this side.
asio::awaitable<void> abandon(WebSocketClient& wsc, const SortableId& id, requestState& st) {
  wsc.RemoveProxy(id);
  if (Error err = co_await tellEnd(wsc, id, st, FinishReason::Ended))
    log::Error("close error" + err.Text());
}

asio::awaitable<Error> announce(WebSocketClient& wsc, const ProxyClient& proxy, requestState& st,
                                const std::string& head, const std::string& address) {
  if (st.ext) co_return co_await st.ext->Open(head, address);
  co_return co_await proxy.Establish(wsc, head, ProxyTypeHttp, address);
}

// The body and its end.
asio::awaitable<Error> forwardBody(WebSocketClient& wsc, const SortableId& id, requestState& st) {
  if (st.ext) co_return co_await st.ext->SendBody(st.finished);
  if (Error err = co_await sendBody(wsc, id, *st.jack)) co_return err;
  const Context ctx = Context::WithCancel(st.jack->sock.get_executor());
  Error err = co_await wsc.WriteProxyMessage(ctx, id, TagBodyEnd, {});
  ctx.Cancel();
  co_return err;
}

// Announces the request, sends its body after the go-ahead and waits for
// the end of the response. Returns with the id removed.
asio::awaitable<void> relay(WebSocketClient& wsc, const ProxyClient& proxy, requestState& st,
                            const Request& req) {
  const SortableId id = proxy.Id;
  const std::string address = parseUrl(req.Method, req.Proto, req.Url).first;
  std::string headerBuffer;
  HttpRequestHeader(headerBuffer, req);

  if (Error err = co_await announce(wsc, proxy, st, headerBuffer, address)) {
    log::Error("write header error:" + err.Text());
    co_await abandon(wsc, id, st);
    co_return;
  }

  // The server's "finish" may come instead of a go-ahead (it refused the
  // proxy type, for one); that ends the request as the response's end does.
  // A wait that is cancelled ends without its signal: each loop looks
  // again.
  while (!st.continued && !st.done) co_await st.decided.Wait();
  if (!st.done) {
    const std::int64_t tag = *st.continued;
    st.handoverShut = true;
    if (tag == TagRequestRefused) {
      wsc.RemoveProxy(id);
      co_return;
    }
    if (Error err = co_await forwardBody(wsc, id, st)) {
      log::Error("write body error:" + err.Text());
      co_await abandon(wsc, id, st);
      co_return;
    }
    while (!st.done) co_await st.finished.Wait();
  }

  // The whole response reaches the program; still registered meanwhile, so
  // that a tunnel lost during the drain cuts it.
  if (st.ext && !st.done->tell && !st.done->err && st.done->reason == FinishReason::Ended)
    co_await st.ext->Drain();
  wsc.RemoveProxy(id);
  if (st.done->tell) {
    if (Error err = co_await tellEnd(wsc, id, st, st.done->reason)) log::Error(err.Text());
  }
  if (st.done->err) log::Error(st.done->err.Text());
}

// What the local program gets when the request's stream ends before any
// response byte: refused, unreachable, failed, or no tunnel at all. The
// reason stays in the logs of either end.
std::string badGateway(const Request& req, std::string_view target) {
  const std::string body = fmt::format("burrow: no response from {} came through the tunnel\n", target);
  const unsigned version = req.Proto == "HTTP/1.0" ? 10 : 11;
  return plainResponse(version, kBadGateway, body, req.Method == "HEAD");
}

// Ends the local connection; a request that got nothing gets 502 first.
asio::awaitable<void> closeJack(LocalConn& jack, const Request& req, std::string_view target) {
  co_await jack.Flush();
  const std::string failure = badGateway(req, target);
  const bool answered = co_await jack.AnswerIfUnanswered(failure);
  if (answered || jack.failureSent) {
    co_await closeAnswered(jack);
    co_return;
  }
  jack.Close();
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<TunnelSlot> tunnel, std::shared_ptr<ConnRecord> record)
    : tunnel_(std::move(tunnel)), record_(std::move(record)) {}

std::int64_t HttpClient::ProxyType() const { return ProxyTypeHttp; }

asio::awaitable<void> HttpClient::ServeHTTP(ResponseWriter& w, const Request& req) const {
  if (!req.Url.has_scheme()) {
    co_await w.RefuseNonProxy();
    co_return;
  }
  // The tunnel of the moment, kept to the request's end. Without one the
  // request fails as its head's write on a closed tunnel does.
  const auto wsc = co_await tunnel_->Await();
  const auto record = record_;
  const auto jack = w.TakeOver();
  const std::string target(req.Url.encoded_host_and_port());
  if (!wsc) {
    log::Error("write header error:" + WsConnClosed.Text());
    co_await closeJack(*jack, req, target);
    co_return;
  }
  auto st = std::make_shared<requestState>(jack->sock.get_executor(), jack);
  st->failure = badGateway(req, target);
  if (wsc->UsesExt()) st->ext = std::make_shared<HttpExtStream>(wsc, jack);

  const auto proxy = wsc->NewProxy(
      [st](SortableId, ServerData&& data) { return onServerData(st, data); },
      [st](SortableId, bool tell) { st->signal({tell, {}}); },
      [st](SortableId, Error err) {
        if (err.Is(TunnelLostError)) {
          // At once, on the read loop: a client that ends with its tunnel
          // may not run this request again. No "finish" on a lost tunnel.
          st->jack->TunnelLost(st->failure, err);
          st->signal({false, std::move(err)});
          return;
        }
        st->signal({true, std::move(err)});
      });
  if (st->ext) {
    st->ext->SetId(proxy->Id);
    proxy->onCredit = [st](SortableId, std::uint64_t increment) { st->ext->Grant(increment); };
    proxy->onFinish = [st](SortableId, FinishReason reason) {
      // A failure after the response began: the program must not take the
      // cut response for whole.
      if (reason != FinishReason::Ended) {
        st->ext->Stop();
        st->jack->TunnelLost(st->failure, Error::New("the server ended the request with a failure"));
      }
      st->signal({false, {}, reason});
    };
  }

  const ConnStatus status{target, true, ProxyTypeHttp};
  record->Update(status);

  co_await relay(*wsc, *proxy, *st, req);

  record->Update({status.Address, false, status.Type});
  // A data callback still writing finishes first: the flush waits for it.
  if (st->ext) st->ext->Stop();
  co_await closeJack(*jack, req, target);
  st->handoverShut = true;
}

asio::awaitable<void> HttpClient::ServeConnect(ResponseWriter& w, std::string address,
                                               std::string heldBack) const {
  const auto wsc = co_await tunnel_->Await();
  const auto record = record_;
  const auto jack = w.TakeOver();
  auto conn = std::make_shared<RelayConn>(std::move(jack->sock));
  // Without a tunnel only the failure answer; nothing is recorded.
  if (wsc) record->Update({address, true, ProxyTypeHttps});
  Error err = co_await RelayConnect(wsc, conn, address, std::move(heldBack));
  if (err) log::Error("trans error: " + err.Text());
  if (wsc) record->Update({address, false, ProxyTypeHttps});
  conn->Close();
}

std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<TunnelSlot> tunnel,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address) {
  return std::make_shared<LocalHttpServer>(
      ex, std::move(address), std::make_shared<HttpClient>(std::move(tunnel), std::move(record)));
}

std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<TunnelPool> pool,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address) {
  std::vector<std::shared_ptr<const HttpClient>> handlers;
  for (std::size_t i = 0; i < pool->Size(); ++i)
    handlers.push_back(std::make_shared<HttpClient>(pool->At(i).Slot, record));
  return std::make_shared<LocalHttpServer>(ex, std::move(address), std::move(pool),
                                           std::move(handlers));
}

}  // namespace burrow::tunnel::httpproxy
