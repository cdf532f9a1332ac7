/*
 * Checks what a peer reads when a ConcurrentWebSocket writes to it over a loopback WebSocket pair.
 * A test connects the pair, sends through a webSocketWriter, straight through WriteProxyMessage or
 * both, and then reads the raw text at the server's end. The bodies are coroutines on the loop
 * that RunOnLoop provides, so a body that spawns others has to wait for them before its locals go
 * away. Absence is shown with a sentinel message rather than by waiting for a timeout.
 */
#include "tunnel/concurrent_websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/ws_pair.hpp"
#include "tunnel/data_message.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using wstest::ConnectPair;
using wstest::ReadText;
using wstest::RunOnLoop;
using wstest::Sleep;
using wstest::TestWsServer;
using datatest::DataMessage;
using datatest::kTunnelReadLimit;
using datatest::ParseData;

// The size runs from 0 to 32768, but the "conn:seq:" prefix is never cut. Payload(0, 0) asks for 0
// bytes and stays "0:0:", while Payload(4, 1) gives 35787 % 32769 = 3018 bytes filled with 'F'.
// The reader calls it again with the same numbers to get the expected bytes.
std::string Payload(int conn, int seq) {
  const std::size_t size = static_cast<std::size_t>((conn * 7919 + seq * 4111) % 32769);
  std::string s = fmt::format("{}:{}:", conn, seq);
  s.resize(std::max(size, s.size()), static_cast<char>('A' + (conn + seq) % 26));
  return s;
}

// Writers of many connections write at once, through writers and straight
// through WriteProxyMessage: every message arrives whole with its own id, in
// each writer's order.
TEST(ConcurrentWebSocket, ConcurrentDataMessagesArriveWholeWithTheirIds) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kConns = 12;
    constexpr int kMessages = 30;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.client);
    std::vector<SortableId> ids;
    std::map<std::string, int> conn_of;
    for (int c = 0; c < kConns; ++c) {
      ids.push_back(SortableId::New());
      conn_of[ids.back().String()] = c;
    }
    // Plain ints are enough only as long as a single thread runs the executor the writers are
    // spawned on.
    int failures = 0;
    int writers_done = 0;
    for (int c = 0; c < kConns; ++c) {
      // The closure takes c by value because the loop moves on before the writer is done. The rest
      // it reaches by reference in this body's frame, hence the wait for writers_done at the end.
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            const auto ctx = c % 2 ? Context::WithCancel(ex) : Context::Background(ex);
            webSocketWriter w(wsc, ids[static_cast<std::size_t>(c)], ctx);
            for (int i = 0; i < kMessages; ++i) {
              const std::string bytes = Payload(c, i);
              // Connections 1, 5 and 9 bypass the writer and use another tag, so both paths
              // compete for the same socket. Since their contexts are cancellable, as are those of
              // 3, 7 and 11, each kind of path is also tried with such a context.
              if (c % 4 == 1) {
                if (Error err = co_await wsc.WriteProxyMessage(ctx, w.Id, TagBodyEnd, AsBytes(bytes));
                    err)
                  ++failures;
                continue;
              }
              auto [n, err] = co_await w.Write(AsBytes(bytes));
              // The count returned is of payload bytes, not of the longer base64 text.
              if (err || n != bytes.size()) ++failures;
            }
            ++writers_done;
          },
          asio::detached);
    }
    // Holds the sequence number expected next from each connection, starting at 0. Messages of
    // different connections may interleave freely; a swap, loss or repeat within one connection
    // makes the payload comparison fail.
    std::map<int, int> next;
    for (int n = 0; n < kConns * kMessages; ++n) {
      const DataMessage m = ParseData(co_await ReadText(*p.server));
      auto it = conn_of.find(m.id);
      if (it == conn_of.end()) {
        ADD_FAILURE() << "unknown id " << m.id;
        break;
      }
      const int c = it->second;
      EXPECT_EQ(m.tag, c % 4 == 1 ? TagBodyEnd : TagPayload);
      EXPECT_EQ(m.bytes, Payload(c, next[c]++)) << "connection " << c;
    }
    // The ends are aborted before the wait because the loop above may have stopped early on an
    // unknown id, with writers still sending to a peer that no longer reads.
    p.client->Abort();
    p.server->Abort();
    while (writers_done < kConns) co_await Sleep(1ms);
    EXPECT_EQ(failures, 0);
  });
}

TEST(webSocketWriter, EachWriteIsExactlyOneMessage) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.client);
    const SortableId id = SortableId::New();
    webSocketWriter w(wsc, id, Context::Background(ex));
    std::string chunk(32768, '\0');
    // The pattern repeats every 251 bytes, which is not a multiple of base64's groups of three, so
    // a lost or shifted piece shows up in the comparison.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);

    // The largest chunk the relays copy still fits the peer's default limit.
    auto [n, err] = co_await w.Write(AsBytes(chunk));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, chunk.size());
    // An empty write is not skipped: it reports zero bytes and still produces a message, whose
    // exact text is compared below.
    auto [zero, zero_err] = co_await w.Write({});
    EXPECT_FALSE(zero_err) << zero_err.Text();
    EXPECT_EQ(zero, 0u);
    EXPECT_FALSE(
        co_await wsc.WriteProxyMessage(Context::Background(ex), id, TagRequestAccepted, {}));

    const DataMessage big = ParseData(co_await ReadText(*p.server));
    EXPECT_EQ(big.id, id.String());
    EXPECT_EQ(big.tag, TagPayload);
    EXPECT_EQ(big.bytes, chunk);
    EXPECT_EQ(co_await ReadText(*p.server),
              "{\"id\":\"" + id.String() +
                  "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"\"}}\n");
    EXPECT_EQ(ParseData(co_await ReadText(*p.server)).tag, TagRequestAccepted);
    p.client->Abort();
    p.server->Abort();
  });
}

TEST(webSocketWriter, WriteAfterTheContextEndedSendsNothing) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    ConcurrentWebSocket wsc(p.client);
    const Context ctx = Context::WithCancel(ex);
    webSocketWriter w(wsc, SortableId::New(), ctx);
    // Cancelled before the write starts, so the writer has to notice the ended context by itself
    // and not through an interrupted send.
    ctx.Cancel();
    auto [n, err] = co_await w.Write(AsBytes("late"));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err, ContextCanceled) << err.Text();
    // The connection is untouched: the next message is the sentinel.
    const SortableId sentinel = SortableId::New();
    EXPECT_FALSE(co_await wsc.WriteProxyMessage(Context::Background(ex), sentinel, TagPayload,
                                                AsBytes("after")));
    // Had "late" gone out, it would be read here first, under the other id.
    const DataMessage m = ParseData(co_await ReadText(*p.server));
    EXPECT_EQ(m.id, sentinel.String());
    EXPECT_EQ(m.bytes, "after");
    p.client->Abort();
    p.server->Abort();
  });
}

TEST(ConcurrentWebSocket, WSCloseIsANormalClosure) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    ConcurrentWebSocket wsc(p.client);
    // Both run at once because a WebSocket close is a handshake: the peer has to be reading to
    // receive the close frame and answer it.
    auto [closed, read_err] = co_await (wsc.WSClose() && wstest::ReadUntilError(*p.server));
    EXPECT_FALSE(closed) << closed.Text();
    EXPECT_EQ(p.server->PeerClose().code, WsConn::kNormalClosure);
    EXPECT_EQ(p.server->PeerClose().reason, "");
    // A write on a closed connection fails at once.
    EXPECT_EQ(
        co_await wsc.WriteProxyMessage(Context::Background(ex), SortableId::New(), TagPayload, {}),
        WsConnClosed);
  });
}

}  // namespace
}  // namespace burrow::tunnel
