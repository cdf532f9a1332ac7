// The server's side of the wire extension, driven through the real server
// by a peer that speaks frames, with real targets on loopback.

#include <string>
#include <vector>

#include <boost/asio/socket_base.hpp>
#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/ext_tcp_est.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel::testing {
namespace {

// EnableExt is not named and keeps its default. That default has to be on, as the test using this
// config opens its tunnel with OpenExt.
const BurrowServerConfig kHttpOff{.EnableHttp = false, .EnableConnKey = false, .ConnKey = {},
                                  .EnableStatusPage = false};

std::string Text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Frames carry the reason as a raw byte, so tests convert the enum here both to build a FINISH and
// to check one.
std::uint8_t Code(FinishReason r) { return static_cast<std::uint8_t>(r); }

// No frame but the server's PINGs arrives for a while.
asio::awaitable<void> ExpectNoFrame(TestPeer& peer, std::chrono::milliseconds window = 300ms) {
  // The end is fixed once and each wait gets only the time left. Were the full window given to
  // every wait, a steady flow of PINGs could keep the loop going for ever.
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return;
    auto in = co_await peer.Next(end - now);
    if (!in) co_return;
    const auto f = ParseFrame(in->payload);
    // PINGs are passed over because the server sends them on its own account at moments a test
    // cannot foresee. A text message, an unreadable frame or a frame of another kind is a failure;
    // an unreadable one is reported as kind -1.
    if (!in->text && f && f->kind == kTestPing) continue;
    ADD_FAILURE() << "unexpected message, kind " << (f ? int(f->kind) : -1) << ", "
                  << in->payload.size() << " bytes";
    co_return;
  }
}

// Exactly `n` bytes from `s`, or what came before `limit` ran out.
asio::awaitable<std::string> ReadFor(tcp::socket& s, std::size_t n,
                                     std::chrono::steady_clock::duration limit = 10s) {
  using namespace asio::experimental::awaitable_operators;
  std::string got(n, '\0');
  asio::steady_timer timer(s.get_executor(), limit);
  // Whichever finishes first cancels the other. Errors come back as values in the tuple and not as
  // exceptions, so a stream that ends early also counts as the read finishing, with fewer than n
  // bytes.
  auto r = co_await (asio::async_read(s, asio::buffer(got), kTuple) || timer.async_wait(kTuple));
  // When the timer wins, the result is an empty string, whatever had been read by then.
  if (r.index() != 0) co_return std::string();
  // Cuts the buffer to the bytes really read. With n = 1 on a connection closed without data that
  // is 0, so the caller gets "" just as it does after a timeout.
  got.resize(std::get<1>(std::get<0>(r)));
  co_return got;
}

// A listener whose accept queue is full, so that a dial to it stays
// unanswered (its SYN is dropped) until Release makes room; the dial's
// retried SYN then gets through, about a second later.
class StalledTarget {
 public:
  // Port 0 lets the system pick a free port. On Linux a backlog of 0 still holds one finished
  // connection, and filler_ takes that place. Its connect returns although nobody accepts, since
  // the kernel completes the handshake by itself.
  explicit StalledTarget(asio::any_io_executor ex) : acceptor_(ex), filler_(ex) {
    const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Makes room and returns the next connection: the server's dial.
  asio::awaitable<tcp::socket> Release() {
    // The queue is served in order, so the first connection accepted is filler_'s own, which is
    // thrown away to make room. The second accept then waits for the server's retried dial. Call
    // this once per target: a second call would take a real connection for the filler and close
    // it.
    auto filler = co_await acceptor_.async_accept(asio::use_awaitable);
    filler.close();
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }

 private:
  tcp::acceptor acceptor_;
  tcp::socket filler_;
};

// ---------------------------------------------------------------- negotiation

struct NegCase {
  std::string name;
  std::uint64_t announced;  // 0: the plain record
  bool enableExt;
  // The whole record the server must answer with, newline included.
  std::string answer;
};

class ServerExtNegotiation : public ::testing::TestWithParam<NegCase> {};

TEST_P(ServerExtNegotiation, NamesTheExtensionOnlyWhenBothSpeakIt) {
  const NegCase& c = GetParam();
  BurrowServerConfig config = kHttpOn;
  // Set explicitly in both directions, so that the cases do not depend on the default.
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

// The two records differ only in the last key, "burrow_ext". A client that did not announce the
// extension has to get the plain one unchanged, byte for byte.
const std::string kPlainRecord = R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n";
const std::string kExtRecord =
    R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false,"burrow_ext":1})" "\n";

// The server names its own version and does not echo the client's: 7 is answered with 1. With the
// extension switched off, an announcing client gets the same bytes as a plain one.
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
    // The plain answer means that no extension was agreed, so the frame sent below is just a
    // binary message to this server.
    CO_REQUIRE(co_await peer.NegotiateVersion(1) == kPlainRecord);
    peer.StartReader();
    // Used for the frame and then for the text "est". If the OPEN had been taken up, the id would
    // be occupied and the "est" would get "finish" in place of the reply.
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

// ---------------------------------------------------------------- opening

TEST(ServerExtOpen, EarlyStreamQueuesDataDuringTheDialAndSendsNoReply) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Holds the dial open for as long as the test wants, so what the server does with data that
    // arrives meanwhile can be watched.
    StalledTarget target(ex);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    // A fixed seed, so that a failure can be repeated with the same bytes.
    std::mt19937_64 rng(7);
    const SortableId id = SortableId::New();
    const std::string first = "first bytes|";
    // A large block between two short marks, 102408 bytes in all, so that loss or reordering shows
    // at either edge. The total has to stay within kInitialWindow, because no credit comes while
    // the dial hangs.
    const std::vector<std::string> data = {"one|", RandomBytes(100 * 1024, rng), "|two"};
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, target.Addr(), first));
    for (const auto& d : data) co_await peer.SendBinary(DataFrame(id, d));
    // Neither a reply nor credit while the target is being dialled.
    co_await ExpectNoFrame(peer);

    tcp::socket conn = co_await target.Release();
    // The target must get the OPEN's own payload first and then the DATA frames in the order sent:
    // 12 + 102408 = 102420 bytes.
    std::string want = first;
    for (const auto& d : data) want += d;
    const std::string got = co_await ReadFor(conn, want.size());
    // Compared inside EXPECT_TRUE, so that a failure prints the sizes and not 100 KiB of random
    // bytes.
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes, or out of order";

    // The target's answer comes back as DATA.
    co_await asio::async_write(conn, asio::buffer(std::string_view("answer")), asio::use_awaitable);
    // NextFrame hands out CREDIT frames too, as the credit test further down uses it for them.
    // Expecting DATA here therefore also says that writing these 102420 bytes does not bring a
    // CREDIT first.
    auto f = co_await peer.NextFrame();
    CO_REQUIRE(f);
    EXPECT_EQ(f->kind, kTestData);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->payload, "answer");
    // Its end of stream ends the stream.
    conn.shutdown(tcp::socket::shutdown_send);
    // The target closed only its sending side, yet the server ends the whole stream. An orderly
    // end of stream is reported as Ended, in contrast to the Reset that a broken connection gives.
    auto end = co_await peer.NextFrame();
    CO_REQUIRE(end);
    EXPECT_EQ(end->kind, kTestFinish);
    EXPECT_EQ(end->reason, Code(FinishReason::Ended));
  });
}

struct ReplyCase {
  std::string name;
  std::uint8_t proxyType;
  std::string reply;
};

class ServerExtReply : public ::testing::TestWithParam<ReplyCase> {};

// Runs both ways of opening on one tunnel. Without the early flag the client waits for the proxy
// reply; with it the client has gone ahead, and a reply would be mistaken for data from the
// target.
TEST_P(ServerExtReply, GoesAsTheFirstDataFrameUnlessTheOpenIsEarly) {
  const ReplyCase& c = GetParam();
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, c.proxyType, false, echo.Addr()));
    auto reply = co_await peer.NextFrame();
    CO_REQUIRE(reply);
    EXPECT_EQ(reply->kind, kTestData);
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->tag, 0);
    EXPECT_EQ(reply->payload, c.reply);

    // The echo has to be the very next frame, so a proxy reply sent twice would be caught here.
    co_await peer.SendBinary(DataFrame(id, "ping"));
    auto echoed = co_await peer.NextFrame();
    CO_REQUIRE(echoed);
    EXPECT_EQ(echoed->kind, kTestData);
    EXPECT_EQ(echoed->payload, "ping");

    // The same type opened early: the echo is the first thing back.
    const SortableId early = SortableId::New();
    // The payload "hi" goes out with the OPEN and returns from the echo target. A reply sent by
    // mistake would come before it and fail the check of the payload. The first stream is still
    // open, which is why the id is checked as well.
    co_await peer.SendBinary(OpenFrame(early, c.proxyType, true, echo.Addr(), std::string_view("hi")));
    auto first = co_await peer.NextFrame();
    CO_REQUIRE(first);
    EXPECT_EQ(first->id, early);
    EXPECT_EQ(first->payload, "hi");
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerExtReply,
                         ::testing::Values(ReplyCase{"Socks5", ProxyTypeSocks5, Text(kSocks5Reply)},
                                           ReplyCase{"Connect", ProxyTypeHttps, std::string(kConnectReply)}),
                         [](const auto& info) { return info.param.name; });

struct DialCase {
  std::string name;
  // The target's address; a stalled target's when empty.
  std::string addr;
  FinishReason reason;
};

class ServerExtDialFailure : public ::testing::TestWithParam<DialCase> {};

TEST_P(ServerExtDialFailure, FinishesWithItsReason) {
  const DialCase& c = GetParam();
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Made for every case but dialled only by the one with an empty address. It is not released,
    // so both dials of that case stay unanswered.
    StalledTarget stalled(ex);
    const std::string addr = c.addr.empty() ? stalled.Addr() : c.addr;
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const std::vector<bool> earlyOrNot = {false, true};
    // The two opens run one after the other, so the timed-out case waits for two full dial
    // timeouts; that is why RunTest gets 60 seconds here.
    for (const bool early : earlyOrNot) {
      const SortableId id = SortableId::New();
      co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, early, addr));
      // Data for a stream that will not connect. It must vanish with the stream and not cause a
      // frame of its own.
      co_await peer.SendBinary(DataFrame(id, "lost"));
      // The server gives up only after kDialTimeout, so the wait has to be longer than that; the 5
      // seconds are slack.
      auto f = co_await peer.NextFrame(kDialTimeout + 5s);
      CO_REQUIRE(f);
      EXPECT_EQ(f->kind, kTestFinish) << "early " << early;
      EXPECT_EQ(f->id, id);
      EXPECT_EQ(f->reason, Code(c.reason)) << "early " << early;
    }
    // One FINISH per failed open and nothing more, neither a second FINISH nor credit for the lost
    // data.
    co_await ExpectNoFrame(peer);
  }, 60s);
  // The dial's error is logged as for a plain stream.
  EXPECT_EQ(logs->Count("dial tcp "), 2u) << logs->All();
}

// The refused address is a loopback port with no listener, which answers a dial with an immediate
// refusal. The empty address selects the stalled target.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerExtDialFailure,
    ::testing::Values(DialCase{"Refused", "127.0.0.1:" + std::to_string(ClosedPort()), FinishReason::Refused},
                      DialCase{"TimedOut", "", FinishReason::TimedOut}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- flow control

TEST(ServerExtFlow, DataBeyondTheWindowFinishesOnlyThatStream) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Its dial hangs, so nothing sent to this stream can be written out and the window stays used
    // up.
    StalledTarget stalled(ex);
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    std::mt19937_64 rng(11);
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, stalled.Addr()));
    // The whole initial window is taken while the target is not written to.
    constexpr std::size_t kChunk = 64 * 1024;
    // The loop below sends whole chunks. If they did not divide the window evenly, the last one
    // would overshoot it and trigger the violation too early.
    static_assert(kInitialWindow % kChunk == 0);
    for (std::size_t sent = 0; sent < kInitialWindow; sent += kChunk)
      co_await peer.SendBinary(DataFrame(id, RandomBytes(kChunk, rng)));

    // Another stream is served meanwhile.
    const SortableId other = SortableId::New();
    // A stream whose window is full must not hold up the others: the server still has to read this
    // OPEN and its data and pass them on.
    co_await peer.SendBinary(OpenFrame(other, ProxyTypeSocks5, true, recorder.Addr(), std::string_view("abc")));
    co_await peer.SendBinary(DataFrame(other, "def"));
    EXPECT_TRUE(co_await Eventually([&] { return received->size() == 1 && (*received)[0]->bytes == "abcdef"; }));
    // Nothing was written for the first: no credit for it.
    co_await ExpectNoFrame(peer);

    // The window is filled to the last byte, so this single byte is the violation.
    co_await peer.SendBinary(DataFrame(id, "x"));
    // Release returns only once the server's dial gets through. The test therefore relies on the
    // dial still going on after the violation; if the server gave it up at once, the accept would
    // wait for a connection that does not come.
    tcp::socket late = co_await stalled.Release();
    auto f = co_await peer.NextFrame();
    CO_REQUIRE(f);
    EXPECT_EQ(f->kind, kTestFinish);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->reason, Code(FinishReason::FlowViolation));
    // What the client sent is dropped with the stream.
    const std::string got = co_await ReadFor(late, 1, 3s);
    EXPECT_EQ(got, "");

    // The other stream and the tunnel go on.
    co_await peer.SendBinary(DataFrame(other, "ghi"));
    EXPECT_TRUE(co_await Eventually([&] { return (*received)[0]->bytes == "abcdefghi"; }));
  });
  // The violation is logged once, for the one stream that broke the limit.
  EXPECT_EQ(logs->Count(ErrFlowViolation.Text()), 1u) << logs->All();
}

TEST(ServerExtFlow, GrantsWhatTheTargetTookAndTheTargetGetsEveryByte) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    std::mt19937_64 rng(5);
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, recorder.Addr()));
    // Four windows' worth, sent only as credit comes.
    constexpr std::size_t kChunk = 32 * 1024;
    // The first window is free and the remaining three have to be granted, so the transfer cannot
    // finish unless the server keeps returning credit.
    const std::size_t total = 4 * kInitialWindow;
    // The client's own account of what it may still send: it starts at the initial window, falls
    // with every chunk and rises with each CREDIT.
    std::uint64_t credit = kInitialWindow;
    std::string want;
    while (want.size() < total) {
      // Sends a chunk only when the credit covers all of it. With the account at 0, a grant of 50
      // KiB lets one chunk of 32 KiB go and leaves 18 KiB, so the loop waits again.
      while (credit < kChunk) {
        auto f = co_await peer.NextFrame();
        CO_REQUIRE(f);
        // The recorder's stream has nothing else to report here. A FINISH, or credit for another
        // id, would mean that the accounts have gone wrong, and the test stops at once.
        CO_REQUIRE(f->kind == kTestCredit && f->id == id);
        EXPECT_GT(f->value, 0u);
        credit += f->value;
      }
      const std::string chunk = RandomBytes(kChunk, rng);
      co_await peer.SendBinary(DataFrame(id, chunk));
      credit -= kChunk;
      want += chunk;
    }
    // All bytes may have been sent but not yet recorded, so the size is polled first and the
    // content compared once it is complete.
    CO_REQUIRE(co_await Eventually([&] { return received->size() == 1 && (*received)[0]->bytes.size() >= total; }));
    EXPECT_TRUE((*received)[0]->bytes == want);
  });
}

// ---------------------------------------------------------------- ends

TEST(ServerExtEnd, TargetResetFinishesWithReset) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Waits for one byte, so that the reset comes after the connection is in use and cannot be
    // taken for a failed dial.
    TestTarget resetter(ex, [](tcp::socket s) -> asio::awaitable<void> {
      char c;
      co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
      // A linger time of 0 makes close send a reset in place of an orderly end. It has to be set
      // before the close to have any effect.
      s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    // The "x" is the byte the target waits for; without it the reset would not happen.
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, resetter.Addr(), std::string_view("x")));
    auto f = co_await peer.NextFrame();
    CO_REQUIRE(f);
    EXPECT_EQ(f->kind, kTestFinish);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->reason, Code(FinishReason::Reset));
  });
}

struct ClientEndCase {
  std::string name;
  FinishReason reason;
  // True when the target must see a connection reset, false when it must see an ordinary end of
  // stream.
  bool targetReset;
};

class ServerExtClientFinish : public ::testing::TestWithParam<ClientEndCase> {};

TEST_P(ServerExtClientFinish, EndsTheTargetAsTheReasonSays) {
  const ClientEndCase& c = GetParam();
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, recorder.Addr(), std::string_view("abc")));
    // Makes sure that the target is connected and has the first bytes, so the FINISH below meets a
    // running stream and not a dial.
    CO_REQUIRE(co_await Eventually([&] { return received->size() == 1 && (*received)[0]->bytes == "abc"; }));
    co_await peer.SendBinary(DataFrame(id, "def"));
    // Follows the DATA directly, so "def" may still be queued in the server when the FINISH is
    // read. For an orderly end the server has to write it out before it closes.
    co_await peer.SendBinary(FinishFrame(id, Code(c.reason)));
    CO_REQUIRE(co_await Eventually([&] { return (*received)[0]->ended; }));
    const Received& r = *(*received)[0];
    // Nothing is asked of the bytes in this case: a reset may discard data on its way, so "def"
    // can arrive or be lost.
    if (c.targetReset) {
      EXPECT_EQ(r.endError, asio::error::connection_reset) << r.endError.message();
    } else {
      EXPECT_EQ(r.endError, asio::error::eof) << r.endError.message();
      // What was sent before the FINISH got there.
      EXPECT_EQ(r.bytes, "abcdef");
    }
    // No FINISH comes back for the client's own.
    co_await ExpectNoFrame(peer);
  });
}

// Failed ends the target in the same orderly way as Ended; of these three reasons only Reset is
// passed on as a reset.
INSTANTIATE_TEST_SUITE_P(Cases, ServerExtClientFinish,
                         ::testing::Values(ClientEndCase{"Ended", FinishReason::Ended, false},
                                           ClientEndCase{"Failed", FinishReason::Failed, false},
                                           ClientEndCase{"Reset", FinishReason::Reset, true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- refusals

TEST(ServerExtRefusal, HttpTypesWithHttpOffAreNotAllowed) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOff);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    // Both HTTP types are tried on one tunnel, which also shows that the first refusal leaves the
    // tunnel usable.
    const std::vector<std::uint8_t> types = {ProxyTypeHttp, ProxyTypeHttps};
    for (const std::uint8_t type : types) {
      const SortableId id = SortableId::New();
      // The OPEN carries a complete request, so the server has everything it would need to dial
      // and forward. The refusal must come before any of that, as the accept count of 0 confirms.
      co_await peer.SendBinary(OpenFrame(id, type, false, echo.Addr(), std::string_view("GET / HTTP/1.1\r\n\r\n")));
      auto f = co_await peer.NextFrame();
      CO_REQUIRE(f);
      EXPECT_EQ(f->kind, kTestFinish);
      EXPECT_EQ(f->id, id);
      EXPECT_EQ(f->reason, Code(FinishReason::NotAllowed));
    }
    EXPECT_EQ(echo.Accepted(), 0u);
    // The refusal is logged after its FINISH has gone out.
    EXPECT_TRUE(co_await Eventually(
        [&] { return logs->Count("error proxy:" + HttpProxyNotSupported.Text()) == 2u; }))
        << logs->All();
  });
}

TEST(ServerExtRefusal, IdInUseFailsAndLeavesTheHolderAlone) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto received = std::make_shared<std::vector<std::shared_ptr<Received>>>();
    TestTarget recorder(ex, Recorder(received));
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, recorder.Addr(), std::string_view("a")));
    // A second OPEN under an id that is already taken, sent without waiting, so the first may
    // still be dialling.
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, true, recorder.Addr(), std::string_view("b")));
    auto f = co_await peer.NextFrame();
    CO_REQUIRE(f);
    // This FINISH carries the id of a stream that is alive. It answers the second OPEN only; the
    // stream that holds the id has to go on, as the rest of the test checks.
    EXPECT_EQ(f->kind, kTestFinish);
    EXPECT_EQ(f->reason, Code(FinishReason::Failed));
    co_await peer.SendBinary(DataFrame(id, "c"));
    // "a" came with the first OPEN and "c" after the refusal. The "b" of the refused OPEN must be
    // missing, and a single entry shows that no second connection had reached the target.
    EXPECT_TRUE(co_await Eventually([&] { return received->size() == 1 && (*received)[0]->bytes == "ac"; }));
    EXPECT_FALSE((*received)[0]->ended);
  });
}

struct BadFrameCase {
  std::string name;
  // The raw bytes of the message, sent as they are.
  std::string frame;
};

class ServerExtBadFrame : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(ServerExtBadFrame, IsLoggedAndDropped) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    co_await peer.SendBinary(GetParam().frame);
    // No FINISH answers a frame that cannot be read; the log line is its only trace.
    co_await ExpectNoFrame(peer);
    const SortableId id = SortableId::New();
    // An ordinary OPEN on the same tunnel must still be answered, so one bad frame does not cost
    // the client its other streams.
    co_await peer.SendBinary(OpenFrame(id, ProxyTypeSocks5, false, echo.Addr()));
    auto f = co_await peer.NextFrame();
    CO_REQUIRE(f);
    EXPECT_EQ(f->kind, kTestData);
  });
  EXPECT_EQ(logs->Count("error proxy:" + ErrBadFrame.Text()), 1u) << logs->All();
}

// Each frame breaks the format in a different place: a kind with no id after it, a whole head with
// an unknown kind, a credit of only 2 bytes, and an OPEN cut to its first 30 bytes so that the end
// of its address is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerExtBadFrame,
    ::testing::Values(BadFrameCase{"KindOnly", std::string(1, char(kTestData))},
                      BadFrameCase{"UnknownKind", FrameHead(9, SortableId::New()) + "x"},
                      BadFrameCase{"ShortCredit", FrameHead(kTestCredit, SortableId::New()) + "ab"},
                      BadFrameCase{"AddressPastTheEnd",
                                   OpenFrame(SortableId::New(), 0, false, "127.0.0.1:1").substr(0, 30)}),
    [](const auto& info) { return info.param.name; });

// Unlike the bad frames above, these are well formed and can occur in normal use: a client may
// still be sending on a stream while the server's FINISH is on its way. They get neither an answer
// nor a log line.
TEST(ServerExtRefusal, FramesForUnknownIdsAreDroppedSilently) {
  ScopedLogCapture logs;
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendBinary(DataFrame(id, "x"));
    co_await peer.SendBinary(CreditFrame(id, 100));
    co_await peer.SendBinary(FinishFrame(id, 0));
    co_await ExpectNoFrame(peer);
  });
  EXPECT_EQ(logs->Count("error proxy:"), 0u) << logs->All();
}

TEST(ServerExtPing, AnswersPingsAndMeasuresItsOwn) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    // The server pings from the start, to learn the round trip.
    auto in = co_await peer.Next();
    // Taken with Next because the PING itself is wanted here. The other tests count on NextFrame
    // not handing it out, as the server pings from the start.
    CO_REQUIRE(in && !in->text);
    const auto ping = ParseFrame(in->payload);
    CO_REQUIRE(ping);
    EXPECT_EQ(ping->kind, kTestPing);
    // A PING belongs to the tunnel and not to a stream, so its id is the default one.
    EXPECT_EQ(ping->id, SortableId{});
    // A PONG returns the value of the PING unchanged, which lets the sender match the two.
    co_await peer.SendBinary(PingFrame(kTestPong, ping->value));

    // All eight bytes differ, so a value that came back cut short or with its bytes in another
    // order would not compare equal.
    co_await peer.SendBinary(PingFrame(kTestPing, 0x0102030405060708ull));
    auto pong = co_await peer.NextFrame();
    CO_REQUIRE(pong);
    EXPECT_EQ(pong->kind, kTestPong);
    EXPECT_EQ(pong->value, 0x0102030405060708ull);
  });
}

}  // namespace
}  // namespace burrow::tunnel::testing
