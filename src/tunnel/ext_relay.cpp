#include "tunnel/ext_relay.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/logger.hpp"
#include "tunnel/connect_codec.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/proxy_client.hpp"
#include "tunnel/proxy_replies.hpp"
#include "tunnel/relay_pump.hpp"
#include "tunnel/socks5_codec.hpp"
#include "tunnel/stream_sink.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the stream's callbacks, its pump and its relay share. On the
// tunnel's executor.
struct extStream {
  extStream(std::shared_ptr<WebSocketClient> w, std::shared_ptr<RelayConn> c)
      : wsc(std::move(w)),
        conn(std::move(c)),
        credit(conn->socket.get_executor()),
        window(wsc->windowBudget(), wsc->rtt()) {}

  // Server bytes on their way to the local program; never waits.
  void receive(std::span<const std::uint8_t> bytes) {
    if (broken) return;
    if (!window.Received(bytes.size())) {
      broken = true;
      sink->Stop();
      conn->done.TrySend({true, {}, FinishReason::FlowViolation});
      return;
    }
    // The server's first data: the target is open, the program answered.
    answered = true;
    if (!conn->opened.IsSet()) conn->opened.Set();
    sink->Push(bytes);
    if (sink->Failure()) conn->done.TrySend({true, sink->Failure()});
  }

  void written(std::size_t n) {
    if (const std::optional<std::uint32_t> grant = window.Consumed(n))
      wsc->GrantCredit(id, *grant);
  }

  // Declared first: `window` refers into the tunnel.
  std::shared_ptr<WebSocketClient> wsc;
  std::shared_ptr<RelayConn> conn;
  SortableId id;
  // Local program to server.
  SendCredit credit;
  // Server to local program.
  RecvWindow window;
  std::shared_ptr<StreamSink> sink;
  // The program has its answer: the early one, or the server's data.
  bool answered = false;
  // The server sent beyond its credit.
  bool broken = false;
};

asio::awaitable<void> onData(std::shared_ptr<extStream> st, ServerData& data) {
  st->receive(AsBytes(data.Data));
  co_return;
}

// Local socket to tunnel. Holds the stream, whose credit the pump spends.
asio::awaitable<void> pumpToTunnel(std::shared_ptr<extStream> st, std::shared_ptr<RelayPump> pump,
                                   std::string rest) {
  Error err = co_await pump->RunOnceOpened(st->conn->opened, std::move(rest));
  FinishReason reason = FinishReason::Ended;
  if (err.Is(asio::error::connection_reset)) {
    reason = FinishReason::Reset;
  } else if (err && !st->conn->lost && !err.Is(ContextCanceled) &&
             !err.Is(asio::error::operation_aborted)) {
    // Not the relay's own stop.
    log::Error("write error: " + err.Text());
  }
  st->conn->done.TrySend({true, {}, reason});
}

bool opensEarly(const WebSocketClient& wsc, std::int64_t proxyType) {
  return wsc.EarlyOpen() && (proxyType == ProxyTypeSocks5 || proxyType == ProxyTypeHttps);
}

// The server's FINISH: what the local program sees of it.
asio::awaitable<void> endFromServer(extStream& st, std::int64_t proxyType, std::string_view addr,
                                    FinishReason reason, const std::string& failureReply) {
  RelayConn& conn = *st.conn;
  switch (reason) {
    case FinishReason::Ended:
      // Every byte the server sent reaches the program before the close.
      // A program that went away meanwhile ends the drain with its error.
      if (Error err = co_await st.sink->Drain()) break;
      if (!st.answered) conn.TryWrite(failureReply);
      break;
    case FinishReason::Reset:
      conn.Reset();
      break;
    default:
      // Answered already: only a reset tells the program that it failed.
      if (st.answered || !conn.TryWrite(FailureReplyFor(proxyType, addr, reason))) conn.Reset();
      break;
  }
}

}  // namespace

std::string FailureReplyFor(std::int64_t proxyType, std::string_view address, FinishReason reason) {
  if (proxyType == ProxyTypeHttps) return ConnectFailureResponse(address, ConnectStatusFor(reason));
  return std::string(asText(socks5::Reply(Socks5ReplyFor(reason))));
}

asio::awaitable<Error> RelayExtStream(std::shared_ptr<WebSocketClient> wsc,
                                      std::shared_ptr<RelayConn> conn, std::string first,
                                      std::int64_t proxyType, std::string addr,
                                      std::string failureReply) {
  const auto ex = conn->socket.get_executor();
  auto st = std::make_shared<extStream>(wsc, conn);
  StreamSink::OnWritten written = [weak = std::weak_ptr<extStream>(st)](std::size_t n) {
    if (auto s = weak.lock()) s->written(n);
  };
  st->sink = std::make_shared<StreamSink>(ex, std::make_shared<SocketPort>(conn->socket),
                                          std::weak_ptr<void>(conn), std::move(written));

  // Registered before the OPEN goes out: the server's answer may follow it
  // at once. DATA frames come through onFrameData, onData is the JSON form.
  auto proxy = wsc->NewProxy(
      [st](SortableId, ServerData&& data) { return onData(st, data); },
      [conn](SortableId, bool) { conn->done.TrySend({false, {}, FinishReason::Ended}); },
      [conn, failureReply](SortableId, Error err) {
        if (!err) return;
        if (err.Is(TunnelLostError)) {
          conn->TunnelLost(failureReply);
          conn->done.TrySend({false, std::move(err)});
          return;
        }
        conn->done.TrySend({true, std::move(err)});
      });
  proxy->onFinish = [conn](SortableId, FinishReason reason) {
    conn->done.TrySend({false, {}, reason});
  };
  proxy->onCredit = [st](SortableId, std::uint64_t increment) { st->credit.Grant(increment); };
  proxy->onFrameData = [st](SortableId, std::uint8_t, std::span<const std::uint8_t> payload) {
    st->receive(payload);
  };
  const SortableId id = proxy->Id;
  st->id = id;

  const bool early = opensEarly(*wsc, proxyType);
  if (early) {
    if (!conn->TryWrite(asText(SuccessReplyFor(proxyType)))) {
      wsc->RemoveProxy(id);
      co_return Error::New("the local program did not take its answer");
    }
    st->answered = true;
    conn->opened.Set();
  }

  // The first bytes count against the initial credit like any DATA.
  const std::size_t inOpen =
      static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), st->credit.Available()));
  std::string rest = first.substr(inOpen);
  first.resize(inOpen);
  st->credit.Spend(inOpen);
  {
    std::string frame;
    EncodeOpenFrame(frame, id, static_cast<std::uint8_t>(proxyType), early, addr,
                    first.empty() ? nullptr : &first);
    if (Error err = co_await wsc->TellFrame(frame)) {
      log::Error("json error:" + err.Text());
      wsc->RemoveProxy(id);
      if (early) {
        conn->Reset();
      } else {
        conn->TryWrite(failureReply);
      }
      co_return err;
    }
  }

  auto pump = std::make_shared<RelayPump>(wsc, id, conn->socket, Context::WithCancel(ex));
  pump->UseExtension(st->credit);
  asio::co_spawn(ex, pumpToTunnel(st, pump, std::move(rest)), asio::detached);

  Done end = co_await conn->done.Receive();

  Error result = std::move(end.err);
  if (end.tell) {
    // From here on the read loop drops whatever comes for this id.
    wsc->RemoveProxy(id);
    st->sink->Stop();
    if (end.reason == FinishReason::FlowViolation) conn->Reset();
    if (Error closeErr = co_await wsc->TellFinish(id, end.reason)) result = std::move(closeErr);
  } else if (result) {
    // The tunnel is gone; TunnelLost has answered the program.
    wsc->RemoveProxy(id);
    st->sink->Stop();
  } else {
    // No DATA of this side follows the server's FINISH.
    co_await pump->Stop();
    // Still registered while the sink drains: a tunnel lost meanwhile
    // resets the program rather than leave it waiting.
    co_await endFromServer(*st, proxyType, addr, end.reason, failureReply);
    wsc->RemoveProxy(id);
    st->sink->Stop();
  }
  // No DATA for this id leaves after this.
  co_await pump->Stop();
  st->credit.Close();
  co_return result;
}

}  // namespace burrow::tunnel
