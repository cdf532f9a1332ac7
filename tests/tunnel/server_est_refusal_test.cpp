// "est" messages the server cannot take up: each gets its "finish" (so the
// client's local connection never waits for ever), and none leaves a target
// connection behind. Driven through the real server by a WebSocket peer.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Target connections accepted and still open.
struct Held {
  int accepted = 0;
  int open = 0;
};

// Holds each connection until the server closes it, sending nothing.
TestTarget::Serve Holder(std::shared_ptr<Held> held) {
  return [held](tcp::socket s) -> asio::awaitable<void> {
    ++held->accepted;
    ++held->open;
    char c;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
      if (ec) break;
    }
    --held->open;
  };
}

std::string EstText(const std::string& id, const std::string& payload) {
  return R"({"id":")" + id + R"(","type":"est","data":)" + payload + "}\n";
}

struct MalformedCase {
  std::string name;
  std::string payload;  // the "data" of the "est"
  std::string logged;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class ServerMalformedEst : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ServerMalformedEst, GetsFinishAndTheTunnelGoesOn) {
  const MalformedCase& c = GetParam();
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  auto held = std::make_shared<Held>();
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget target(ex, Holder(held));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId bad = SortableId::New();
    // The payload may name the target; it must not be dialled.
    std::string payload = c.payload;
    if (auto at = payload.find("TARGET"); at != std::string::npos) payload.replace(at, 6, target.Addr());
    co_await peer.Send(EstText(bad.String(), payload));
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, bad.String());

    const SortableId good = SortableId::New();
    co_await peer.SendEst(good, ProxyTypeSocks5, target.Addr());
    auto reply = co_await peer.NextMsg();
    CO_REQUIRE(reply);
    EXPECT_EQ(reply->id, good.String());
    EXPECT_EQ(reply->bytes, Text(kSocks5Reply));
    EXPECT_EQ(held->accepted, 1);
  });
  EXPECT_EQ(logs->Count(c.logged), 1u) << logs->All();
  EXPECT_EQ(logs->Count("msg=\"error proxy:"), 1u) << logs->All();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerMalformedEst,
    ::testing::Values(
        MalformedCase{"BadBase64",
                      R"({"proxy_type":0,"addr":"TARGET","with_data":true,"base64":"***"})",
                      "msg=\"base64 decode error,"},
        MalformedCase{"StringProxyType",
                      R"({"proxy_type":"0","addr":"TARGET","with_data":false,"base64":""})",
                      "error proxy:json: cannot unmarshal string into ProxyEstMessage.proxy_type"},
        MalformedCase{"NumberAddr", R"({"proxy_type":0,"addr":80,"with_data":false,"base64":""})",
                      "error proxy:json: cannot unmarshal number into ProxyEstMessage.addr"},
        MalformedCase{"StringWithData",
                      R"({"proxy_type":0,"addr":"TARGET","with_data":"yes","base64":""})",
                      "error proxy:json: cannot unmarshal string into ProxyEstMessage.with_data"},
        MalformedCase{"ArrayPayload", R"([0,"TARGET"])",
                      "error proxy:json: cannot unmarshal array into ProxyEstMessage"}),
    [](const auto& info) { return info.param.name; });

// One id sent in many "est" messages: the first connection keeps it, every
// other one is refused with "finish" before anything is dialled, and the
// client's "finish" and the end of the tunnel leave no target open.
TEST(ServerDuplicateEst, FirstKeepsTheIdAndNothingLeaks) {
  constexpr int kEsts = 1000;
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  auto held = std::make_shared<Held>();
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget target(ex, Holder(held));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    for (int i = 0; i < kEsts; ++i) co_await peer.SendEst(id, ProxyTypeSocks5, target.Addr());

    int finishes = 0, replies = 0;
    while (finishes + replies < kEsts) {
      auto m = co_await peer.NextMsg();
      CO_REQUIRE(m);
      EXPECT_EQ(m->id, id.String());
      if (m->type == "finish") ++finishes;
      if (m->type == "data" && m->bytes == Text(kSocks5Reply)) ++replies;
    }
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(finishes, kEsts - 1);
    EXPECT_EQ(held->accepted, 1);
    EXPECT_EQ(srv.Counts(), (std::pair<std::int64_t, std::int64_t>{1, 1}));

    // The first connection still relays under the id.
    co_await peer.SendFinish(id);
    CO_REQUIRE(co_await Eventually([&] { return held->open == 0; }));
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts().second == 0; }));

    // Freed, the id can be taken again.
    co_await peer.SendEst(id, ProxyTypeSocks5, target.Addr());
    auto again = co_await peer.NextMsg();
    CO_REQUIRE(again);
    EXPECT_EQ(again->bytes, Text(kSocks5Reply));
    co_await peer.Close();
    EXPECT_TRUE(co_await Eventually([&] { return held->open == 0 && srv.Counts().first == 0; }));
    EXPECT_EQ(held->accepted, 2);
  });
  EXPECT_EQ(logs->Count("error proxy:proxy id already in use"), static_cast<std::size_t>(kEsts - 1));
}

// A "finish" that arrives while the target is still being dialled (the
// local program gave up at once) closes the target once the dial returns,
// and so does the end of the tunnel; neither sends anything back.
TEST(ServerEstThenFinish, TargetsDialledMeanwhileAreClosed) {
  constexpr int kConnections = 200;
  TestServer srv(kHttpOn);
  auto held = std::make_shared<Held>();
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget target(ex, Holder(held));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    ProxyEstMessage est;
    est.Type = ProxyTypeSocks5;
    est.Addr = target.Addr();
    // Back to back, so that the server mostly reads the "finish" before
    // the dial has returned.
    for (int i = 0; i < kConnections; ++i) {
      const SortableId id = SortableId::New();
      co_await peer.Send(EncodeEst(id, est));
      co_await peer.SendFinish(id);
    }
    CO_REQUIRE(co_await Eventually([&] { return held->accepted == kConnections && held->open == 0; }))
    EXPECT_EQ(srv.Counts().second, 0);

    // Tunnel end during the dials.
    for (int i = 0; i < kConnections; ++i) co_await peer.SendEst(SortableId::New(), ProxyTypeSocks5, target.Addr());
    co_await peer.Close();
    EXPECT_TRUE(co_await Eventually([&] { return held->open == 0 && srv.Counts().first == 0; }))
        << held->open << " target connections left open";
  });
}

}  // namespace
}  // namespace burrow::tunnel::testing
