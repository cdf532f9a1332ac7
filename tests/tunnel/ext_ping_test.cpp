/*
 * Runs pingers and readers over real WebSocket pairs and checks how a PING becomes a round-trip
 * sample. RunPinger sends a token, the far reader passes it to AnswerPing, and the PONG brings it
 * back to OnPong, which updates the estimate of the pinging end. The readers record what they saw
 * in a Seen, which the tests poll with Eventually. Spawned coroutines hold references to these
 * records and flags, so the tests wait for pingers to return and call Shut for the readers before
 * their locals go away.
 */
#include "tunnel/ext_ping.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "base/ws_pair.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/test_support.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using wstest::ConnectPair;
using wstest::RunOnLoop;
using wstest::Sleep;
using wstest::TestWsServer;

// Shared pointers, because readers and pingers hold copies of their own while they run.
struct Ends {
  std::shared_ptr<ConcurrentWebSocket> client;
  std::shared_ptr<ConcurrentWebSocket> server;
};

asio::awaitable<Ends> Connect(TestWsServer& server) {
  wstest::WsPair pair = co_await ConnectPair(server);
  // An ASSERT would not compile here: it uses a plain return, which a coroutine does not allow.
  EXPECT_TRUE(wstest::Connected(pair));
  co_return Ends{std::make_shared<ConcurrentWebSocket>(pair.client),
                 std::make_shared<ConcurrentWebSocket>(pair.server)};
}

// What one end's reader saw.
struct Seen {
  int pings = 0;
  std::vector<std::uint64_t> pongs;
  // Counts messages that are not binary, fail to decode or are neither PING nor PONG.
  int other = 0;
  bool ended = false;
};

// A read loop as the tunnel's: answers PINGs and takes PONGs, until the
// connection fails.
asio::awaitable<void> ReadFrames(std::shared_ptr<ConcurrentWebSocket> wsc, Seen& seen) {
  std::string message;
  WsConn::MessageKind kind{};
  for (;;) {
    // The context has no deadline, so the loop runs until the connection fails; Shut forces that
    // with Abort.
    Error err = co_await wsc->WsConn->Read(Context::Background(wsc->WsConn->get_executor()), message, kind);
    if (err) break;
    FrameView f;
    // DecodeFrame tests true on failure. A message that is not binary is counted without being
    // decoded.
    if (kind != WsConn::MessageKind::Binary || DecodeFrame(message, f)) {
      ++seen.other;
    } else if (f.kind == FrameKind::Ping) {
      ++seen.pings;
      // Not awaited, so a PONG held up by a slow write does not keep this loop from reading.
      AnswerPing(wsc, f.value);
    } else if (f.kind == FrameKind::Pong) {
      seen.pongs.push_back(f.value);
      OnPong(*wsc, f.value);
    } else {
      ++seen.other;
    }
  }
  // The last access to the record; once it is set, the owner may let the record go.
  seen.ended = true;
}

void StartReader(const std::shared_ptr<ConcurrentWebSocket>& wsc, Seen& seen) {
  asio::co_spawn(wsc->WsConn->get_executor(), ReadFrames(wsc, seen), asio::detached);
}

// Runs a pinger on `wsc` and tells when it has returned.
void StartPinger(const std::shared_ptr<ConcurrentWebSocket>& wsc, const Context& ctx,
                 std::chrono::steady_clock::duration interval, bool& done) {
  // The lambda captures nothing and is called at once, since the closure is gone before the
  // coroutine ends. The socket, context and interval live on as by-value parameters in the
  // coroutine's frame, but `done` is a reference and must outlive the pinger.
  asio::co_spawn(
      wsc->WsConn->get_executor(),
      [](std::shared_ptr<ConcurrentWebSocket> w, Context c, std::chrono::steady_clock::duration i,
         bool& d) -> asio::awaitable<void> {
        co_await RunPinger(std::move(w), std::move(c), i);
        d = true;
      }(wsc, ctx, interval, done),
      asio::detached);
}

// Aborting both ends makes both pending reads fail. The wait then keeps the caller's Seen records
// alive until neither reader can touch them.
asio::awaitable<void> Shut(Ends& ends, Seen& client, Seen& server) {
  ends.client->WsConn->Abort();
  ends.server->WsConn->Abort();
  EXPECT_TRUE(co_await Eventually([&] { return client.ended && server.ended; }));
}

TEST(ExtPing, AnsweredPingsBecomeTheRoundTrip) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Ends ends = co_await Connect(server);
    Seen client, far;
    StartReader(ends.client, client);
    StartReader(ends.server, far);
    const Context ctx = Context::WithCancel(ex);
    bool pingerDone = false;
    StartPinger(ends.client, ctx, 10ms, pingerDone);

    EXPECT_TRUE(co_await Eventually([&] { return client.pongs.size() >= 3; }));
    // The reader records a PONG and calls OnPong without suspending in between, so the samples are
    // in place once the count is seen.
    EXPECT_TRUE(ends.client->rtt().HasSample());
    EXPECT_GT(ends.client->rtt().Smoothed(), 0ns);
    EXPECT_LT(ends.client->rtt().Smoothed(), 5s);
    // Every PONG carries a token the pinger sent, newer each time.
    for (std::size_t i = 1; i < client.pongs.size(); ++i) EXPECT_GT(client.pongs[i], client.pongs[i - 1]);
    // Only the pinging end measures; nothing but PINGs and PONGs went.
    EXPECT_FALSE(ends.server->rtt().HasSample());
    EXPECT_EQ(client.other + far.other, 0);
    EXPECT_TRUE(far.pongs.empty());

    // The pinger writes to pingerDone when it returns, so the test waits for that before leaving
    // the scope.
    ctx.Cancel();
    EXPECT_TRUE(co_await Eventually([&] { return pingerDone; }));
    co_await Shut(ends, client, far);
  });
}

TEST(ExtPing, TheFirstPingGoesAtOnceAndTheEndOfTheContextStopsThePinger) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Ends ends = co_await Connect(server);
    Seen client, far;
    StartReader(ends.client, client);
    StartReader(ends.server, far);
    const Context ctx = Context::WithCancel(ex);
    bool pingerDone = false;
    // Here the lambda may capture by reference: co_spawn receives the function itself and keeps it
    // while the coroutine runs. No interval is passed, so the pinger uses its default.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await RunPinger(ends.client, ctx);
          pingerDone = true;
        },
        asio::detached);
    // A pinger that slept before its first PING would miss this limit of half an interval.
    EXPECT_TRUE(co_await Eventually([&] { return far.pings == 1; }, kPingInterval / 2));
    co_await Sleep(50ms);
    EXPECT_EQ(far.pings, 1);
    // The wait for the next PING ends with the context, not at its time.
    ctx.Cancel();
    EXPECT_TRUE(co_await Eventually([&] { return pingerDone; }, kPingInterval / 2));
    EXPECT_EQ(far.pings, 1);
    co_await Shut(ends, client, far);
  });
}

TEST(ExtPing, AFailedWriteStopsThePinger) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Ends ends = co_await Connect(server);
    Seen client, far;
    StartReader(ends.client, client);
    StartReader(ends.server, far);
    bool pingerDone = false;
    // This context is not cancelled, so only the failed write can make the pinger return.
    StartPinger(ends.client, Context::Background(ex), 10ms, pingerDone);
    EXPECT_TRUE(co_await Eventually([&] { return far.pings >= 1; }));
    ends.client->WsConn->Abort();
    EXPECT_TRUE(co_await Eventually([&] { return pingerDone; }));
    co_await Shut(ends, client, far);
  });
}

// While the PONG waits behind a long write, newer PINGs only move its
// token: one PONG goes, with the latest token.
TEST(ExtPing, PingsAnsweredDuringALongWriteShareOnePong) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    wstest::ServerOptions opts;
    // Keeps the server's send buffer small, so that the long write stalls early.
    opts.send_buffer_bytes = 64 * 1024;
    TestWsServer server(ex, opts);
    Ends ends = co_await Connect(server);
    // More than the kernel buffers of both ends take while the client
    // does not read.
    const std::string big(32 * 1024 * 1024, 'x');
    // Leaves room for the whole message; beyond the read limit the read would fail instead of
    // returning it.
    ends.client->WsConn->SetReadLimit(2 * big.size());
    bool bigWritten = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await ends.server->WriteFrame(Context::Background(ex), big));
          bigWritten = true;
        },
        asio::detached);
    // Gives the write time to start and fill the buffers. If it had finished by now, the PONGs
    // would have nothing to wait behind and the test would prove nothing.
    co_await Sleep(50ms);
    EXPECT_FALSE(bigWritten) << "the long write did not wait for the reader";
    AnswerPing(ends.server, 1);
    AnswerPing(ends.server, 2);
    AnswerPing(ends.server, 3);

    std::string message;
    WsConn::MessageKind kind{};
    // Reading drains the long message, which lets its write finish and the waiting PONG go out
    // next.
    EXPECT_FALSE(co_await ends.client->WsConn->Read(Context::Background(ex), message, kind));
    EXPECT_EQ(message.size(), big.size());
    EXPECT_FALSE(co_await ends.client->WsConn->Read(Context::Background(ex), message, kind));
    FrameView f;
    EXPECT_FALSE(DecodeFrame(message, f));
    EXPECT_EQ(f.kind, FrameKind::Pong);
    EXPECT_EQ(f.value, 3u);
    // Nothing follows; the read's deadline ends the connection.
    Error none = co_await ends.client->WsConn->Read(Context::WithTimeout(ex, 100ms), message, kind);
    EXPECT_TRUE(none.Is(ContextDeadlineExceeded)) << none.Text();
    // No PONG is left waiting: the next PING gets one of its own.
    EXPECT_FALSE(ends.server->pendingPong().waiting);
  });
}

TEST(ExtPing, APongSamplesOnlyAPlausibleRoundTrip) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;  // now minus the token
    bool sampled;
  };
  const std::vector<Case> cases = {
      {"recent", 30ms, true},
      {"from the future", -1s, false},
      {"older than any path", -2min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without a connection: taking a PONG only has to update the estimate.
    ConcurrentWebSocket wsc(nullptr);
    // The arithmetic is signed so that a negative age works: 30ms puts the token 30,000,000 ns
    // before now, and -1s puts it one second ahead.
    const auto token = static_cast<std::uint64_t>(static_cast<std::int64_t>(PingTokenNow()) - c.age.count());
    OnPong(wsc, token);
    EXPECT_EQ(wsc.rtt().HasSample(), c.sampled);
    if (c.sampled) {
      // The first sample is taken as it is. It cannot be below the age, as the clock only moves
      // forward between making the token and reading it; the extra second allows for a slow
      // machine.
      EXPECT_GE(wsc.rtt().Smoothed(), c.age);
      EXPECT_LT(wsc.rtt().Smoothed(), c.age + 1s);
    }
  }
}

}  // namespace
}  // namespace burrow::tunnel
