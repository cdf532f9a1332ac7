/*
 * Carries many proxy connections over one WebSocket, telling them apart by id. NewWebSocketClient
 * dials; NewProxy puts a connection's callbacks into proxies_, and Establish then announces its id
 * to the server. ListenIncomeMsg reads one message at a time, looks up its id and awaits that
 * connection's callback before the next read, because all messages share decoder_ and data_. When
 * the loop ends, by a read error or through Close, whatever is still registered is told that the
 * tunnel is lost. The client must be owned by a shared_ptr: the loop, Close and GrantCredit call
 * shared_from_this.
 */
#include "tunnel/websocket_client.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "base/base64.hpp"
#include "base/logger.hpp"
#include "tunnel/dead_path.hpp"
#include "tunnel/ext_ping.hpp"

namespace burrow::tunnel {

const Error StoppedError = Error::New("listener stopped");
const Error TunnelLostError = Error::New("the tunnel to the server was lost");

namespace {

// Deadline of the "est" and "finish" writes.
constexpr auto kControlWriteTimeout = std::chrono::seconds(60);

}  // namespace

asio::awaitable<Error> ProxyClient::Establish(WebSocketClient& wsc,
                                              const std::optional<std::string>& firstSendData,
                                              std::int64_t proxyType,
                                              const std::string& addr) const {
  ProxyEstMessage est;
  est.Type = proxyType;
  est.Addr = addr;
  // Kept apart from the data so that an empty first send differs from none: "" gives WithData true
  // with empty DataBase64, nullopt gives WithData false.
  est.WithData = firstSendData.has_value();
  if (firstSendData) est.DataBase64 = base64::Encode(AsBytes(*firstSendData));
  const std::string msg = EncodeEst(Id, est);
  const Context ctx = Context::WithTimeout(wsc.WsConn->get_executor(), kControlWriteTimeout);
  Error err = co_await wsc.WsConn->WriteText(ctx, msg);
  if (err) log::Error("json error:" + err.Text());
  co_return err;
}

WebSocketClient::WebSocketClient(std::shared_ptr<burrow::WsConn> conn)
    : ConcurrentWebSocket(std::move(conn)) {}

std::shared_ptr<ProxyClient> WebSocketClient::NewProxy(ProxyClient::DataFunc onData,
                                                       ProxyClient::ClosedFunc onClosed,
                                                       ProxyClient::ErrorFunc onError) {
  auto proxy = std::make_shared<ProxyClient>();
  proxy->Id = SortableId::New();
  proxy->onData = std::move(onData);
  proxy->onClosed = std::move(onClosed);
  proxy->onError = std::move(onError);
  // The callbacks are in place before the entry becomes visible, so the lock need cover just the
  // map insertion.
  std::unique_lock lock(proxyMu_);
  proxies_[proxy->Id] = proxy;
  return proxy;
}

// Returns null for an unknown id. The result shares ownership, so a connection found here outlives
// a RemoveProxy that happens while its callback runs.
std::shared_ptr<ProxyClient> WebSocketClient::GetProxyById(const SortableId& id) const {
  std::shared_lock lock(proxyMu_);
  const auto it = proxies_.find(id);
  return it == proxies_.end() ? nullptr : it->second;
}

void WebSocketClient::RemoveProxy(const SortableId& id) {
  std::unique_lock lock(proxyMu_);
  proxies_.erase(id);
}

std::size_t WebSocketClient::ConnSize() const {
  std::shared_lock lock(proxyMu_);
  return proxies_.size();
}

// Sends the JSON text form of the finish; TellFinish is the binary counterpart and can also carry
// a reason.
asio::awaitable<Error> WebSocketClient::TellClose(const SortableId& id) {
  const std::string msg = EncodeFinish(id);
  const Context ctx = Context::WithTimeout(WsConn->get_executor(), kControlWriteTimeout);
  co_return co_await WsConn->WriteText(ctx, msg);
}

// `frame` is a view, so the caller must keep its bytes alive until the awaitable completes.
// TellFinish and writeCredit do so with a local string that lives in their own coroutine.
asio::awaitable<Error> WebSocketClient::TellFrame(std::string_view frame) {
  const Context ctx = Context::WithTimeout(WsConn->get_executor(), kControlWriteTimeout);
  co_return co_await WriteFrame(ctx, frame);
}

asio::awaitable<Error> WebSocketClient::TellFinish(const SortableId& id, FinishReason reason) {
  std::string frame;
  EncodeFinishFrame(frame, id, reason);
  co_return co_await TellFrame(frame);
}

namespace {

// A failed write has broken the tunnel; its read loop ends the streams.
asio::awaitable<void> writeCredit(std::shared_ptr<WebSocketClient> wsc, SortableId id,
                                  std::uint32_t increment) {
  std::string frame;
  EncodeCreditFrame(frame, id, increment);
  co_await wsc->TellFrame(frame);
}

}  // namespace

void WebSocketClient::GrantCredit(const SortableId& id, std::uint32_t increment) {
  // The task gets its own shared_ptr and a copy of the id, so neither the client nor the id can
  // vanish before the write ends. The result is discarded.
  asio::co_spawn(WsConn->get_executor(), writeCredit(shared_from_this(), id, increment),
                 asio::detached);
}

asio::awaitable<Error> WebSocketClient::ListenIncomeMsg(std::size_t readLimit) {
  // Holds the client until tellLost is through, even if a callback drops the last outside
  // reference.
  auto self = shared_from_this();
  Error err = co_await readLoop(readLimit);
  tellLost();
  co_return err;
}

// Copies the registered connections under the lock, then calls each onError without it. Calling
// with the lock held would deadlock in RemoveProxy, since a shared_mutex cannot be taken again by
// its holder, and an erase would upset the iteration.
void WebSocketClient::tellLost() {
  // Called outside the lock: a callback may remove its own entry.
  std::vector<std::shared_ptr<ProxyClient>> live;
  {
    std::shared_lock lock(proxyMu_);
    live.reserve(proxies_.size());
    for (const auto& [id, proxy] : proxies_) live.push_back(proxy);
  }
  // The copy is not checked against the map again: a connection removed by an earlier callback in
  // this pass still gets its onError.
  for (const auto& proxy : live)
    if (proxy->onError) proxy->onError(proxy->Id, TunnelLostError);
}

asio::awaitable<Error> WebSocketClient::readLoop(std::size_t readLimit) {
  const Context ctx = Context::WithCancel(WsConn->get_executor());
  // Gives Close a handle on this loop. Until this line has run, Close has nothing to cancel.
  cancel_ = ctx;
  WsConn->SetReadLimit(readLimit);
  WsConn->SetLiveness(ClientLiveness());

  std::string text;
  WsConn::MessageKind kind{};
  WebSocketMessageView msg;
  for (;;) {
    // Whatever one large message grew is given back once it is handled.
    decoder_.ReleaseLarge();
    ReleaseIfLarge(data_.Data);
    // Catches a cancel that came while a message was being handled. One that comes during the read
    // ends the loop with the read's own error instead.
    if (ctx.Done()) co_return StoppedError;
    if (Error err = co_await WsConn->Read(ctx, text, kind)) co_return err;
    // A plain tunnel reads every message as JSON, whatever its kind.
    if (kind == WsConn::MessageKind::Binary && UsesExt()) {
      co_await dispatchFrame(text);
      continue;
    }
    // Whatever cannot be placed is dropped without a word: the server
    // never sends it, and answering would only add traffic.
    if (decoder_.DecodeEnvelope(text, msg)) continue;
    const auto id = SortableId::Parse(msg.Id);
    if (!id) continue;
    // This local pointer keeps the connection alive through the dispatch below, which receives
    // only a reference and may suspend.
    const auto proxy = GetProxyById(*id);
    if (!proxy) continue;
    co_await dispatch(*id, msg, *proxy);
  }
}

asio::awaitable<void> WebSocketClient::dispatch(const SortableId& id,
                                                const WebSocketMessageView& msg,
                                                ProxyClient& proxy) {
  if (msg.Type == TypeData) {
    ProxyDataView payload;
    // Both decoding steps share one failure path: the error goes to this connection's onError
    // alone, and the loop carries on with the next message. The entry stays in proxies_ unless the
    // callback removes it.
    Error err = decoder_.DecodeProxyData(msg, payload);
    if (!err) err = base64::Decode(payload.DataBase64, data_.Data);
    if (err) {
      if (proxy.onError) proxy.onError(id, err);
      co_return;
    }
    data_.Tag = payload.Tag;
    // The move is only a cast to ServerData&&. If the callback leaves the buffer in place, its
    // capacity is there for the next message.
    if (proxy.onData) co_await proxy.onData(id, std::move(data_));
  } else if (msg.Type == TypeFinish) {
    if (proxy.onClosed) proxy.onClosed(id, false);
  }
}

asio::awaitable<void> WebSocketClient::dispatchFrame(std::string_view message) {
  FrameView frame;
  // Dropped as the plain reader drops what it cannot decode.
  if (DecodeFrame(message, frame)) co_return;
  // Ping and Pong concern the whole tunnel and carry a value, so they are handled before an id is
  // looked up.
  if (frame.kind == FrameKind::Ping) {
    AnswerPing(shared_from_this(), frame.value);
    co_return;
  }
  if (frame.kind == FrameKind::Pong) {
    OnPong(*this, frame.value);
    co_return;
  }
  const auto proxy = GetProxyById(frame.id);
  if (!proxy) co_return;
  switch (frame.kind) {
    case FrameKind::Data:
      // Preferred over onData because it needs no copy and no wait. The payload points into the
      // read buffer, which the next read overwrites.
      if (proxy->onFrameData) {
        proxy->onFrameData(frame.id, frame.tag, frame.payload);
        break;
      }
      data_.Tag = frame.tag;
      data_.Data.assign(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      if (proxy->onData) co_await proxy->onData(frame.id, std::move(data_));
      break;
    case FrameKind::Finish:
      if (proxy->onFinish)
        proxy->onFinish(frame.id, frame.reason);
      else if (proxy->onClosed)
        proxy->onClosed(frame.id, false);
      break;
    case FrameKind::Credit:
      if (proxy->onCredit) proxy->onCredit(frame.id, frame.value);
      break;
    default:
      // An OPEN is for the server.
      break;
  }
}

asio::awaitable<Error> WebSocketClient::Close() {
  // Keeps the client alive across the handshake, which suspends.
  auto self = shared_from_this();
  // The close handshake goes first: cancelling the read loop first would
  // drop the connection before the close frame could be sent. The loop's
  // read in progress then ends with the peer's close.
  Error err = co_await WSClose();
  // Runs whether or not the handshake succeeded; the caller gets the handshake's error.
  if (cancel_) cancel_->Cancel();
  co_return err;
}

asio::awaitable<std::pair<std::shared_ptr<WebSocketClient>, Error>> NewWebSocketClient(
    Context ctx, std::string addr, DialClient hc, DialHeader header) {
  DialOptions opts;
  opts.url = addr;
  // A name with several values becomes one entry per value: {"X-A": ["1", "2"]} yields X-A: 1 and
  // then X-A: 2.
  for (const auto& [name, values] : header)
    for (const auto& value : values) opts.headers.emplace_back(name, value);
  if (hc.Transport) {
    if (hc.Transport->TLSClientConfig) opts.tls = *hc.Transport->TLSClientConfig;
    if (hc.Transport->Proxy) {
      if (auto u = boost::urls::parse_uri(addr)) {
        ProxyChoice choice = hc.Transport->Proxy(*u);
        // A failed proxy choice ends the call before anything is dialed.
        if (choice.Err)
          co_return std::pair{std::shared_ptr<WebSocketClient>{}, choice.Err};
        opts.proxy = std::move(choice.Proxy);
      }
    }
  }
  auto [conn, err] = co_await DialWebSocket(std::move(ctx), std::move(opts));
  if (err) co_return std::pair{std::shared_ptr<WebSocketClient>{}, err};
  // It has to be a shared_ptr from the start, or shared_from_this would throw bad_weak_ptr.
  co_return std::pair{std::make_shared<WebSocketClient>(std::move(conn)), Error{}};
}

}  // namespace burrow::tunnel
