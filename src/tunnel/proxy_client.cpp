#include "tunnel/proxy_client.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"
#include "base/logger.hpp"
#include "tunnel/ext_relay.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/relay_pump.hpp"
#include "tunnel/stream_sink.hpp"

namespace burrow::tunnel {

RelayConn::RelayConn(asio::ip::tcp::socket s)
    : socket(std::move(s)), done(socket.get_executor()), opened(socket.get_executor()) {}

void RelayConn::Close() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void RelayConn::Reset() {
  boost::system::error_code ignored;
  if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

bool RelayConn::TryWrite(std::string_view bytes) {
  if (bytes.empty() || !socket.is_open()) return false;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = socket.write_some(asio::buffer(bytes.substr(at)), ec);
    if (ec) return false;
    at += n;
  }
  return true;
}

void RelayConn::TunnelLost(std::string_view failureReply) {
  lost = true;
  // Data has flowed: a clean end would pass a cut transfer off as whole.
  // Before that, the program learns that its connection was never made.
  if (opened.IsSet() || !TryWrite(failureReply)) {
    Reset();
    return;
  }
  Close();
}

namespace {

// Server bytes go to the local program through the connection's sink; the
// read loop waits only for a program that has left more than
// kLegacyQueueBytes unread, which is the plain tunnel's back-pressure.
asio::awaitable<void> queueToLocal(std::shared_ptr<RelayConn> conn,
                                   std::shared_ptr<StreamSink> sink, ServerData& data) {
  if (!conn->opened.IsSet()) conn->opened.Set();
  sink->Push(AsBytes(data.Data));
  if (sink->Queued() > kLegacyQueueBytes) co_await sink->WaitBelow(kLegacyQueueBytes);
  if (sink->Failure()) conn->done.TrySend({true, sink->Failure()});
}

// Local socket to tunnel, until the local end of stream, an error or the
// pump's stop. Holds the connection, whose socket the pump reads.
asio::awaitable<void> copyToTunnel(std::shared_ptr<RelayConn> conn,
                                   std::shared_ptr<RelayPump> pump, std::string heldBack) {
  Error err = co_await pump->RunOnceOpened(conn->opened, std::move(heldBack));
  // A lost tunnel cut the read short; the relay says why.
  if (err && !conn->lost) log::Error("write error: " + err.Text());
  conn->done.TrySend({true, {}});
}

asio::awaitable<Error> relayPlain(std::shared_ptr<WebSocketClient> wsc,
                                  std::shared_ptr<RelayConn> conn,
                                  std::optional<std::string> firstSendData, std::int64_t proxyType,
                                  std::string addr, std::string heldBack,
                                  std::string failureReply) {
  const auto ex = conn->socket.get_executor();
  auto sink = std::make_shared<StreamSink>(ex, std::make_shared<SocketPort>(conn->socket),
                                           std::weak_ptr<void>(conn), StreamSink::OnWritten{});

  // Registered before the "est" goes out: the server's first data may
  // follow it at once.
  auto proxy = wsc->NewProxy(
      [conn, sink](SortableId, ServerData&& data) { return queueToLocal(conn, sink, data); },
      [conn](SortableId, bool tell) { conn->done.TrySend({tell, {}}); },
      [conn, failureReply](SortableId, Error err) {
        if (!err) return;
        if (err.Is(TunnelLostError)) {
          // At once, on the read loop: a client that ends with its tunnel
          // may not run this relay again.
          conn->TunnelLost(failureReply);
          conn->done.TrySend({false, std::move(err)});
          return;
        }
        conn->done.TrySend({true, std::move(err)});
      });
  const SortableId id = proxy->Id;

  if (Error err = co_await proxy->Establish(*wsc, firstSendData, proxyType, addr)) {
    wsc->RemoveProxy(id);
    conn->TryWrite(failureReply);
    // The server ignores a "finish" for an id it never saw.
    if (Error closeErr = co_await wsc->TellClose(id)) log::Error("close error" + closeErr.Text());
    co_return err;
  }

  auto pump = std::make_shared<RelayPump>(wsc, id, conn->socket, Context::WithCancel(ex));
  asio::co_spawn(ex, copyToTunnel(conn, pump, std::move(heldBack)), asio::detached);

  Done first = co_await conn->done.Receive();

  const bool serverEnded = !first.tell && !first.err;
  if (serverEnded) {
    // Every byte the server sent reaches the program before the close. The
    // id stays registered meanwhile: a tunnel lost during the drain resets
    // the program rather than leave it waiting.
    [[maybe_unused]] Error drained = co_await sink->Drain();
  }
  // From here on the read loop drops whatever comes for this id.
  wsc->RemoveProxy(id);
  sink->Stop();
  // The server's "finish" before its first data: the target was not
  // opened.
  if (serverEnded && !conn->opened.IsSet()) conn->TryWrite(failureReply);
  Error result = std::move(first.err);
  if (first.tell) {
    if (Error closeErr = co_await wsc->TellClose(id)) result = std::move(closeErr);
  }
  // No "data" for this id leaves after this.
  co_await pump->Stop();
  co_return result;
}

}  // namespace

asio::awaitable<Error> transData(std::shared_ptr<WebSocketClient> wsc,
                                 std::shared_ptr<RelayConn> conn,
                                 std::optional<std::string> firstSendData,
                                 std::int64_t proxyType, std::string addr, std::string heldBack,
                                 std::string failureReply) {
  // Not a coroutine: the relay's own frame is all a stream keeps.
  if (wsc->UsesExt()) {
    std::string first = firstSendData.value_or(std::string{}) + heldBack;
    return RelayExtStream(std::move(wsc), std::move(conn), std::move(first), proxyType,
                          std::move(addr), std::move(failureReply));
  }
  return relayPlain(std::move(wsc), std::move(conn), std::move(firstSendData), proxyType,
                    std::move(addr), std::move(heldBack), std::move(failureReply));
}

}  // namespace burrow::tunnel
