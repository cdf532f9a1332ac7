#include "tunnel/proxy_client.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"
#include "base/logger.hpp"
#include "tunnel/relay_pump.hpp"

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

// Server bytes go to the local socket straight from the read loop's buffer;
// the read loop waits for the write, which is the tunnel's back-pressure.
asio::awaitable<void> writeToLocal(std::shared_ptr<RelayConn> conn, ServerData& data) {
  auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(data.Data), kTuple);
  if (ec) {
    conn->done.TrySend({true, Error::FromCode(ec)});
    co_return;
  }
  if (!conn->opened.IsSet()) conn->opened.Set();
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

}  // namespace

asio::awaitable<Error> transData(std::shared_ptr<WebSocketClient> wsc,
                                 std::shared_ptr<RelayConn> conn,
                                 std::optional<std::string> firstSendData,
                                 std::int64_t proxyType, std::string addr, std::string heldBack,
                                 std::string failureReply) {
  const auto ex = conn->socket.get_executor();

  // Registered before the "est" goes out: the server's first data may
  // follow it at once.
  auto proxy = wsc->NewProxy(
      [conn](SortableId, ServerData&& data) { return writeToLocal(conn, data); },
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

  // From here on the read loop drops whatever comes for this id.
  wsc->RemoveProxy(id);
  // The server's "finish" before its first data: the target was not
  // opened.
  if (!first.tell && !first.err && !conn->opened.IsSet()) conn->TryWrite(failureReply);
  Error result = std::move(first.err);
  if (first.tell) {
    if (Error closeErr = co_await wsc->TellClose(id)) result = std::move(closeErr);
  }
  // No "data" for this id leaves after this.
  co_await pump->Stop();
  co_return result;
}

}  // namespace burrow::tunnel
