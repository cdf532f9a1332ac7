// Dispatch and TCP establishment, driven through the real server by a
// WebSocket peer, with real targets on loopback.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

const BurrowServerConfig kHttpOff{.EnableHttp = false, .EnableConnKey = false, .ConnKey = {},
                                  .EnableStatusPage = false};

// Copies by range and not as a C string, so zero bytes inside a reply are kept.
std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Nothing at all arrives for a while.
asio::awaitable<void> ExpectSilence(TestPeer& peer, std::chrono::milliseconds window = 300ms) {
  // When all is well this waits out the whole window, so each call adds that time to the test.
  auto in = co_await peer.Next(window);
  EXPECT_FALSE(in) << "unexpected message: " << (in ? in->payload : "");
}

// One proxy type and the exact bytes the client must receive before relaying starts.
struct ReplyCase {
  std::int64_t proxyType;
  std::string reply;  // empty: no reply, the first bytes back are the echo
};

class ServerReply : public ::testing::TestWithParam<ReplyCase> {};

// Names a case after its proxy type.
std::string TypeName(std::int64_t type) {
  // Googletest needs a distinct name for each case. A type not listed falls through to its number,
  // so 7 becomes "Type7".
  switch (type) {
    case ProxyTypeSocks5: return "Socks5";
    case ProxyTypeHttp: return "Http";
    case ProxyTypeHttps: return "Https";
  }
  return "Type" + std::to_string(type);
}

TEST_P(ServerReply, AnswersTheProxyProtocolForTheTarget) {
  const ReplyCase c = GetParam();
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, c.proxyType, echo.Addr());
    // Without an expected reply nothing is read here. If the server sent one anyway, it would be
    // taken for the echo below and fail the comparison with "ping".
    if (!c.reply.empty()) {
      auto m = co_await peer.NextMsg();
      CO_REQUIRE(m);
      EXPECT_EQ(m->id, id.String());
      EXPECT_EQ(m->type, "data");
      EXPECT_EQ(m->tag, TagPayload);
      EXPECT_EQ(m->bytes, c.reply);
    }
    // The connection relays after the reply.
    co_await peer.SendData(id, "ping");
    auto back = co_await peer.NextMsg();
    CO_REQUIRE(back);
    EXPECT_EQ(back->type, "data");
    EXPECT_EQ(back->bytes, "ping");
  });
}

INSTANTIATE_TEST_SUITE_P(Types, ServerReply,
                         ::testing::Values(ReplyCase{ProxyTypeSocks5, Text(kSocks5Reply)},
                                           ReplyCase{ProxyTypeHttps, std::string(kConnectReply)},
                                           ReplyCase{7, ""}),
                         [](const auto& info) { return TypeName(info.param.proxyType); });

TEST(ServerRelay, CarriesRandomBytesBothWaysExactly) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the recorder's handler. The checks below read element 0 for the first connection
    // it accepts.
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget echo(ex, Echo);
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));

    std::mt19937_64 rng(42);
    std::string sent;
    // Mixes tiny messages with one of exactly the chunk limit, 32768, and one of twice that.
    // Together they are 103411 bytes.
    std::vector<std::size_t> sizes = {1, 7, 1000, 32768, 4096, 65536, 3};
    for (std::size_t n : sizes) sent += RandomBytes(n, rng);

    // Echo: every byte comes back, in order, in chunks of at most 32768.
    const SortableId echoId = SortableId::New();
    co_await peer.SendEst(echoId, ProxyTypeSocks5, echo.Addr());
    auto reply = co_await peer.NextMsg();
    CO_REQUIRE(reply);
    std::size_t off = 0;
    for (std::size_t n : sizes) {
      // Each size goes out as its own message, cut from the joined bytes: the first at offset 0,
      // then at 1, 8, 1008 and so on.
      co_await peer.SendData(echoId, std::string_view(sent).substr(off, n));
      off += n;
    }
    std::string back;
    // Message borders need not survive the trip, so the loop counts bytes and not messages.
    while (back.size() < sent.size()) {
      auto m = co_await peer.NextMsg();
      CO_REQUIRE(m);
      CO_REQUIRE(m->type == "data");
      EXPECT_EQ(m->id, echoId.String());
      EXPECT_LE(m->bytes.size(), kCopyChunkBytes);
      back += m->bytes;
    }
    EXPECT_TRUE(back == sent) << "echoed bytes differ";

    // Recorder: the target gets exactly what was sent, and never the
    // "with_data" bytes of the "est".
    const SortableId recId = SortableId::New();
    ProxyEstMessage est;
    est.Type = ProxyTypeSocks5;
    est.Addr = recorder.Addr();
    est.WithData = true;
    est.DataBase64 = base64::Encode(AsBytes("NOT-FOR-THE-TARGET"));
    co_await peer.Send(EncodeEst(recId, est));
    // Takes the protocol reply off and shows that the connection is up before data is sent.
    CO_REQUIRE(co_await peer.NextMsg());
    co_await peer.SendData(recId, sent);
    // The emptiness test must come first, as the target may not have accepted yet. Using >= lets
    // surplus bytes end the wait, so the comparison below reports them instead of a timeout.
    CO_REQUIRE(co_await Eventually([&] { return !received->empty() && (*received)[0]->bytes.size() >= sent.size(); }));
    EXPECT_TRUE((*received)[0]->bytes == sent) << "target got other bytes";
    // One client, with the echo and the recorder connections both still open.
    EXPECT_EQ(srv.Counts(), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  });
}

TEST(ServerRelay, TargetThatSendsAndClosesEndsWithOneFinish) {
  TestServer srv(kHttpOn);
  std::mt19937_64 rng(7);
  const std::string payload = RandomBytes(100000, rng);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget target(ex, SendAndClose(payload));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, target.Addr());
    auto reply = co_await peer.NextMsg();
    CO_REQUIRE(reply && reply->bytes == Text(kSocks5Reply));

    std::string got;
    int dataMessages = 0;
    // Declared outside the loop so that the message which ends it can be checked afterwards.
    std::optional<ServerMsg> m;
    for (;;) {
      m = co_await peer.NextMsg();
      CO_REQUIRE(m);
      EXPECT_EQ(m->id, id.String());
      // Any type other than data leaves the loop, and the check after it then insists on finish.
      if (m->type != "data") break;
      ++dataMessages;
      EXPECT_LE(m->bytes.size(), kCopyChunkBytes);
      got += m->bytes;
    }
    EXPECT_EQ(m->type, "finish");
    EXPECT_TRUE(m->dataNull);
    // At 32768 bytes a message, three carry at most 98304 of the 100000 bytes, so a fourth is
    // needed. The target's writes may be split further, hence no upper bound.
    EXPECT_GE(dataMessages, 4);
    EXPECT_TRUE(got == payload) << "relayed bytes differ";
    // Shows that the finish comes once and that no data trails behind it.
    co_await ExpectSilence(peer);
    // Polled, because the entry may leave the pool slightly after the finish has reached the
    // client.
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts().second == 0; }));
  });
}

TEST(ServerRelay, FinishFromClientClosesTargetAndSendsNothingBack) {
  // Declared before the server and so destroyed after it, which means that lines logged while the
  // server shuts down are captured too.
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeHttps, recorder.Addr());
    CO_REQUIRE(co_await peer.NextMsg());
    co_await peer.SendData(id, "hello");
    // Sent right behind the data without waiting, so the target must still receive "hello" before
    // its connection ends.
    co_await peer.SendFinish(id);
    CO_REQUIRE(co_await Eventually([&] { return !received->empty() && (*received)[0]->ended; }));
    EXPECT_EQ((*received)[0]->bytes, "hello");
    // The client ended the connection itself, so the server must not answer with a finish of its
    // own.
    co_await ExpectSilence(peer);
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts().second == 0; }));
    // The copy task's read of the closed socket is reported.
    EXPECT_TRUE(co_await Eventually([&] { return logs->Count("copy error,") == 1; })) << logs->All();
    // A "finish" for an id that is no longer open does nothing.
    co_await peer.SendFinish(id);
    co_await ExpectSilence(peer);
  });
  // Checked after the second finish as well: a finish for a closed id is ignored and not reported
  // as an error.
  EXPECT_EQ(logs->Count("error proxy:"), 0u) << logs->All();
}

TEST(ServerRelay, ResolvesTargetNames) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const std::string port = echo.Addr().substr(echo.Addr().rfind(':') + 1);
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, "localhost:" + port);
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "data");
    EXPECT_EQ(m->bytes, Text(kSocks5Reply));
  });
}

TEST(ServerRelay, UnreachableTargetGetsOnlyFinish) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  // Nothing listens on this port, so the dial fails. The address is kept in a variable because the
  // log check at the end looks for it.
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, addr);
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    // The very first message is the finish, so the client is never told that the connection
    // succeeded.
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, id.String());
    co_await ExpectSilence(peer);
  });
  EXPECT_EQ(logs->Count("dial tcp " + addr), 1u) << logs->All();
}

class ServerHttpOff : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(ServerHttpOff, RefusesHttpAndConnect) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOff);
  // Starts at 1 so that a test body which stops early, before reading the real number, cannot
  // satisfy the check for 0.
  std::size_t accepted = 1;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, GetParam(), echo.Addr());
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, id.String());
    // The silent window also gives a wrongly started dial time to reach the target before its
    // accept count is read.
    co_await ExpectSilence(peer);
    accepted = echo.Accepted();
  });
  // The refusal happens before any connection is made: the target is reachable but never sees one.
  EXPECT_EQ(accepted, 0u);
  EXPECT_EQ(logs->Count("error proxy:http(s) proxy is not support in server side"), 1u) << logs->All();
}

INSTANTIATE_TEST_SUITE_P(Types, ServerHttpOff, ::testing::Values(ProxyTypeHttp, ProxyTypeHttps),
                         [](const auto& info) { return TypeName(info.param); });

// Messages the server cannot use are dropped, some with a log line, and the
// tunnel goes on.
struct BadMessageCase {
  std::string name;
  std::string message;
  std::string logged;  // empty: nothing is logged
};

class ServerDrops : public ::testing::TestWithParam<BadMessageCase> {};

TEST_P(ServerDrops, MessageAndGoesOn) {
  // Each case sends one raw message and then opens a normal connection on the same tunnel, so it
  // checks both that the message is dropped and that the tunnel survives.
  const BadMessageCase& c = GetParam();
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    co_await peer.Send(c.message);
    // The client is not told about a dropped message, not even by a finish.
    co_await ExpectSilence(peer);

    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, echo.Addr());
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->bytes, Text(kSocks5Reply));
  });
  if (c.logged.empty()) {
    // Both log texts are counted and added, so a single line of either kind fails the case.
    EXPECT_EQ(logs->Count("error proxy:") + logs->Count("base64 decode error,"), 0u) << logs->All();
  } else {
    // Exactly one line: the message must be reported, and it must not be reported twice.
    EXPECT_EQ(logs->Count(c.logged), 1u) << logs->All();
  }
}

// A well-formed id of 27 characters that no test opens, so cases using it get past id parsing and
// reach the handling of the message itself.
const std::string kId = "1nYz7gAACOWDKnY3vjztg4IXkiN";

// The expected log texts show where each message fails. The id "abc" is refused for length 3, and
// the version record has no id field, so it is refused for length 0. Cases with an empty log text
// are ignored silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerDrops,
    ::testing::Values(
        BadMessageCase{"NotJson", "this is not json\n", "msg=\"error proxy:"},
        BadMessageCase{"JsonOfOtherShape", "[1,2,3]\n", "msg=\"error proxy:"},
        BadMessageCase{"ShortId", R"({"id":"abc","type":"heart_beat","data":null})" "\n",
                       "error proxy:invalid id: length 3, want 27"},
        BadMessageCase{"LongIdOnFinish",
                       R"({"id":"zzzzzzzzzzzzzzzzzzzzzzzzzzz","type":"finish","data":null})" "\n",
                       "error proxy:invalid id"},
        BadMessageCase{"VersionRecordLater",
                       R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n",
                       "error proxy:invalid id: length 0, want 27"},
        BadMessageCase{"HeartBeat", R"({"id":"000000000000000000000000000","type":"heart_beat","data":null})" "\n", ""},
        BadMessageCase{"UnknownType", R"({"id":")" + kId + R"(","type":"nope","data":null})" "\n", ""},
        BadMessageCase{"DataForUnknownId",
                       R"({"id":")" + kId + R"(","type":"data","data":{"tag":0,"base64":"YWJj"}})" "\n", ""},
        BadMessageCase{"FinishForUnknownId", R"({"id":")" + kId + R"(","type":"finish","data":null})" "\n", ""}),
    [](const auto& info) { return info.param.name; });

// The broken data goes to a connection that exists, unlike in the cases above, so it is decoded,
// and the failure must not close that connection.
TEST(ServerDrops, BadBase64ForOpenConnectionKeepsIt) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, echo.Addr());
    CO_REQUIRE(co_await peer.NextMsg());
    // "YWJ" has three characters and no padding, while padded base64 comes in groups of four, so
    // decoding fails.
    co_await peer.Send(R"({"id":")" + id.String() + R"(","type":"data","data":{"tag":0,"base64":"YWJ"}})" "\n");
    co_await ExpectSilence(peer);
    co_await peer.SendData(id, "still here");
    // The first message back is the echo of the good data, so nothing from the broken message was
    // passed on to the target.
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->bytes, "still here");
  });
  EXPECT_EQ(logs->Count("msg=\"base64 decode error,"), 1u) << logs->All();
  // The one bad message leaves two log lines, one for the failed decoding and one from the general
  // error report.
  EXPECT_EQ(logs->Count("msg=\"error proxy:"), 1u) << logs->All();
}

}  // namespace
}  // namespace burrow::tunnel::testing
