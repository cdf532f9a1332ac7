// The WebSocket endpoint: key check, upgrade, version record, read loop and
// teardown, driven through the real server by a WebSocket peer.

#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

using Counts = std::pair<std::int64_t, std::int64_t>;

// EnableHttp is on in whatever this builds. The key is stored even when keyOn is false, so
// Config(false, "s3cret") gives a server that has a key but does not ask for it; the OffIgnoresKey
// case needs just that.
BurrowServerConfig Config(bool keyOn = false, std::string key = {}, bool status = false) {
  return BurrowServerConfig{.EnableHttp = true, .EnableConnKey = keyOn, .ConnKey = std::move(key),
                            .EnableStatusPage = status};
}

struct KeyCase {
  std::string name;
  bool keyOn;
  // Extra request headers for the handshake, in sending order. A vector of pairs rather than a
  // map, because FirstValueCounts has to send the name "Key" twice.
  std::vector<std::pair<std::string, std::string>> headers;
  bool accepted;
};

class ServerKey : public ::testing::TestWithParam<KeyCase> {};

// The server's key is fixed at "s3cret"; the cases vary the switch and the headers sent.
TEST_P(ServerKey, AcceptsOnlyTheExactKey) {
  const KeyCase& c = GetParam();
  ScopedLogCapture logs;
  TestServer srv(Config(c.keyOn, "s3cret"));
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    const auto ec = co_await peer.Handshake(srv.Port(), "/", c.headers);
    // A refused upgrade makes the handshake fail, but the HTTP answer is still kept in
    // peer.response, so status and body can be checked after the error.
    if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(peer.response.result_int(), 101);
      co_return;
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(peer.response.result_int(), 401);
    EXPECT_EQ(peer.response.body(), "Access denied!\n");
    // Only the framing; no header of the program's own.
    EXPECT_EQ(peer.response.count(beast::http::field::content_type), 0u);
  });
  // A refusal has to leave the log completely empty, not just free of errors. Accepted connections
  // are left out, as this test makes no claim about what they log.
  if (!c.accepted) {
    EXPECT_EQ(logs->All(), "");
  }
}

// The refused keys are near misses of "s3cret": other case, 5 of its 6 characters, one character
// too many, and none. Header names compare without regard to case while the value must match
// exactly, so "kEY" passes and "S3CRET" does not. With two "Key" headers the first decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerKey,
    ::testing::Values(KeyCase{"Missing", true, {}, false},
                      KeyCase{"OtherCase", true, {{"Key", "S3CRET"}}, false},
                      KeyCase{"Prefix", true, {{"Key", "s3cre"}}, false},
                      KeyCase{"Longer", true, {{"Key", "s3cretx"}}, false},
                      KeyCase{"Empty", true, {{"Key", ""}}, false},
                      KeyCase{"Right", true, {{"Key", "s3cret"}}, true},
                      KeyCase{"HeaderNameAnyCase", true, {{"kEY", "s3cret"}}, true},
                      KeyCase{"FirstValueCounts", true, {{"Key", "s3cret"}, {"Key", "other"}}, true},
                      KeyCase{"OffIgnoresKey", false, {{"Key", "whatever"}}, true}),
    [](const auto& info) { return info.param.name; });

// The oracle is std::string's own ==. The pair with an embedded NUL is built with an explicit
// length of 3, so the strings differ only behind the NUL; a comparison that stopped there would
// wrongly call them equal.
TEST(ConnKeyMatches, SameOutcomeAsByteComparison) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a", ""}, {"", "a"}, {"abc", "abc"}, {"abc", "abd"}, {"abc", "ab"},
      {"Abc", "abc"}, {std::string("a\0b", 3), std::string("a\0c", 3)}, {std::string(100, 'x'), std::string(100, 'x')},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(ConnKeyMatches(got, want), got == want) << got;
}

class ServerVersion : public ::testing::TestWithParam<bool> {};

TEST_P(ServerVersion, AnswersAnyClientRecordWithItsOwn) {
  const bool status = GetParam();
  TestServer srv(Config(false, {}, status));
  // Compared byte for byte, so the order of the keys and the closing newline are part of what is
  // tested. Only the status_page value depends on the parameter.
  const std::string want = std::string(R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":)") +
                           (status ? "true" : "false") + "}\n";
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPeer usual(ex);
    CO_REQUIRE(!(co_await usual.Handshake(srv.Port())));
    const std::string r1 = co_await usual.NegotiateVersion();
    EXPECT_EQ(r1, want);

    // The client's record is not looked at.
    TestPeer odd(ex);
    CO_REQUIRE(!(co_await odd.Handshake(srv.Port())));
    // Valid JSON without a single version field. It must get the same answer as a proper record,
    // whereas text that is not JSON ends the connection, as
    // BadVersionRecordEndsConnectionWithoutHub shows.
    co_await odd.Send("{}\n");
    beast::flat_buffer buf;
    // Read straight from the stream: no reader was started on this peer, and a Beast stream allows
    // one pending read at a time.
    auto [ec, n] = co_await odd.ws.async_read(buf, kTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), want);
    // The first number counts tunnels, the second the proxied connections inside them. Both peers
    // are still open here, hence 2 and 0. It is polled, so the test does not rely on the tunnel
    // being counted by the time its answer arrives.
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{2, 0}; }));
  });
}

INSTANTIATE_TEST_SUITE_P(StatusPage, ServerVersion, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(ServerEndpoint, BadVersionRecordEndsConnectionWithoutHub) {
  TestServer srv(Config());
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(!(co_await peer.Handshake(srv.Port())));
    // Sent where the version record is due, so the server fails on it before any tunnel exists.
    co_await peer.Send("not json");
    peer.StartReader();
    CO_REQUIRE(co_await peer.WaitEnded());
    // 1007 is WebSocket's close code for a payload that does not fit its type.
    EXPECT_EQ(peer.ws.reason().code, 1007);
    // Read once, without polling: the connection must not be counted at the moment the peer sees
    // it end.
    EXPECT_EQ(srv.Counts(), (Counts{0, 0}));
  });
}

TEST(ServerEndpoint, IgnoresBinaryMessages) {
  ScopedLogCapture logs;
  TestServer srv(Config());
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    // The binary and the text "est" share this id on purpose. Had the server taken up the binary
    // one, the id would be in use and the later text message would be refused with "finish"
    // instead of answered with "data".
    const SortableId id = SortableId::New();
    ProxyEstMessage est;
    est.Addr = echo.Addr();
    // A whole valid "est", but binary: dropped unread.
    co_await peer.SendBinary(EncodeEst(id, est));
    co_await peer.SendBinary("\x00\x01 binary");
    // Silence alone would not prove that the message was dropped, as the target might have been
    // dialled without a reply; the accept count below rules that out.
    auto none = co_await peer.Next(300ms);
    EXPECT_FALSE(none);
    EXPECT_EQ(echo.Accepted(), 0u);
    // The same request as text now works, which shows that the binary messages neither ended the
    // tunnel nor claimed the id.
    co_await peer.SendEst(id, ProxyTypeSocks5, echo.Addr());
    auto m = co_await peer.NextMsg();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "data");
  });
  EXPECT_EQ(logs->Count("error proxy:"), 0u) << logs->All();
}

// A heartbeat padded with an unknown key to exactly `size` bytes.
std::string PaddedHeartBeat(std::size_t size) {
  const std::string head = R"({"id":"000000000000000000000000000","type":"heart_beat","data":null,"pad":")";
  const std::string tail = "\"}\n";
  // size must be at least the length of head and tail together; the subtraction is unsigned, so a
  // smaller size would wrap round to a huge count.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ServerEndpoint, MessageOverEightMiBEndsTunnelAndClosesTargets) {
  ScopedLogCapture logs;
  TestServer srv(Config());
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the recorder target, which adds an entry for each connection it accepts; the
    // test reads the entries while the connections are still running.
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    // Two connections of different proxy types, so that the teardown is seen to reach both.
    const SortableId a = SortableId::New(), b = SortableId::New();
    co_await peer.SendEst(a, ProxyTypeSocks5, recorder.Addr());
    co_await peer.SendEst(b, ProxyTypeHttps, recorder.Addr());
    // One reply for each "est", in whatever order they come. After both, the two targets are
    // connected and the large message cannot overtake a dial.
    CO_REQUIRE(co_await peer.NextMsg());
    CO_REQUIRE(co_await peer.NextMsg());

    // Exactly at the limit: read and handled like any message.
    co_await peer.Send(PaddedHeartBeat(kServerReadLimit));
    co_await peer.SendData(a, "after");
    // Entries stand in the order of acceptance, which need not be the order of the "est" messages,
    // so "after" may turn up in either. Its arrival proves that a message of exactly the limit
    // left the tunnel working.
    CO_REQUIRE(co_await Eventually([&] { return received->size() == 2 && ((*received)[0]->bytes == "after" || (*received)[1]->bytes == "after"); }));

    // One byte over the limit is enough to end the whole tunnel; 1009 is WebSocket's code for a
    // message too big.
    co_await peer.Send(PaddedHeartBeat(kServerReadLimit + 1));
    CO_REQUIRE(co_await peer.WaitEnded());
    EXPECT_EQ(peer.ws.reason().code, 1009);
    // Polled, because the peer can see the close before the server has finished closing the
    // targets.
    EXPECT_TRUE(co_await Eventually([&] { return (*received)[0]->ended && (*received)[1]->ended; }));
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{0, 0}; }));
  });
  // The oversized message is logged once, as a failure of the tunnel. The two connections that go
  // down with it must not be reported as proxy errors of their own.
  EXPECT_EQ(logs->Count("msg=\"error reading webSocket message:"), 1u) << logs->All();
  EXPECT_EQ(logs->Count("error proxy:"), 0u) << logs->All();
}

TEST(ServerEndpoint, ClientClosingEndsItsConnectionsAndLeavesCounts) {
  TestServer srv(Config());
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer leaving(ex), staying(ex);
    CO_REQUIRE(co_await leaving.Open(srv.Port()));
    CO_REQUIRE(co_await staying.Open(srv.Port()));
    for (int i = 0; i < 3; ++i) {
      co_await leaving.SendEst(SortableId::New(), ProxyTypeSocks5, recorder.Addr());
      // Waiting for each reply before going on means that every connection is up when the counts
      // are read below, so they need no polling: 2 tunnels and 3 + 1 = 4 connections.
      CO_REQUIRE(co_await leaving.NextMsg());
    }
    co_await staying.SendEst(SortableId::New(), ProxyTypeSocks5, recorder.Addr());
    CO_REQUIRE(co_await staying.NextMsg());
    EXPECT_EQ(srv.Counts(), (Counts{2, 4}));

    co_await leaving.Close();
    // The client that leaves takes its tunnel and its 3 connections with it, so 2 and 4 become 1
    // and 1.
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{1, 1}; }));
    EXPECT_TRUE(co_await Eventually([&] {
      int ended = 0;
      // ended is a flag and adds 0 or 1. Exactly 3 of the 4 entries must have ended; a fourth
      // would mean that the staying client lost its connection too.
      for (const auto& r : *received) ended += r->ended;
      return ended == 3;
    }));
    // The other client's connection is untouched.
    auto none = co_await staying.Next(200ms);
    EXPECT_FALSE(none);
  });
}

TEST(ServerEndpoint, StoppingTheServerTearsDownEveryTunnel) {
  TestServer srv(Config());
  // Declared outside the coroutine so that it can be joined after RunTest has returned.
  std::thread stopper;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    co_await peer.SendEst(SortableId::New(), ProxyTypeSocks5, recorder.Addr());
    CO_REQUIRE(co_await peer.NextMsg());
    EXPECT_EQ(srv.Counts(), (Counts{1, 1}));
    // Stop gets a thread of its own because the coroutine has to keep running to take part in the
    // close. If Stop waits for the tunnels to end, calling it here would hold up the very peer it
    // waits for.
    stopper = std::thread([&] { srv.server->Stop(); });
    CO_REQUIRE(co_await peer.WaitEnded());
    EXPECT_TRUE(co_await Eventually([&] { return srv.Counts() == Counts{0, 0}; }));
    EXPECT_TRUE(co_await Eventually([&] { return (*received)[0]->ended; }));
  });
  // The thread uses srv by reference, so it must be finished before srv goes out of scope;
  // destroying a thread that was not joined would also terminate the program.
  stopper.join();
}

TEST(ServerEndpoint, ServesOnlyBelowItsBasePath) {
  TestServer srv(Config(), "/ws/");
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestPeer atBase(ex);
    // Open goes further than Handshake, so the base path and anything below it must carry a
    // working tunnel and not just an upgrade.
    CO_REQUIRE(co_await atBase.Open(srv.Port(), "/ws/"));
    TestPeer below(ex);
    CO_REQUIRE(co_await below.Open(srv.Port(), "/ws/deeper"));
    TestPeer root(ex);
    const auto ec = co_await root.Handshake(srv.Port(), "/");
    EXPECT_TRUE(ec);
    EXPECT_EQ(root.response.result_int(), 404);
    TestPeer noSlash(ex);
    // The base path without its closing slash is redirected rather than refused, and the query is
    // kept. The handshake does not follow redirects, so it reports an error and leaves the 301 in
    // response.
    const auto ec2 = co_await noSlash.Handshake(srv.Port(), "/ws?x=1");
    EXPECT_TRUE(ec2);
    EXPECT_EQ(noSlash.response.result_int(), 301);
    EXPECT_EQ(noSlash.response[beast::http::field::location], "/ws/?x=1");
  });
}

}  // namespace
}  // namespace burrow::tunnel::testing
