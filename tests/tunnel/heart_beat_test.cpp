// The client's heartbeat: what it writes, how often, and how it ends.

#include "tunnel/heart_beat.hpp"

#include "client_test_peer.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// These tests run the heartbeat against an in-process server whose inbox shows what arrived on the
// tunnel. Each one connects a tunnel, starts the heartbeat in the background through Running, and
// ends it by closing it or by closing the connection under it. WaitEnd then tells whether the loop
// ended, and only after that does the stored error say how.
constexpr auto kInterval = 40ms;
const std::string kHeartBeat =
    R"({"id":"000000000000000000000000000","type":"heart_beat","data":null})" "\n";

// Runs Start in the background and keeps its result.
struct Running {
  // Shared with the detached coroutine, which holds its own references and may outlive the
  // Running.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);
  std::shared_ptr<Error> err = std::make_shared<Error>();

  static Running Start(asio::any_io_executor ex, std::shared_ptr<HeartBeat> hb, Context ctx,
                       std::chrono::steady_clock::duration writeTimeout) {
    Running r;
    asio::co_spawn(
        ex,
        [hb, ctx, writeTimeout, ended = r.ended, err = r.err]() -> asio::awaitable<void> {
          *err = co_await hb->Start(ctx, writeTimeout);
          *ended = true;
        },
        asio::detached);
    return r;
  }
  // Polls for about 2 s at most (1000 waits of 2 ms), so a loop that never ends gives false
  // instead of hanging the test.
  asio::awaitable<bool> WaitEnd() {
    for (int i = 0; i < 1000 && !*ended; ++i) co_await Sleep(2ms);
    co_return *ended;
  }
};

TEST(ClientHeartBeat, WritesTheSameMessageEveryInterval) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    t.StartInbox();
    auto [hb, ctx] = NewHeartBeat(t.wsc, kInterval);
    // Taken before the start, so the lower bounds hold: the third message may not come before 120
    // ms.
    const auto start = std::chrono::steady_clock::now();
    Running run = Running::Start(ex, hb, ctx, 60s);
    for (int i = 1; i <= 3; ++i) {
      auto m = co_await t.inbox->Next(2s);
      CO_REQUIRE(m);
      EXPECT_EQ(m->text, kHeartBeat);
      // Never early: the first one comes a whole interval after the start.
      EXPECT_GE(std::chrono::steady_clock::now() - start, i * kInterval);
    }
    hb->Close();
    // A second Close must be harmless, and the loop must still end without an error.
    hb->Close();
    EXPECT_TRUE(co_await run.WaitEnd());
    EXPECT_FALSE(*run.err) << run.err->Text();
    t.server->Abort();
  });
}

TEST(ClientHeartBeat, CloseBeforeTheFirstTickWritesNothing) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    t.StartInbox();
    auto [hb, ctx] = NewHeartBeat(t.wsc, kInterval);
    Running run = Running::Start(ex, hb, ctx, 60s);
    hb->Close();
    EXPECT_TRUE(co_await run.WaitEnd());
    EXPECT_FALSE(*run.err) << run.err->Text();
    EXPECT_FALSE(co_await t.inbox->Next(3 * kInterval));
    t.server->Abort();
  });
}

TEST(ClientHeartBeat, EndsWithTheErrorOfAFailedWrite) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    auto [hb, ctx] = NewHeartBeat(t.wsc, kInterval);
    Running run = Running::Start(ex, hb, ctx, 60s);
    // Close is never called on the heartbeat here, so only the failing write can end the loop.
    co_await t.wsc->WSClose();
    EXPECT_TRUE(co_await run.WaitEnd());
    EXPECT_TRUE(*run.err);
    t.server->Abort();
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
