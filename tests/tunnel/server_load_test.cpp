// Many clients, and many connections of one client, at the same time: every
// byte arrives, nothing is mixed up between connections.

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

using Counts = std::pair<std::int64_t, std::int64_t>;

const BurrowServerConfig kConfig{.EnableHttp = true, .EnableConnKey = false, .ConnKey = {},
                                 .EnableStatusPage = false};

// Each client opens one connection to the target, so the first test expects both counts to reach
// 500.
constexpr std::size_t kClients = 500;
constexpr std::size_t kConnections = 5000;

// One client's round trip through an echo target.
asio::awaitable<bool> RoundTrip(TestPeer& peer, const std::string& target, std::string payload) {
  const SortableId id = SortableId::New();
  co_await peer.SendEst(id, ProxyTypeSocks5, target);
  // Only the arrival of the protocol reply matters here. It has to be taken off first, or its
  // bytes would be counted as part of the echo.
  auto reply = co_await peer.Next(30s);
  if (!reply) co_return false;
  co_await peer.SendData(id, payload);
  std::string back;
  // The echo may come back in several messages, so they are joined until the length is reached.
  // Surplus bytes in the last message also end the loop, and the final comparison then fails.
  while (back.size() < payload.size()) {
    auto in = co_await peer.Next(30s);
    if (!in) co_return false;
    auto m = ParseServerMsg(in->payload);
    if (!m || m->id != id.String() || m->type != "data") co_return false;
    back += m->bytes;
  }
  co_return back == payload;
}

TEST(ServerLoad, HoldsFiveHundredClientsAtOnce) {
  // Each client costs four descriptors in this process, two for the ends of its tunnel and two for
  // the ends of its target connection. With 256 to spare that makes 4 * 500 + 256 = 2256.
  ASSERT_GE(RaiseFileLimit(), 4 * kClients + 256) << "not enough file descriptors";
  ScopedLogCapture logs;  // every ending tunnel logs its read error
  TestServer srv(kConfig, "/", 4);
  RunTest(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestTarget echo(ex, Echo);
        // The coroutines below keep raw pointers to the peers. Holding them by unique_ptr keeps
        // each peer at one address while the vector grows.
        std::vector<std::unique_ptr<TestPeer>> peers;
        std::size_t opened = 0;
        for (std::size_t i = 0; i < kClients; ++i) {
          peers.push_back(std::make_unique<TestPeer>(ex));
          // The pointer is captured by value because peers.back() changes with each round. A
          // thrown exception is swallowed, but it leaves the counter short and the wait below then
          // times out.
          asio::co_spawn(ex, [&, p = peers.back().get()]() -> asio::awaitable<void> {
            if (const bool ok = co_await p->Open(srv.Port()); ok) ++opened;
          }, [](std::exception_ptr) {});
        }
        CO_REQUIRE(co_await Eventually([&] { return opened == kClients; }, 60s));
        EXPECT_EQ(srv.Counts(), (Counts{kClients, 0}));

        // A fixed seed gives the same sizes and bytes on each run.
        std::mt19937_64 rng(3);
        std::size_t done = 0, good = 0;
        for (auto& p : peers) {
          // Sizes run from 1000 to 3999. The payload is drawn in the capture, while the loop runs,
          // so the random sequence does not depend on how the coroutines are scheduled.
          asio::co_spawn(ex, [&, peer = p.get(), payload = RandomBytes(1000 + rng() % 3000, rng)]() -> asio::awaitable<void> {
            if (const bool ok = co_await RoundTrip(*peer, echo.Addr(), payload); ok) ++good;
            // Failed round trips count as done too, so the wait ends when all have returned and
            // good shows how many succeeded.
            ++done;
          }, [](std::exception_ptr) {});
        }
        CO_REQUIRE(co_await Eventually([&] { return done == kClients; }, 60s));
        EXPECT_EQ(good, kClients);
        // RoundTrip never sends a finish, so all 500 target connections are still open.
        EXPECT_EQ(srv.Counts(), (Counts{kClients, kClients}));
        // Destroying the peers drops their tunnels without a finish, and the server must clear
        // both counts by itself. This must come after the wait above, as the coroutines use these
        // peers.
        peers.clear();
        EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{0, 0}; }, 30s));
      },
      120s);
}

TEST(ServerLoad, OneClientRelaysFiveThousandConnectionsAtOnce) {
  // There is one tunnel here, so only the two ends of each target connection count: 2 * 5000 + 256
  // = 10256.
  ASSERT_GE(RaiseFileLimit(), 2 * kConnections + 256) << "not enough file descriptors";
  ScopedLogCapture logs;  // every closed connection logs its copy error
  TestServer srv(kConfig, "/", 4);
  RunTest(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestTarget echo(ex, Echo);
        TestPeer peer(ex);
        CO_REQUIRE(co_await peer.Open(srv.Port()));

        std::mt19937_64 rng(11);
        std::map<std::string, std::string> sent, got;  // by id text
        std::vector<SortableId> ids;
        for (std::size_t i = 0; i < kConnections; ++i) {
          ids.push_back(SortableId::New());
          sent[ids.back().String()] = RandomBytes(1 + rng() % 2000, rng);
          // The loop does not wait for replies, so many connections can be in the middle of being
          // set up at once.
          co_await peer.SendEst(ids.back(), ProxyTypeSocks5, echo.Addr());
        }
        std::size_t replies = 0;
        while (replies < kConnections) {
          auto in = co_await peer.Next(30s);
          CO_REQUIRE(in);
          auto m = ParseServerMsg(in->payload);
          // No payload has been sent yet, so each message must be a protocol reply and none can be
          // an echo. Replies may come in any order, so the id is not compared.
          CO_REQUIRE(m && m->type == "data" && m->bytes.size() == kSocks5Reply.size());
          ++replies;
        }
        EXPECT_EQ(srv.Counts(), (Counts{1, kConnections}));

        // Every connection's bytes go out in two messages, interleaved with
        // the others', while the echoes come back.
        for (int half = 0; half < 2; ++half) {
          for (const auto& id : ids) {
            const std::string& all = sent[id.String()];
            // Rounds down: 7 bytes go out as 3 and 4, and a payload of 1 byte as an empty message
            // followed by the byte.
            const std::size_t cut = all.size() / 2;
            co_await peer.SendData(id, half == 0 ? std::string_view(all).substr(0, cut)
                                                 : std::string_view(all).substr(cut));
          }
        }
        std::size_t complete = 0;
        while (complete < kConnections) {
          auto in = co_await peer.Next(30s);
          CO_REQUIRE(in);
          auto m = ParseServerMsg(in->payload);
          CO_REQUIRE(m && m->type == "data");
          std::string& g = got[m->id];
          g += m->bytes;
          // An id that was never sent gets an empty string here, so any bytes that arrive for it
          // fail the size check below.
          const std::string& want = sent[m->id];
          CO_REQUIRE(g.size() <= want.size());
          // Counted when the length is reached exactly. A connection that gets too many bytes has
          // already stopped the test one line up.
          if (g.size() == want.size()) ++complete;
        }
        // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not megabytes of
        // random bytes.
        EXPECT_TRUE(got == sent) << "relayed bytes differ";

        for (const auto& id : ids) co_await peer.SendFinish(id);
        // The tunnel stays open, so the client is still counted while its connections drop to
        // zero.
        EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{1, 0}; }, 30s));
        auto none = co_await peer.Next(200ms);
        EXPECT_FALSE(none) << "a message after the client's finish";
      },
      180s);
}

}  // namespace
}  // namespace burrow::tunnel::testing
