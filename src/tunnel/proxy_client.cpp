#include "tunnel/proxy_client.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async_mutex.hpp"
#include "base/logger.hpp"

namespace burrow::tunnel {

namespace {

using tcp = asio::ip::tcp;

// Only the first signal is consumed; the room takes the late ones.
constexpr std::size_t kDoneRoom = 2;

// What the relay's task, its copy task and the read loop's callbacks share.
struct relayState {
  relayState(asio::any_io_executor ex, std::shared_ptr<tcp::socket> c)
      : conn(std::move(c)), done(ex, kDoneRoom), gate(ex) {
    gate.expires_at(asio::steady_timer::time_point::max());
  }

  // Never blocks: the sender may be the read loop of the whole tunnel, so a
  // signal that finds the queue full is dropped.
  void signal(Done d) { done.try_send(boost::system::error_code{}, std::move(d)); }

  void openGate() {
    if (gateOpen) return;
    gateOpen = true;
    gate.cancel();
  }

  std::shared_ptr<tcp::socket> conn;
  asio::experimental::channel<void(boost::system::error_code, Done)> done;
  // Held-back bytes wait on it; cancelled by the server's first data that
  // reached the local program, or by the end of the relay.
  asio::steady_timer gate;
  bool gateOpen = false;
  bool ended = false;
};

// Server bytes go to the local socket straight from the read loop's buffer;
// the read loop waits for the write, which is the tunnel's back-pressure.
asio::awaitable<void> writeToLocal(std::shared_ptr<relayState> st, ServerData& data) {
  auto [ec, n] = co_await asio::async_write(*st->conn, asio::buffer(data.Data),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    st->signal({true, Error::FromCode(ec)});
    co_return;
  }
  st->openGate();
}

asio::awaitable<Error> sendHeldBack(webSocketWriter& writer, const std::string& bytes) {
  const auto all = AsBytes(bytes);
  for (std::size_t at = 0; at < all.size(); at += kCopyChunkBytes) {
    const auto chunk = all.subspan(at, std::min(kCopyChunkBytes, all.size() - at));
    auto [n, err] = co_await writer.Write(chunk);
    if (err) co_return err;
  }
  co_return Error{};
}

// Until the server's first data for the connection, the server has not
// opened it and would drop what it gets. Bytes read before then wait in
// `pending` (a chunk or so; beyond that they stay in the socket), while an
// end of stream is still seen at once so that the "finish" is not delayed.
// Returns the read error, if any; `eof` tells that the stream has ended.
asio::awaitable<Error> readUntilGate(relayState& st, std::string& pending, bool& eof,
                                     std::uint8_t* buf) {
  using namespace asio::experimental::awaitable_operators;
  while (!st.gateOpen && !st.ended && pending.size() < kCopyChunkBytes) {
    auto read = st.conn->async_read_some(asio::buffer(buf, kCopyChunkBytes),
                                         asio::as_tuple(asio::use_awaitable));
    auto opened = st.gate.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(read) || std::move(opened);
    auto r = co_await std::move(either);
    if (r.index() == 1) continue;
    const auto [ec, n] = std::get<0>(r);
    pending.append(reinterpret_cast<const char*>(buf), n);
    if (ec) {
      eof = true;
      co_return ec == asio::error::eof ? Error{} : Error::FromCode(ec);
    }
  }
  co_return Error{};
}

// Until the gate opens: what readUntilGate held, sent once it may go.
asio::awaitable<Error> readAndSendHeldBack(relayState& st, webSocketWriter& writer,
                                           std::string pending, bool& eof) {
  Error err;
  {
    const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
    err = co_await readUntilGate(st, pending, eof, buf.get());
  }
  if (pending.empty()) co_return err;
  while (!st.gateOpen) co_await st.gate.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!st.ended) {
    if (Error werr = co_await sendHeldBack(writer, pending)) err = werr;
  }
  co_return err;
}

// Local socket to tunnel: every read becomes one "data" message. Each chunk
// is read in the writer's turn, into the tunnel's buffers, so a connection
// waiting to send holds no chunk of its own. Holds `wsc`, which the writer
// refers to, until the copy ends.
asio::awaitable<void> copyToTunnel(std::shared_ptr<relayState> st,
                                   [[maybe_unused]] std::shared_ptr<WebSocketClient> wsc,
                                   std::shared_ptr<webSocketWriter> writer, std::string heldBack) {
  bool eof = false;
  Error err = co_await readAndSendHeldBack(*st, *writer, std::move(heldBack), eof);
  if (!err && !eof) err = co_await writer->CopyFrom(*st->conn, kCopyChunkBytes, st->ended);
  if (err) log::Error("write error: " + err.Text());
  st->signal({true, {}});
}

}  // namespace

asio::awaitable<Error> transData(std::shared_ptr<WebSocketClient> wsc,
                                 std::shared_ptr<tcp::socket> conn,
                                 std::optional<std::string> firstSendData,
                                 std::int64_t proxyType, std::string addr, std::string heldBack) {
  const auto ex = conn->get_executor();
  auto st = std::make_shared<relayState>(ex, conn);

  // Registered before the "est" goes out: the server's first data may
  // follow it at once.
  auto proxy = wsc->NewProxy(
      [st](SortableId, ServerData&& data) { return writeToLocal(st, data); },
      [st](SortableId, bool tell) { st->signal({tell, {}}); },
      [st](SortableId, Error err) {
        if (err) st->signal({true, std::move(err)});
      });
  const SortableId id = proxy->Id;

  if (Error err = co_await proxy->Establish(*wsc, firstSendData, proxyType, addr)) {
    wsc->RemoveProxy(id);
    // The server ignores a "finish" for an id it never saw.
    if (Error closeErr = co_await wsc->TellClose(id)) log::Error("close error" + closeErr.Text());
    co_return err;
  }

  const Context ctx = Context::WithCancel(ex);
  auto writer = std::make_shared<webSocketWriter>(*wsc, id, ctx, std::make_shared<AsyncMutex>());
  asio::co_spawn(ex, copyToTunnel(st, wsc, writer, std::move(heldBack)), asio::detached);

  auto [ec, first] = co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) first = {true, Error::FromCode(ec)};

  // From here on the read loop drops whatever comes for this id.
  wsc->RemoveProxy(id);
  Error result = std::move(first.err);
  if (first.tell) {
    if (Error closeErr = co_await wsc->TellClose(id)) result = std::move(closeErr);
  }
  // No "data" for this id leaves after this.
  co_await writer->CloseWsWriter();
  st->ended = true;
  st->openGate();
  co_return result;
}

}  // namespace burrow::tunnel
