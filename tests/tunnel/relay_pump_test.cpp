// The relay pump against a real WebSocket pair and loopback sockets: what
// reaches the peer, in which messages, and how a stop ends it.

#include "tunnel/relay_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ws_pair.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/data_message.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using datatest::DataMessage;
using datatest::kTunnelReadLimit;
using datatest::ParseData;
using wstest::ConnectPair;
using wstest::ReadText;
using wstest::RunOnLoop;
using wstest::Sleep;
using wstest::TestWsServer;
using tcp = asio::ip::tcp;

// A loopback TCP connection: the test writes `far`, a pump reads `near`.
struct SocketPair {
  tcp::socket near;
  tcp::socket far;
};

asio::awaitable<SocketPair> MakeSocketPair(asio::any_io_executor ex) {
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket far(ex);
  co_await far.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket near = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(near), std::move(far)};
}

asio::awaitable<void> WriteAll(tcp::socket& s, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

// Writes a sentinel message and expects it to be the next one the peer
// reads: nothing else was sent before it.
asio::awaitable<void> ExpectNothingBeforeASentinel(ConcurrentWebSocket& wsc, WsConn& peer) {
  const SortableId sentinel = SortableId::New();
  EXPECT_FALSE(co_await wsc.WriteProxyMessage(Context::Background(peer.get_executor()), sentinel,
                                              TagPayload, AsBytes("sentinel")));
  const DataMessage m = ParseData(co_await ReadText(peer));
  EXPECT_EQ(m.id, sentinel.String()) << "an unexpected message of " << m.bytes.size() << " bytes";
}

std::string Payload(int conn, int seq) {
  const std::size_t size = static_cast<std::size_t>((conn * 7919 + seq * 4111) % 32769);
  std::string s = fmt::format("{}:{}:", conn, seq);
  s.resize(std::max(size, s.size()), static_cast<char>('A' + (conn + seq) % 26));
  return s;
}

// Pumps of one tunnel share its turn scratch: every connection still gets
// exactly its own bytes, in order, in chunks of at most kCopyChunkBytes,
// and neither the wait for sources that start late nor the end of the
// stream sends a message.
TEST(RelayPump, PumpsOfOneTunnelSendEveryByteOfTheirOwn) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kConns = 8;
    constexpr std::size_t kBytes = 200 * 1024 + 17;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    auto wsc = std::make_shared<ConcurrentWebSocket>(p.client);
    std::vector<SocketPair> pairs;
    std::vector<SortableId> ids;
    std::vector<std::string> sent;
    for (int c = 0; c < kConns; ++c) {
      SocketPair pair = co_await MakeSocketPair(ex);
      pairs.push_back(std::move(pair));
      ids.push_back(SortableId::New());
      std::string bytes;
      for (int i = 0; bytes.size() < kBytes; ++i) bytes += Payload(c, i);
      bytes.resize(kBytes);
      sent.push_back(std::move(bytes));
    }

    int failures = 0;
    int pumps_done = 0;
    for (int c = 0; c < kConns; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            const auto i = static_cast<std::size_t>(c);
            RelayPump pump(wsc, ids[i], pairs[i].near, Context::Background(ex));
            if (Error err = co_await pump.Run()) {
              ADD_FAILURE() << "connection " << c << ": " << err.Text();
              ++failures;
            }
            ++pumps_done;
          },
          asio::detached);
    }
    co_await Sleep(5ms);
    for (int c = 0; c < kConns; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            auto& far = pairs[static_cast<std::size_t>(c)].far;
            co_await WriteAll(far, sent[static_cast<std::size_t>(c)]);
            boost::system::error_code ignored;
            far.shutdown(tcp::socket::shutdown_send, ignored);
          },
          asio::detached);
    }

    std::map<std::string, std::string> got;
    std::size_t total = 0;
    while (total < kConns * kBytes) {
      const DataMessage m = ParseData(co_await ReadText(*p.server));
      if (m.bytes.empty() || m.bytes.size() > kCopyChunkBytes) {
        ADD_FAILURE() << "a message of " << m.bytes.size() << " bytes";
        break;
      }
      EXPECT_EQ(m.tag, TagPayload);
      got[m.id] += m.bytes;
      total += m.bytes.size();
    }
    while (pumps_done < kConns) co_await Sleep(1ms);
    for (int c = 0; c < kConns; ++c)
      EXPECT_TRUE(got[ids[static_cast<std::size_t>(c)].String()] == sent[static_cast<std::size_t>(c)])
          << "connection " << c;
    EXPECT_EQ(failures, 0);
    co_await ExpectNothingBeforeASentinel(*wsc, *p.server);
    p.client->Abort();
    p.server->Abort();
  });
}

// A stop while the pump waits for its source ends it at once, and what the
// source sends later is not read.
TEST(RelayPump, StopCutsTheWaitForTheSourceShort) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    auto wsc = std::make_shared<ConcurrentWebSocket>(p.client);
    SocketPair pair = co_await MakeSocketPair(ex);
    RelayPump pump(wsc, SortableId::New(), pair.near, Context::WithCancel(ex));
    std::optional<Error> ran;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { ran = co_await pump.Run(); }, asio::detached);
    co_await Sleep(20ms);
    EXPECT_FALSE(ran);
    co_await pump.Stop();
    co_await pump.Stop();
    for (int i = 0; i < 500 && !ran; ++i) co_await Sleep(1ms);
    if (!ran) {
      ADD_FAILURE() << "the pump did not end";
      co_return;
    }
    EXPECT_TRUE(ran->Is(asio::error::operation_aborted)) << ran->Text();
    co_await WriteAll(pair.far, "late");
    co_await Sleep(20ms);
    co_await ExpectNothingBeforeASentinel(*wsc, *p.server);
    p.client->Abort();
    p.server->Abort();
  });
}

// A stop while the pump's message waits for its turn on a busy connection
// returns only after that message has gone out; nothing of the pump
// follows, and the connection stays open.
TEST(RelayPump, StopWaitsForTheMessageInProgress) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    wstest::ServerOptions so;
    so.send_buffer_bytes = 16 * 1024;
    TestWsServer server(ex, so);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    // The server end writes; the client end does not read for a while.
    p.client->SetReadLimit(kTunnelReadLimit);
    auto wsc = std::make_shared<ConcurrentWebSocket>(p.server);
    const SortableId bulk_id = SortableId::New();
    const std::string bulk(32768, 'b');
    constexpr int kBulk = 200;
    for (int i = 0; i < kBulk; ++i)
      asio::co_spawn(
          ex, wsc->WriteProxyMessage(Context::Background(ex), bulk_id, TagPayload, AsBytes(bulk)),
          asio::detached);

    SocketPair pair = co_await MakeSocketPair(ex);
    const SortableId id = SortableId::New();
    RelayPump pump(wsc, id, pair.near, Context::WithCancel(ex));
    std::vector<std::string> order;
    std::optional<Error> ran;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          ran = co_await pump.Run();
          order.push_back("run");
        },
        asio::detached);
    co_await WriteAll(pair.far, "mine");
    // The pump has seen the bytes and waits for its turn.
    co_await Sleep(20ms);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await pump.Stop();
          order.push_back("stop");
        },
        asio::detached);
    co_await Sleep(100ms);
    EXPECT_TRUE(order.empty()) << "the connection never got busy";

    int mine = 0;
    for (int i = 0; i < kBulk + 1; ++i) {
      const DataMessage m = ParseData(co_await ReadText(*p.client));
      if (m.id == id.String()) {
        ++mine;
        EXPECT_EQ(m.bytes, "mine");
      }
    }
    EXPECT_EQ(mine, 1);
    for (int i = 0; i < 500 && order.size() < 2; ++i) co_await Sleep(1ms);
    EXPECT_EQ(order, (std::vector<std::string>{"run", "stop"}));
    if (!ran) {
      ADD_FAILURE() << "the pump did not end";
      co_return;
    }
    EXPECT_TRUE(ran->Is(asio::error::operation_aborted)) << ran->Text();
    co_await WriteAll(pair.far, "late");
    co_await Sleep(20ms);
    co_await ExpectNothingBeforeASentinel(*wsc, *p.client);
    p.client->Abort();
    p.server->Abort();
  });
}

// The payloads of the binary DATA frames of `id` until `bytes` have come;
// each frame at most `chunk`.
asio::awaitable<std::string> ReadFrames(WsConn& peer, const SortableId& id, std::size_t bytes,
                                        std::size_t chunk) {
  std::string got;
  std::string message;
  WsConn::MessageKind kind{};
  while (got.size() < bytes) {
    if (Error err = co_await peer.Read(Context::Background(peer.get_executor()), message, kind)) {
      ADD_FAILURE() << err.Text();
      break;
    }
    FrameView f;
    EXPECT_EQ(kind, WsConn::MessageKind::Binary);
    if (kind != WsConn::MessageKind::Binary || DecodeFrame(message, f)) {
      ADD_FAILURE() << "not a frame";
      break;
    }
    EXPECT_EQ(f.kind, FrameKind::Data);
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.tag, TagPayload);
    EXPECT_GE(f.payload.size(), 1u);
    EXPECT_LE(f.payload.size(), chunk);
    got.append(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
  }
  co_return got;
}

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xff);
  return s;
}

// On a stream of the extension the pump reads only what its credit allows,
// in frames of at most its chunk: what it has sent never exceeds the credit
// granted, and held-back bytes go first, within it too. A stop cuts the
// wait for credit short.
TEST(RelayPump, AnExtensionStreamSendsFramesWithinItsCredit) {
  struct Case {
    const char* name;
    std::size_t held;
  } cases[] = {{"from the source", 0}, {"held back first", 50000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      constexpr std::uint32_t kCredit = 30000;
      constexpr std::size_t kChunk = 12000;
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      p.server->SetReadLimit(kTunnelReadLimit);
      auto wsc = std::make_shared<ConcurrentWebSocket>(p.client);
      SocketPair pair = co_await MakeSocketPair(ex);
      const SortableId id = SortableId::New();
      SendCredit credit(ex, kCredit);
      Event opened(ex);
      RelayPump pump(wsc, id, pair.near, Context::WithCancel(ex));
      pump.UseExtension(credit, kChunk);
      const std::string held = Pattern(c.held, 1);
      const std::string sent = Pattern(200000, 2);
      const std::string all = held + sent;
      std::optional<Error> ran;
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { ran = co_await pump.RunOnceOpened(opened, held); },
          asio::detached);
      co_await WriteAll(pair.far, sent);
      opened.Set();

      std::size_t at = 0;
      const std::vector<std::size_t> grants = {kCredit, 100000, 1};
      for (std::size_t grant : grants) {
        if (at != 0) credit.Grant(grant);
        const std::string got = co_await ReadFrames(*p.server, id, grant, kChunk);
        EXPECT_TRUE(got == all.substr(at, grant)) << "after " << at << " bytes";
        at += grant;
        co_await Sleep(30ms);
        co_await ExpectNothingBeforeASentinel(*wsc, *p.server);
      }
      EXPECT_EQ(credit.Available(), 0u);
      EXPECT_FALSE(ran);
      co_await pump.Stop();
      for (int i = 0; i < 500 && !ran; ++i) co_await Sleep(1ms);
      if (!ran) {
        ADD_FAILURE() << "the pump did not end";
        co_return;
      }
      // Stopped before its next message began.
      EXPECT_TRUE(ran->Is(ContextCanceled)) << ran->Text();
      p.client->Abort();
      p.server->Abort();
    });
  }
}

// Until the far end has opened, what the source sends is held behind the
// bytes the caller held back, and goes first once it has opened.
struct OpenCase {
  const char* name;
  std::string heldBack;
  std::string before;  // sent by the source before the far end opens
  bool endBefore;      // the source's end of stream comes before it opens
  bool stopBefore;     // the pump is stopped before it opens
  bool endsBefore;     // the pump ends without waiting for the opening
  std::string after;   // sent by the source once the far end opened
  std::vector<std::string> messages;
};

class RelayPumpOpening : public ::testing::TestWithParam<OpenCase> {};

TEST_P(RelayPumpOpening, HoldsWhatComesBeforeTheFarEndOpened) {
  const OpenCase& c = GetParam();
  RunOnLoop([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    auto wsc = std::make_shared<ConcurrentWebSocket>(p.client);
    SocketPair pair = co_await MakeSocketPair(ex);
    const SortableId id = SortableId::New();
    Event opened(ex);
    RelayPump pump(wsc, id, pair.near, Context::WithCancel(ex));
    std::optional<Error> ran;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> { ran = co_await pump.RunOnceOpened(opened, c.heldBack); },
        asio::detached);
    if (!c.before.empty()) co_await WriteAll(pair.far, c.before);
    boost::system::error_code ignored;
    if (c.endBefore) pair.far.shutdown(tcp::socket::shutdown_send, ignored);
    co_await Sleep(30ms);
    if (c.stopBefore) co_await pump.Stop();
    co_await Sleep(10ms);
    EXPECT_EQ(ran.has_value(), c.endsBefore);

    opened.Set();
    if (!c.after.empty()) co_await WriteAll(pair.far, c.after);
    if (!c.endBefore) pair.far.shutdown(tcp::socket::shutdown_send, ignored);
    for (int i = 0; i < 500 && !ran; ++i) co_await Sleep(2ms);
    if (!ran) {
      ADD_FAILURE() << "the pump did not end";
      co_return;
    }
    EXPECT_FALSE(*ran) << ran->Text();
    for (const std::string& want : c.messages) {
      const DataMessage m = ParseData(co_await ReadText(*p.server));
      EXPECT_EQ(m.id, id.String());
      EXPECT_EQ(m.tag, TagPayload);
      EXPECT_EQ(m.bytes.size(), want.size());
      EXPECT_TRUE(m.bytes == want);
    }
    co_await ExpectNothingBeforeASentinel(*wsc, *p.server);
    p.client->Abort();
    p.server->Abort();
  });
}

const std::string kBigHeld(kCopyChunkBytes + 7232, 'h');

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPumpOpening,
    ::testing::Values(
        OpenCase{"HeldAndEarlyBytesGoFirst", "held", "early", false, false, false, "late",
                 {"heldearly", "late"}},
        OpenCase{"AnEndOfStreamEndsAtOnce", "", "", true, false, true, "", {}},
        OpenCase{"HeldBytesBeforeAnEndOfStreamStillGo", "held", "", true, false, false, "",
                 {"held"}},
        OpenCase{"AStopSendsNothing", "held", "early", false, true, true, "", {}},
        OpenCase{"MoreThanAChunkHeldLeavesTheRestInTheSocket", kBigHeld, "early", false, false,
                 false, "", {kBigHeld.substr(0, kCopyChunkBytes), kBigHeld.substr(kCopyChunkBytes),
                             "early"}}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::tunnel
