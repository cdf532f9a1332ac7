#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_dial.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/proxy_env.hpp"

namespace burrow::tunnel {

// "listener stopped": the read loop or the local listener was asked to stop.
extern const Error StoppedError;

// "the tunnel to the server was lost": given to the onError of every
// connection still registered when the read loop ends, since no message
// will come for it any more.
extern const Error TunnelLostError;

// The request header of the dial: canonical header name to its values, sent
// in order.
using DialHeader = std::map<std::string, std::vector<std::string>>;

// The settings of the HTTP client that dials the WebSocket.
struct DialTransport {
  // The proxy the dial of a URL goes through; none dials directly.
  std::function<ProxyChoice(boost::urls::url_view)> Proxy;
  // TLS client settings for wss; none verifies against the system's roots.
  std::optional<WsTlsOptions> TLSClientConfig;
};

// The HTTP client that dials the WebSocket.
struct DialClient {
  std::shared_ptr<DialTransport> Transport;
};

class WebSocketClient;

// One proxy connection of the session. The callbacks run on the read loop,
// one message at a time: until onData's awaitable completes no further
// message is read for any connection. On a plain tunnel that is the flow
// control; a stream of the extension returns at once (its credit bounds
// what comes). onData gets the read loop's own buffer: it may write from
// it, and should not keep it, so the buffer's capacity serves the next
// message.
struct ProxyClient {
  using DataFunc = std::function<asio::awaitable<void>(SortableId, ServerData&&)>;
  using ClosedFunc = std::function<void(SortableId, bool tell)>;
  using ErrorFunc = std::function<void(SortableId, Error)>;
  using FinishFunc = std::function<void(SortableId, FinishReason)>;
  using CreditFunc = std::function<void(SortableId, std::uint64_t increment)>;
  using FrameDataFunc = std::function<void(SortableId, std::uint8_t tag,
                                           std::span<const std::uint8_t> payload)>;

  SortableId Id;
  DataFunc onData;
  ClosedFunc onClosed;
  ErrorFunc onError;
  // Extension: the server's FINISH (onClosed(id, false) when empty) and
  // CREDIT. Never wait.
  FinishFunc onFinish;
  CreditFunc onCredit;
  // Extension: a DATA frame's payload, straight from the read buffer (valid
  // only during the call), instead of onData's copy. Never waits.
  FrameDataFunc onFrameData;

  // Sends the "est" of this connection under a 60 s deadline and waits for
  // nothing. `firstSendData`, when given (even empty), travels in the
  // message. A failed write is logged as "json error:" and returned.
  asio::awaitable<Error> Establish(WebSocketClient& wsc,
                                   const std::optional<std::string>& firstSendData,
                                   std::int64_t proxyType, const std::string& addr) const;
};

// The client's one WebSocket connection and its proxy connections. Used
// from the connection's executor only; proxyMu is there for readers on
// other tasks and is never held across a suspension.
class WebSocketClient : public ConcurrentWebSocket,
                        public std::enable_shared_from_this<WebSocketClient> {
 public:
  explicit WebSocketClient(std::shared_ptr<burrow::WsConn> conn);

  // Registers a connection under a fresh id. A callback may be left empty
  // and filled in before the caller's "est" tells the server the id.
  std::shared_ptr<ProxyClient> NewProxy(ProxyClient::DataFunc onData,
                                        ProxyClient::ClosedFunc onClosed,
                                        ProxyClient::ErrorFunc onError);
  std::shared_ptr<ProxyClient> GetProxyById(const SortableId& id) const;
  // An absent id is not an error.
  void RemoveProxy(const SortableId& id);
  std::size_t ConnSize() const;

  // Writes one "finish" for `id` under a 60 s deadline; removes nothing.
  asio::awaitable<Error> TellClose(const SortableId& id);

  // Extension: writes one control frame (FINISH, OPEN) under the same
  // deadline.
  asio::awaitable<Error> TellFrame(std::string_view frame);
  // Extension: the FINISH of `id` with `reason`, as TellFrame.
  asio::awaitable<Error> TellFinish(const SortableId& id, FinishReason reason);
  // Extension: sends a CREDIT for `id` from a task of its own, so that a
  // caller on the read loop never waits for a write.
  void GrantCredit(const SortableId& id, std::uint32_t increment);

  // The read loop: delivers "data" and "finish" (with the extension, also
  // the binary frames) to their connections and drops everything it cannot
  // place. Returns the read error that ended
  // it, or StoppedError once Close was seen between two messages. Before
  // it returns, every connection still registered gets TunnelLostError.
  asio::awaitable<Error> ListenIncomeMsg(std::size_t readLimit);

  // Closes the connection with 1000 and stops the read loop.
  asio::awaitable<Error> Close();

  // With the extension: answer SOCKS5 and CONNECT before the server's
  // dial. Set before the first stream, like the extension version.
  bool EarlyOpen() const { return earlyOpen_; }
  void SetEarlyOpen(bool on) { earlyOpen_ = on; }

 private:
  asio::awaitable<Error> readLoop(std::size_t readLimit);
  void tellLost();
  asio::awaitable<void> dispatch(const SortableId& id, const WebSocketMessageView& msg,
                                 ProxyClient& proxy);
  asio::awaitable<void> dispatchFrame(std::string_view message);

  mutable std::shared_mutex proxyMu_;
  std::unordered_map<SortableId, std::shared_ptr<ProxyClient>, SortableIdHash> proxies_;
  // The read loop's context; set when the loop starts.
  std::optional<Context> cancel_;
  bool earlyOpen_ = true;

  // Reused by every message of the read loop.
  MessageDecoder decoder_;
  ServerData data_;
};

// Dials `addr` (ws or wss) under `ctx` with the request header `header`,
// through the proxy and with the TLS settings of `hc`. The dial's error is
// returned unchanged.
asio::awaitable<std::pair<std::shared_ptr<WebSocketClient>, Error>> NewWebSocketClient(
    Context ctx, std::string addr, DialClient hc, DialHeader header);

}  // namespace burrow::tunnel
