// From the upgrade to the client's version record: an upgraded WebSocket
// that stays silent is closed at the deadline and never counted as a
// client, a slow record still opens the tunnel, and until its record came
// a WebSocket counts against the server's limit of handshakes at once.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"

namespace burrow::tunnel::testing {
namespace {

using Counts = std::pair<std::int64_t, std::int64_t>;
using Clock = std::chrono::steady_clock;

// Short for the test, long against a loaded machine's scheduling.
constexpr std::chrono::milliseconds kDeadline = 1500ms;

// The endpoint at "/" with the short deadline.
class Server {
 public:
  explicit Server(std::size_t maxHandshakes = kMaxHandshakes) : hc(NewHubCollection()) {
    auto ws = std::make_shared<ServerWS>(
        hc, BurrowServerConfig{.EnableHttp = true, .EnableConnKey = false, .ConnKey = {},
                               .EnableStatusPage = false},
        kDeadline);
    auto mux = std::make_shared<HttpMux>();
    EXPECT_FALSE(mux->Handle("/", [ws](HttpExchange& ex) { return ws->ServeHTTP(ex); }));
    auto [s, err] = HttpServer::Listen(
        HttpServerConfig{.address = "127.0.0.1:0", .tls = false, .cert_file = {}, .key_file = {},
                         .threads = 2, .deadlines = {}, .maxHandshakes = maxHandshakes},
        mux);
    EXPECT_FALSE(err) << err.Text();
    server = std::move(s);
    if (server) server->Start();
  }
  ~Server() {
    if (server) server->Stop();
  }
  std::uint16_t Port() const { return server ? server->Port() : 0; }
  Counts Clients() const { return hc->GetConnCount(); }

  std::shared_ptr<HubCollection> hc;
  std::unique_ptr<HttpServer> server;
};

TEST(ServerVersionDeadline, SilentWebSocketIsClosedAndNeverCounted) {
  ScopedLogCapture logs;
  Server srv;
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer silent(co_await asio::this_coro::executor);
    const auto start = Clock::now();
    CO_REQUIRE(!(co_await silent.Handshake(srv.Port())));
    EXPECT_EQ(srv.Clients(), (Counts{0, 0}));
    silent.StartReader();
    CO_REQUIRE(co_await silent.WaitEnded(10s));
    EXPECT_GE(Clock::now() - start, kDeadline - 100ms);
    EXPECT_EQ(srv.Clients(), (Counts{0, 0}));
    // The line follows the close.
    co_await Eventually([&] { return logs->Count("no version record") > 0; });
  });
  EXPECT_EQ(logs->WaitCount("msg=\"no version record in time, connection closed\" after=1500ms "
                            "remote=\"127.0.0.1:",
                            1),
            1u)
      << logs->All();
}

TEST(ServerVersionDeadline, SlowRecordStillOpensTheTunnel) {
  ScopedLogCapture logs;
  Server srv;
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer slow(co_await asio::this_coro::executor);
    CO_REQUIRE(!(co_await slow.Handshake(srv.Port())));
    co_await Sleep(kDeadline / 2);
    EXPECT_FALSE((co_await slow.NegotiateVersion()).empty());
    EXPECT_TRUE(co_await Eventually([&] { return srv.Clients() == Counts{1, 0}; }));
    // Past the deadline now, and still open.
    co_await Sleep(kDeadline);
    EXPECT_EQ(srv.Clients(), (Counts{1, 0}));
  });
  EXPECT_EQ(logs->Count("no version record"), 0u) << logs->All();
}

TEST(ServerVersionDeadline, WebSocketHoldsAHandshakeSlotUntilItsRecord) {
  ScopedLogCapture logs;
  Server srv(1);
  RunTest([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    TestPeer first(ex);
    CO_REQUIRE(!(co_await first.Handshake(srv.Port())));
    TestPeer refused(ex);
    EXPECT_TRUE(co_await refused.Handshake(srv.Port()));

    EXPECT_FALSE((co_await first.NegotiateVersion()).empty());
    // The slot comes back once the server has written its record.
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
      TestPeer next(ex);
      opened = co_await next.Open(srv.Port());
      if (!opened) co_await Sleep(50ms);
    }
    EXPECT_TRUE(opened);
  });
  EXPECT_GE(logs->Count("http: too many connections in handshake"), 1u) << logs->All();
}

}  // namespace
}  // namespace burrow::tunnel::testing
