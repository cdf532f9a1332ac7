// The server's side of the wire extension, driven through the real server
// by a peer that speaks frames, with real targets on loopback.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// ---------------------------------------------------------------- negotiation

struct NegCase {
  std::string name;
  std::uint64_t announced;  // 0: the plain record
  bool enableExt;
  std::string answer;
};

class ServerExtNegotiation : public ::testing::TestWithParam<NegCase> {};

TEST_P(ServerExtNegotiation, NamesTheExtensionOnlyWhenBothSpeakIt) {
  const NegCase& c = GetParam();
  BurrowServerConfig config = kHttpOn;
  config.EnableExt = c.enableExt;
  TestServer srv(config);
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(!(co_await peer.Handshake(srv.Port())));
    std::string record;
    if (c.announced == 0) {
      record = co_await peer.NegotiateVersion();
    } else {
      record = co_await peer.NegotiateVersion(c.announced);
    }
    EXPECT_EQ(record, c.answer);
  });
}

const std::string kPlainRecord = R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n";
const std::string kExtRecord =
    R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false,"burrow_ext":1})" "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerExtNegotiation,
    ::testing::Values(NegCase{"PlainClient", 0, true, kPlainRecord},
                      NegCase{"AnnouncingClient", 1, true, kExtRecord},
                      NegCase{"LaterVersionGetsOurs", 7, true, kExtRecord},
                      NegCase{"LegacyWire", 1, false, kPlainRecord},
                      NegCase{"PlainClientLegacyWire", 0, false, kPlainRecord}),
    [](const auto& info) { return info.param.name; });

TEST(ServerExtNegotiation, LegacyWireIgnoresFramesOfAnAnnouncingClient) {
  ScopedLogCapture logs;
  BurrowServerConfig config = kHttpOn;
  config.EnableExt = false;
  TestServer srv(config);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(!(co_await peer.Handshake(srv.Port())));
    CO_REQUIRE(co_await peer.NegotiateVersion(1) == kPlainRecord);
    peer.StartReader();
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, false, echo.Addr()));
    auto none = co_await peer.Next(300ms);
    EXPECT_FALSE(none);
    EXPECT_EQ(echo.Accepted(), 0u);
    // The plain protocol goes on as ever.
    co_await peer.SendEst(id, ProxyTypeSocks5, echo.Addr());
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "data");
    EXPECT_EQ(m->bytes, Text(kSocks5Reply));
  });
  EXPECT_EQ(logs->Count("error proxy:"), 0u) << logs->All();
}

}  // namespace
}  // namespace burrow::tunnel::testing
