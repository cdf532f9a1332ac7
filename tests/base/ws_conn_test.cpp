/*
 * Tests WebSocket connections end to end over loopback: messages, compression, liveness, write
 * order, read limits, closing, and the accepting and dialling sides. Most tests run a coroutine on
 * RunOnLoop, start a TestWsServer, join a client to it with ConnectPair, and check what one end
 * sees when the other acts. Background readers, writers, relays and proxies are detached
 * coroutines that refer to objects in the test's frame, so many tests poll a done flag before they
 * return. EXPECT does not stop a coroutine, which is why a failed setup is followed by an explicit
 * co_return.
 */
#include "base/ws_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/ws_accept.hpp"
#include "base/ws_dial.hpp"
#include "ws_pair.hpp"

namespace burrow::wstest {
namespace {

// Compress whatever the peer agreed to.
constexpr WsCompressPolicy kCompressAll{0, SIZE_MAX};

struct PairOptions {
  ServerOptions server;
  DialOptions dial;
};

// The default policy on both sides, or with `compress` every message deflated.
PairOptions Compressing(bool compress) {
  PairOptions o;
  if (compress) {
    o.server.accept.compression = kCompressAll;
    o.dial.compression = kCompressAll;
  }
  return o;
}

// 7 and 26 share no factor, so 26 consecutive bytes hold each letter once. Seed 0 gives a, h, o,
// v, c and so on. The same n and seed give the same text, which lets a receiver rebuild what it
// should have got.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return s;
}

TEST(WsConn, MessagesRoundTripBothWaysWithAndWithoutDeflate) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compress all" : "default policy");
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      const PairOptions o = Compressing(compress);
      TestWsServer server(ex, o.server);
      auto p = co_await ConnectPair(server, o.dial);
      EXPECT_FALSE(p.client_err) << p.client_err.Text();
      EXPECT_FALSE(p.server_err) << p.server_err.Text();
      // Without both ends the code below would dereference a null pointer.
      if (!p.client || !p.server) co_return;

      // Looked at in both rounds: deflate is offered under the default policy too. No context
      // takeover in either direction means that a message is compressed without reference to
      // earlier ones.
      const std::string offer(server.LastRequest()[http::field::sec_websocket_extensions]);
      EXPECT_NE(offer.find("permessage-deflate"), std::string::npos) << offer;
      EXPECT_NE(offer.find("client_no_context_takeover"), std::string::npos) << offer;
      EXPECT_NE(offer.find("server_no_context_takeover"), std::string::npos) << offer;

      auto bg = Context::Background(ex);
      // Each side reads into one string, as the read loops do: a message
      // shorter than the one before must not keep any of its bytes.
      std::string atServer, atClient;
      WsConn::MessageKind kind{};
      // The sizes sit around 512, 4096 and the default read limit of 32768. The drops from 4097 to
      // 100, from 100 to 0 and from 32768 to 3 would show bytes left over from a longer message.
      for (std::size_t size : {0, 1, 511, 512, 4096, 4097, 100, 0, 32768, 3, 32767}) {
        const std::string msg = Pattern(size, static_cast<char>(size));
        EXPECT_FALSE(co_await p.client->WriteText(bg, msg));
        EXPECT_FALSE(co_await p.server->Read(bg, atServer, kind));
        EXPECT_TRUE(atServer == msg) << "client to server, size " << size << ", got "
                                     << atServer.size() << " bytes";
        EXPECT_FALSE(co_await p.server->WriteText(bg, msg));
        EXPECT_FALSE(co_await p.client->Read(bg, atClient, kind));
        EXPECT_TRUE(atClient == msg) << "server to client, size " << size << ", got "
                                     << atClient.size() << " bytes";
      }
      p.client->Abort();
      p.server->Abort();
    });
  }
}

// A message many read steps long arrives whole, plain or deflated, and the
// buffer it grew is not kept once the next message is read.
// Forwards one TCP connection to a local port and counts the bytes of the
// side that dialled, to see what a message costs on the wire.
class CountingRelay {
 public:
  // The acceptor listens from construction on, so Port is valid and a client can connect before
  // Run has started.
  CountingRelay(asio::any_io_executor ex, std::uint16_t to)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        in_(ex),
        out_(ex),
        to_(to) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::size_t Upstream() const { return upstream_; }

  // Until either side closes, or Close.
  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    // Serves a single connection. Close cancels this wait, and Run then returns with nothing
    // relayed.
    auto [aec, in] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    in_ = std::move(in);
    auto [cec] = co_await out_.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), to_), asio::as_tuple(asio::use_awaitable));
    // Closing here also drops the side that dialled, which would otherwise wait for an answer that
    // cannot come.
    if (cec) co_return Close();
    // Whichever pump stops first calls Close, which closes both sockets and so stops the other
    // pump. That is how && comes to an end although it waits for both.
    co_await (pump(in_, out_, upstream_) && pump(out_, in_, downstream_));
  }

  // Called by each pump and by the test, so it runs several times; closing what is already closed
  // is harmless with the errors ignored.
  void Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    in_.close(ignored);
    out_.close(ignored);
  }

 private:
  asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::size_t& count) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      // Counted before the bytes are passed on, so once the server has read a message the count
      // already includes it.
      count += n;
      auto [wec, w] =
          co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    Close();
  }

  tcp::acceptor acceptor_;
  tcp::socket in_;
  tcp::socket out_;
  std::uint16_t to_;
  std::size_t upstream_ = 0;
  std::size_t downstream_ = 0;
};

// Deflate is for the JSON text. A binary message, the wire extension's
// frame of raw payload, goes out as it is even at a size the policy
// deflates: a connection that deflates once keeps the compressor's state
// for its whole life.
TEST(WsConn, OnlyTextMessagesAreDeflated) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const PairOptions o = Compressing(true);
    TestWsServer server(ex, o.server);
    CountingRelay relay(ex, server.Port());
    // The relay coroutine uses relay and this flag by reference. The test waits for the flag at
    // its end, so that neither goes away while Run is still going.
    bool relayDone = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await relay.Run();
          relayDone = true;
        },
        asio::detached);
    DialOptions dial = o.dial;
    // Sends the client through the relay instead of straight to the server; the relay knows the
    // server's port.
    dial.url = fmt::format("ws://127.0.0.1:{}/", relay.Port());
    auto p = co_await ConnectPair(server, std::move(dial));
    if (Connected(p)) {
      auto bg = Context::Background(ex);
      // Deflates to a few dozen bytes.
      const std::string msg(4000, 'z');
      for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        // Taken after the handshake, so the difference below is the cost of this one message and
        // not of the HTTP upgrade.
        const std::size_t before = relay.Upstream();
        Error err;
        if (binary) {
          err = co_await p.client->WriteBinary(bg, msg);
        } else {
          err = co_await p.client->WriteText(bg, msg);
        }
        EXPECT_FALSE(err) << err.Text();
        std::string got;
        WsConn::MessageKind kind{};
        err = co_await p.server->Read(bg, got, kind);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_TRUE(got == msg) << got.size() << " bytes arrived";
        EXPECT_EQ(kind, binary ? WsConn::MessageKind::Binary : WsConn::MessageKind::Text);
        const std::size_t wire = relay.Upstream() - before;
        if (binary) {
          // Sent as it is, the message costs its 4000 bytes plus a frame header. Deflated text has
          // to stay below 400.
          EXPECT_GE(wire, msg.size());
        } else {
          EXPECT_LT(wire, msg.size() / 10);
        }
      }
      p.client->Abort();
      p.server->Abort();
    }
    // Also reached when the pair failed to connect. It ends Run whether that is still accepting or
    // already pumping, and so lets the loop below finish.
    relay.Close();
    while (!relayDone) co_await Sleep(5ms);
  });
}

TEST(WsConn, LargeMessageArrivesWholeAndItsBufferIsGivenBack) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compress all" : "default policy");
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      const PairOptions o = Compressing(compress);
      TestWsServer server(ex, o.server);
      auto p = co_await ConnectPair(server, o.dial);
      if (!Connected(p)) co_return;
      // The message is 3 MiB and 7 bytes, far above the default limit of 32768, so the limit is
      // raised before the first Read.
      p.server->SetReadLimit(8 << 20);
      auto bg = Context::Background(ex);
      const std::string big = Pattern((3 << 20) + 7, 'b');
      std::string got;
      WsConn::MessageKind kind{};
      EXPECT_FALSE(co_await p.client->WriteText(bg, big));
      EXPECT_FALSE(co_await p.server->Read(bg, got, kind));
      EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
      EXPECT_FALSE(co_await p.client->WriteText(bg, "small"));
      // Reads into the same string on purpose: the capacity check below concerns the space that
      // the 3 MiB message left in it.
      EXPECT_FALSE(co_await p.server->Read(bg, got, kind));
      EXPECT_EQ(got, "small");
      EXPECT_LE(got.capacity(), WsConn::kRetainedReadBufferBytes);
      p.client->Abort();
      p.server->Abort();
    });
  }
}

// A reader in the background: its end, and when it came.
struct BackgroundReader {
  Error err;
  bool done = false;
  std::chrono::steady_clock::time_point end;
};

// Returns at once, while the coroutine keeps conn and r by reference until a read fails. Both must
// live until r.done is set, so a caller ends the connection and then calls WaitDone.
void StartReading(asio::any_io_executor ex, WsConn& conn, BackgroundReader& r) {
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        r.err = co_await ReadUntilError(conn);
        // Stamped where the read ends, so the 10 ms polling in WaitDone does not add to the time
        // measured.
        r.end = std::chrono::steady_clock::now();
        r.done = true;
      },
      asio::detached);
}

// Gives up silently at the limit, so that a hang becomes a failed check. The caller has to look at
// r.done where it matters.
asio::awaitable<void> WaitDone(const BackgroundReader& r, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!r.done && std::chrono::steady_clock::now() < end) co_await Sleep(10ms);
}

// An idle pair stays up for many intervals: the client's pings are answered
// by any reading peer, and they are what the server hears meanwhile.
TEST(WsLiveness, PingsKeepAnIdlePairAlive) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    // Long enough that a loaded machine answers a ping well within it.
    constexpr auto kSilence = std::chrono::milliseconds(1000);
    // The second value says whether this end sends pings. The client pings and hears the answers;
    // the server sends none of its own and lives on the pings it receives.
    p.client->SetLiveness({kSilence, true});
    p.server->SetLiveness({kSilence, false});
    BackgroundReader atClient, atServer;
    StartReading(ex, *p.client, atClient);
    StartReading(ex, *p.server, atServer);
    // Four silence intervals. If pings were not sent or not answered, one of the readers would
    // have ended well within this time.
    co_await Sleep(4 * kSilence);
    EXPECT_FALSE(atClient.done) << atClient.err.Text();
    EXPECT_FALSE(atServer.done) << atServer.err.Text();
    // Aborting makes both background reads fail. They are then waited for, because their
    // coroutines still refer to atClient and atServer.
    p.client->Abort();
    p.server->Abort();
    co_await WaitDone(atClient, 5s);
    co_await WaitDone(atServer, 5s);
  });
}

// Where nothing arrives, the waiting Read ends with WsPathDead after the
// silence interval (and not long after): a pinging end whose peer never
// answers, and a silent end whose peer sends nothing.
TEST(WsLiveness, ReadEndsWhenNothingArrives) {
  for (const bool pinging : {true, false}) {
    SCOPED_TRACE(pinging ? "pinging client, server not reading" : "silent server, quiet client");
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      constexpr auto kSilence = std::chrono::milliseconds(300);
      // The watched end is the only one given a silence interval, so the end of its Read must be
      // its own decision and not the peer's.
      WsConn& watching = pinging ? *p.client : *p.server;
      WsConn& other = pinging ? *p.server : *p.client;
      watching.SetLiveness({kSilence, pinging});
      BackgroundReader r;
      const auto start = std::chrono::steady_clock::now();
      StartReading(ex, watching, r);
      // The client end reads too, but sends nothing: no pings of its own.
      BackgroundReader otherReader;
      // In the pinging round the server end is deliberately not read: pings are answered as part
      // of reading, so the client's pings stay without a reply.
      if (!pinging) StartReading(ex, other, otherReader);
      co_await WaitDone(r, 10s);
      EXPECT_TRUE(r.done);
      EXPECT_TRUE(r.err.Is(WsPathDead)) << r.err.Text();
      EXPECT_EQ(r.err.Text(), "nothing arrived for 300ms: the path to the peer is dead");
      // The lower bound shows that the full interval was allowed to pass. The 10 s above only keep
      // a broken run from hanging.
      EXPECT_GE(r.end - start, kSilence);
      // The dead path has closed the whole connection, so writing fails as well.
      EXPECT_EQ(co_await watching.WriteText(Context::Background(ex), "late"), WsConnClosed);
      other.Abort();
      if (!pinging) co_await WaitDone(otherReader, 5s);
    });
  }
}

// Time spent between Reads is the caller's, not the peer's silence.
TEST(WsLiveness, TimeBetweenReadsDoesNotCount) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    constexpr auto kSilence = std::chrono::milliseconds(300);
    p.server->SetLiveness({kSilence, false});
    auto bg = Context::Background(ex);
    // Both messages are sent up front. The second one waits at the server during the sleep, so the
    // Read after it has something to return.
    EXPECT_FALSE(co_await p.client->WriteText(bg, "a"));
    EXPECT_FALSE(co_await p.client->WriteText(bg, "b"));
    std::string got;
    WsConn::MessageKind kind{};
    EXPECT_FALSE(co_await p.server->Read(bg, got, kind));
    // 900 ms against an interval of 300 ms: if the clock ran on between Reads, the next Read would
    // fail at once.
    co_await Sleep(3 * kSilence);
    Error err = co_await p.server->Read(bg, got, kind);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(got, "b");
    // Now nothing is left to read and the client does not ping, so the interval applies again
    // within this Read.
    err = co_await p.server->Read(bg, got, kind);
    EXPECT_TRUE(err.Is(WsPathDead)) << err.Text();
    p.client->Abort();
  });
}

// Many writers at once: every message arrives whole and each writer's
// messages keep their order.
TEST(WsConn, ConcurrentWritersNeverInterleave) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kWriters = 16;
    constexpr int kMessages = 40;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    int failures = 0;
    for (int w = 0; w < kWriters; ++w) {
      asio::co_spawn(
          ex,
          [&, w]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
              // Sizes cross the compression bounds and the write buffer.
              const std::size_t pad = static_cast<std::size_t>((w * 997 + i * 131) % 70000);
              const std::string msg =
                  fmt::format("{}:{}:", w, i) + Pattern(pad, static_cast<char>(w));
              // Cancellable contexts race each write; Background ones do not.
              auto ctx = w % 2 ? Context::WithCancel(ex) : Context::Background(ex);
              // Failures are counted and checked once at the end, since they happen in detached
              // coroutines while the reader below is running.
              if (Error err = co_await p.client->WriteText(ctx, msg); err) ++failures;
            }
          },
          asio::detached);
    }
    p.server->SetReadLimit(1 << 20);
    // A missing entry starts at 0, which is the first i that each writer sends.
    std::map<int, int> next;
    for (int n = 0; n < kWriters * kMessages; ++n) {
      const std::string msg = co_await ReadText(*p.server);
      int w = -1, i = -1, used = 0;
      // %n stores how many characters were consumed and does not count as a conversion, hence the
      // 2. For the prefix 3:12: used becomes 5, which is where the padding begins.
      if (std::sscanf(msg.c_str(), "%d:%d:%n", &w, &i, &used) != 2) {
        ADD_FAILURE() << "not a test message: " << msg.substr(0, 40);
        break;
      }
      // Writers may alternate in any order, but within one writer the numbers must rise by one
      // with no gap or repeat.
      EXPECT_EQ(i, next[w]++) << "writer " << w;
      const std::size_t pad = static_cast<std::size_t>((w * 997 + i * 131) % 70000);
      // Interleaved frames would show up here, as padding of the wrong length or from another
      // writer's seed.
      EXPECT_EQ(msg.substr(static_cast<std::size_t>(used)), Pattern(pad, static_cast<char>(w)));
    }
    EXPECT_EQ(failures, 0);
    p.client->Abort();
    p.server->Abort();
  });
}

// A writer whose turn comes and that has nothing to write.
class NothingToWrite final : public WsConn::TurnFiller {
 public:
  std::optional<std::string_view> Fill() override { return std::nullopt; }
};

// Queued writers hold small segments back to leave together; once the queue
// has drained, nothing may stay held, also when the last writer of the run
// found nothing to write. A burst left behind would wait for the kernel's
// 200 ms ceiling, which these rounds would add up to.
TEST(WsConn, TheLastWriterOfABurstIsNotHeldBack) {
  for (const bool lastWritesNothing : {false, true}) {
    SCOPED_TRACE(lastWritesNothing ? "the last writer writes nothing" : "every writer writes");
    RunOnLoop([lastWritesNothing](asio::any_io_executor ex) -> asio::awaitable<void> {
      constexpr int kRounds = 5;
      constexpr int kWriters = 16;
      constexpr auto kHeldBackRounds = std::chrono::milliseconds(600);  // 5 × 200 ms would be 1 s
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      const auto start = std::chrono::steady_clock::now();
      for (int round = 0; round < kRounds; ++round) {
        // Both ends send a burst in the same round, so each direction is tested while the other is
        // busy.
        for (auto* conn : {p.client.get(), p.server.get()}) {
          for (int w = 0; w < kWriters; ++w) {
            asio::co_spawn(
                ex,
                [conn, ex]() -> asio::awaitable<void> {
                  // Lives in the coroutine's own frame, so the text stays valid while the write
                  // waits for its turn.
                  const std::string msg(100, 'x');
                  co_await conn->WriteText(Context::Background(ex), msg);
                },
                asio::detached);
          }
          if (!lastWritesNothing) continue;
          // Spawned after the sixteen writers, so that its turn comes at the end of the queue. It
          // takes the turn, finds nothing to write, and the segments held back before it must
          // still leave.
          asio::co_spawn(
              ex,
              [conn, ex]() -> asio::awaitable<void> {
                NothingToWrite nothing;
                co_await conn->WriteTextInTurn(Context::Background(ex), nothing);
              },
              asio::detached);
        }
        // The round ends only when all sixteen messages have arrived on both sides, so a tail that
        // is held back delays the round and adds to the time checked below.
        for (int w = 0; w < kWriters; ++w) {
          EXPECT_EQ((co_await ReadText(*p.server)).size(), 100u);
          EXPECT_EQ((co_await ReadText(*p.client)).size(), 100u);
        }
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, kHeldBackRounds);
      p.client->Abort();
      p.server->Abort();
    });
  }
}

// One message of size bytes sent from client to server. fits says whether the server's Read should
// deliver it or end with message_too_big.
struct ReadLimitCase {
  const char* name;
  std::size_t limit;  // 0 keeps the default
  std::size_t size;
  bool compress;
  bool fits;
};

TEST(WsConn, ReadLimitClosesWith1009) {
  const std::vector<ReadLimitCase> cases = {
      {"default limit, exactly", 0, 32768, false, true},
      {"default limit, one more", 0, 32769, false, false},
      {"raised limit", 65536, 40000, false, true},
      // The limit counts the inflated bytes, not the frame.
      {"deflated frame, large payload", 0, 40000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      DialOptions dopts;
      // Only the client's policy is changed, because only the client sends a message here.
      if (c.compress) dopts.compression = kCompressAll;
      auto p = co_await ConnectPair(server, dopts);
      if (!Connected(p)) co_return;
      if (c.limit) p.server->SetReadLimit(c.limit);
      auto bg = Context::Background(ex);
      // The writing end keeps reading, as a tunnel end always does.
      Error peer;
      bool peer_done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            // This read takes in the server's close frame, from which PeerClose below gets its
            // code. In the cases that fit, it ends when the server aborts.
            peer = co_await ReadUntilError(*p.client);
            peer_done = true;
          },
          asio::detached);
      // A run of one letter deflates to a tiny frame, so 40000 of them can exceed the 32768 limit
      // only if the inflated bytes are counted.
      const std::string msg(c.size, 'z');
      EXPECT_FALSE(co_await p.client->WriteText(bg, msg));

      std::string got;
      WsConn::MessageKind kind{};
      Error err = co_await p.server->Read(bg, got, kind);
      if (c.fits) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(got.size(), c.size);
        p.server->Abort();
      } else {
        // The reading end reports the size error itself, while the writing end learns of it from
        // the close code checked below.
        EXPECT_TRUE(err.Is(websocket::error::message_too_big)) << err.Text();
      }
      while (!peer_done) co_await Sleep(5ms);
      if (!c.fits) {
        EXPECT_EQ(p.client->PeerClose().code, WsConn::kMessageTooBig) << peer.Text();
        EXPECT_EQ(co_await p.client->WriteText(bg, "late"), WsConnClosed);
      }
      p.server->Abort();
    });
  }
}

// The state of the write when its context ends: not yet started, queued behind another write, or
// partly sent.
enum class Ending { BeforeTheCall, WhileWaiting, WhileWriting };

// A context that ends before its message is completely written takes the
// whole connection down, whether the write waited for its turn or was on
// the wire.
TEST(WsConn, WriteContextEndingClosesConnection) {
  for (const Ending ending : {Ending::BeforeTheCall, Ending::WhileWaiting, Ending::WhileWriting}) {
    SCOPED_TRACE(static_cast<int>(ending));
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // A small send buffer and a client that does not read make the
      // server's writes block.
      ServerOptions so;
      so.send_buffer_bytes = 16 * 1024;
      TestWsServer server(ex, so);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      const std::string big(32 * 1024, 'b');
      Error filler_err;
      bool filler_done = false;
      auto fill = [&](Context ctx) -> asio::awaitable<void> {
        // 400 messages of 32 KiB make 12.5 MiB, meant to be far more than the buffers take while
        // the client does not read, so the loop stays blocked. It stops at the first error, so
        // filler_err keeps the original cause.
        for (int i = 0; i < 400 && !filler_err; ++i)
          filler_err = co_await p.server->WriteText(ctx, big);
        filler_done = true;
      };

      Error err;
      switch (ending) {
        case Ending::BeforeTheCall: {
          auto ctx = Context::WithCancel(ex);
          // Nothing else is being written in this case, so the closed connection checked after the
          // switch is the work of this one call.
          ctx.Cancel();
          err = co_await p.server->WriteText(ctx, "x");
          EXPECT_EQ(err, ContextCanceled) << err.Text();
          break;
        }
        case Ending::WhileWaiting: {
          asio::co_spawn(ex, fill(Context::Background(ex)), asio::detached);
          // Time for the filler to fill the buffers and block in a write. The check that follows
          // confirms that it is still stuck.
          co_await Sleep(100ms);
          EXPECT_FALSE(filler_done) << "the connection never got busy";
          // The filler holds the turn, so this write is still queued when its 100 ms run out.
          err = co_await p.server->WriteText(Context::WithTimeout(ex, 100ms), "x");
          EXPECT_EQ(err, ContextDeadlineExceeded) << err.Text();
          break;
        }
        case Ending::WhileWriting: {
          auto ctx = Context::WithCancel(ex);
          // The filler gets the context that is cancelled below, so the cancellation hits the
          // write in progress.
          asio::co_spawn(ex, fill(ctx), asio::detached);
          co_await Sleep(100ms);
          EXPECT_FALSE(filler_done) << "the connection never got busy";
          ctx.Cancel();
          while (!filler_done) co_await Sleep(5ms);
          EXPECT_EQ(filler_err, ContextCanceled) << filler_err.Text();
          break;
        }
      }
      while (ending != Ending::BeforeTheCall && !filler_done) co_await Sleep(5ms);
      if (ending == Ending::WhileWaiting) {
        // The filler's own context never ended. Its error can only come from the connection being
        // closed because of the other writer.
        EXPECT_TRUE(filler_err);
      }
      // Closed at once for everybody, reads included.
      EXPECT_EQ(co_await p.server->WriteText(Context::Background(ex), "y"), WsConnClosed);
      std::string got;
      WsConn::MessageKind kind{};
      EXPECT_EQ(co_await p.server->Read(Context::Background(ex), got, kind), WsConnClosed);
      // The peer drains what arrived and then sees the connection end.
      p.client->SetReadLimit(1 << 20);
      Error peer;
      // At most 400 messages were sent, so 1000 reads are enough to get past the ones that arrived
      // and reach the error.
      for (int i = 0; i < 1000 && !peer; ++i)
        peer = co_await p.client->Read(Context::Background(ex), got, kind);
      EXPECT_TRUE(peer);
      p.client->Abort();
    });
  }
}

TEST(WsConn, ReadContextEndingClosesConnection) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    std::string got;
    WsConn::MessageKind kind{};
    // The client sends nothing, so this Read is still waiting when its 50 ms run out.
    EXPECT_EQ(co_await p.server->Read(Context::WithTimeout(ex, 50ms), got, kind),
              ContextDeadlineExceeded);
    EXPECT_TRUE(co_await p.client->Read(Context::Background(ex), got, kind));
    // The timeout of a read also ends the writing direction; the connection is not usable in part.
    EXPECT_EQ(co_await p.server->WriteText(Context::Background(ex), "x"), WsConnClosed);
  });
}

TEST(WsConn, CloseHandshakeWithReaderRunning) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    auto bg = Context::Background(ex);

    // Both ends keep a read pending, as the tunnel's read loops do.
    Error client_read, server_read;
    int reads_done = 0;
    // conn and out are captured by value, so the coroutines do not depend on the loop's temporary
    // pairs. out points at the errors declared above, which is one reason to wait for reads_done
    // before leaving.
    for (auto [conn, out] :
         {std::pair{p.client, &client_read}, std::pair{p.server, &server_read}}) {
      asio::co_spawn(
          ex,
          [&reads_done, conn, out, bg]() -> asio::awaitable<void> {
            std::string got;
            WsConn::MessageKind kind{};
            *out = co_await conn->Read(bg, got, kind);
            ++reads_done;
          },
          asio::detached);
    }
    // Lets both reads start waiting, so that Close really runs beside a pending Read on its own
    // end.
    co_await Sleep(10ms);

    // Succeeds only when the close handshake completes, although the client's other coroutine is
    // reading at the same time.
    Error closed = co_await p.client->Close(WsConn::kNormalClosure, "bye");
    EXPECT_FALSE(closed) << closed.Text();
    while (reads_done < 2) co_await Sleep(5ms);
    EXPECT_TRUE(client_read.Is(websocket::error::closed)) << client_read.Text();
    EXPECT_TRUE(server_read.Is(websocket::error::closed)) << server_read.Text();
    EXPECT_EQ(p.server->PeerClose().code, WsConn::kNormalClosure);
    EXPECT_EQ(p.server->PeerClose().reason, "bye");
    // The error text carries the close code, so it can be found in a log without asking PeerClose.
    EXPECT_NE(server_read.Text().find("1000"), std::string::npos) << server_read.Text();

    EXPECT_EQ(co_await p.client->WriteText(bg, "late"), WsConnClosed);
    // A second Close is refused like a late write and does not start another handshake.
    EXPECT_EQ(co_await p.client->Close(WsConn::kNormalClosure, ""), WsConnClosed);
    EXPECT_EQ(co_await p.server->WriteText(bg, "late"), WsConnClosed);
  });
}

TEST(WsConn, CloseWaitsForQueuedWrites) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    auto bg = Context::Background(ex);
    // Each message has 100000 bytes, more than the default limit of 32768.
    p.server->SetReadLimit(1 << 20);
    std::vector<std::string> msgs;
    for (int i = 0; i < 5; ++i) msgs.push_back(Pattern(100000, static_cast<char>(i)));
    // The coroutines keep references to the strings, so msgs is filled completely first and not
    // changed afterwards; growing it would move its elements.
    for (const auto& m : msgs) asio::co_spawn(ex, p.client->WriteText(bg, m), asio::detached);
    // Spawned last, so it queues behind the five writes. A close frame that overtook them would
    // make one of the reads below fail.
    asio::co_spawn(ex, p.client->Close(WsConn::kNormalClosure, "done"), asio::detached);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(co_await ReadText(*p.server), msgs[static_cast<std::size_t>(i)]);
    std::string got;
    WsConn::MessageKind kind{};
    EXPECT_TRUE(co_await p.server->Read(bg, got, kind));
    // The reason arrives after the fifth message, which shows that the Read failed because of this
    // Close and not because the connection broke.
    EXPECT_EQ(p.server->PeerClose().reason, "done");
  });
}

// headers go into the client's request. The text {port} in a value stands for the server's port,
// which is not known until the server is running.
struct OriginCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  bool allowed;
};

TEST(WsAccept, SameOriginCheck) {
  // The accepted https origin against a plain server shows that host and port decide, not the
  // scheme, and that letter case in the host does not count.
  const std::vector<OriginCase> cases = {
      {"no origin", {}, true},
      {"same host and port", {{"Origin", "http://127.0.0.1:{port}"}}, true},
      {"host letters in other case",
       {{"Host", "Burrow.Example:{port}"}, {"Origin", "https://bURROW.example:{port}"}},
       true},
      {"other host", {{"Origin", "http://evil.example"}}, false},
      {"same host, other port", {{"Origin", "http://127.0.0.1:1"}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      DialOptions dopts;
      // Name and value are copies, so filling in the port leaves the table as it is.
      for (auto [name, value] : c.headers) {
        if (auto at = value.find("{port}"); at != std::string::npos)
          value.replace(at, 6, std::to_string(server.Port()));
        dopts.headers.emplace_back(name, value);
      }
      auto p = co_await ConnectPair(server, dopts);
      if (c.allowed) {
        EXPECT_FALSE(p.client_err) << p.client_err.Text();
        EXPECT_FALSE(p.server_err) << p.server_err.Text();
      } else {
        // A refusal shows on both sides: the server gets an error and no connection, and the
        // client a failed handshake that names status 403.
        EXPECT_TRUE(p.server_err);
        EXPECT_FALSE(p.server);
        EXPECT_NE(p.client_err.Text().find("bad handshake"), std::string::npos)
            << p.client_err.Text();
        EXPECT_NE(p.client_err.Text().find("403"), std::string::npos) << p.client_err.Text();
      }
      if (p.client) p.client->Abort();
      if (p.server) p.server->Abort();
    });
  }
}

// Sends raw bytes to the server and returns the HTTP answer's status.
asio::awaitable<unsigned> RawRequest(tcp::socket& sock, std::string bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  // May also take in bytes that follow the header. They are lost when this returns, so the socket
  // is not meant for reading frames afterwards.
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Tells the parser to expect no body, whatever the header announces; only the status is wanted.
  parser.skip(true);
  auto [ec, n] =
      co_await http::async_read_header(sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  co_return parser.get().result_int();
}

TEST(WsAccept, PlainRequestIsRefusedWith400) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TestWsServer server(ex);
    tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.Port()},
                                asio::as_tuple(asio::use_awaitable));
    // Accepting and requesting wait for each other, so they have to run together.
    auto [accepted, status] = co_await (
        server.AcceptOne() && RawRequest(sock, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The refused request is kept by the server and can still be looked at.
    EXPECT_FALSE(IsWebSocketUpgrade(server.LastRequest()));
    EXPECT_TRUE(accepted.second);
    EXPECT_EQ(status, 400u);
  });
}

// A client may put its first frame right behind the request; it must not
// be lost with the HTTP layer's read buffer.
TEST(WsAccept, FrameSentWithTheRequestIsKept) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TestWsServer server(ex);
    tcp::socket sock(ex);
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.Port()},
                                asio::as_tuple(asio::use_awaitable));
    std::string bytes =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Masked text frame "hi".
    const unsigned char mask[4] = {1, 2, 3, 4};
    // The first byte marks a final text frame. The second is the mask bit plus the length 2; the
    // four mask bytes follow.
    bytes += "\x81\x82";
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    // Payload byte i is XORed with mask byte i: h, 0x68, goes out as 0x69. The server applies the
    // same XOR to get the letter back.
    bytes += static_cast<char>('h' ^ mask[0]);
    bytes += static_cast<char>('i' ^ mask[1]);
    // Request and frame leave in a single write, so that the server's HTTP read can pick up the
    // frame along with the header.
    auto [accepted, status] = co_await (server.AcceptOne() && RawRequest(sock, bytes));
    EXPECT_TRUE(IsWebSocketUpgrade(server.LastRequest()));
    EXPECT_EQ(status, 101u);
    if (!accepted.first) {
      ADD_FAILURE() << accepted.second.Text();
      co_return;
    }
    // Nothing more is sent after the request, so the text can only come from the bytes read along
    // with it.
    EXPECT_EQ(co_await ReadText(*accepted.first), "hi");
    accepted.first->Abort();
  });
}

TEST(WsDial, ExtraHeadersKeepOrderAndRepeats) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    DialOptions dopts;
    dopts.url = server.Url("/tunnel?x=1");
    dopts.headers = {{"X-Extra", "one"},
                     {"Key", "secret"},
                     {"X-Extra", "two"},
                     // The handshake's own fields stay the handshake's.
                     {"Sec-WebSocket-Version", "8"},
                     {"Upgrade", "h2c"}};
    auto p = co_await ConnectPair(server, dopts);
    EXPECT_FALSE(p.client_err) << p.client_err.Text();
    const auto& req = server.LastRequest();
    EXPECT_EQ(req.target(), "/tunnel?x=1");
    std::vector<std::string> extra;
    // Walks the fields in the order received, because a lookup by name would return just one of
    // the two.
    for (const auto& f : req)
      if (beast::iequals(f.name_string(), "X-Extra")) extra.emplace_back(f.value());
    EXPECT_EQ(extra, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(req["Key"], "secret");
    // The 8 and the h2c passed above must neither replace the handshake's own values nor appear
    // beside them.
    EXPECT_EQ(req[http::field::sec_websocket_version], "13");
    EXPECT_EQ(req.count(http::field::upgrade), 1u);
    if (p.client) p.client->Abort();
    if (p.server) p.server->Abort();
  });
}

// san is the name put into the server's certificate, and trust says whether the client gets that
// certificate as an extra root.
struct TlsCase {
  const char* name;
  const char* san;
  bool skip_verify;
  bool trust;
  const char* refusal;  // nullptr when the dial succeeds
};

TEST(WsDial, SecureWebSocket) {
  // The first certificate is wrong in two ways, unknown and naming localhost instead of the
  // address, so skipping verification has to cover both. The last one is trusted and fails on its
  // name alone.
  const std::vector<TlsCase> cases = {
      {"skip verify, untrusted cert", "DNS:localhost", true, false, nullptr},
      {"trusted cert naming the address", "IP:127.0.0.1", false, true, nullptr},
      {"untrusted cert", "IP:127.0.0.1", false, false, "self-signed"},
      {"trusted cert for another host", "DNS:other.example", false, true, "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCert cert = MakeSelfSignedCert(c.san);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      ServerOptions so;
      so.tls = ServerTls(cert);
      TestWsServer server(ex, so);
      DialOptions dopts;
      dopts.tls.skip_verify = c.skip_verify;
      // The certificate is its own issuer, so adding it as a root is enough to trust it. The name
      // is still checked.
      if (c.trust) dopts.tls.extra_roots_pem = cert.cert_pem;
      auto p = co_await ConnectPair(server, dopts);
      if (c.refusal) {
        EXPECT_FALSE(p.client);
        // The general text is the same for both refusals; the second check tells an unknown issuer
        // from a wrong name.
        EXPECT_NE(p.client_err.Text().find("certificate verify failed"), std::string::npos)
            << p.client_err.Text();
        EXPECT_NE(p.client_err.Text().find(c.refusal), std::string::npos) << p.client_err.Text();
        co_return;
      }
      if (!Connected(p)) co_return;
      auto bg = Context::Background(ex);
      EXPECT_FALSE(co_await p.client->WriteText(bg, "over tls"));
      EXPECT_EQ(co_await ReadText(*p.server), "over tls");
      // 32768 bytes are just within the default read limit and need more than one TLS record.
      EXPECT_FALSE(co_await p.server->WriteText(bg, Pattern(32768, 'q')));
      EXPECT_EQ(co_await ReadText(*p.client), Pattern(32768, 'q'));
      // Close waits for the peer's answer, which comes from the server's reading, so the two run
      // together.
      auto [closed, read_err] =
          co_await (p.client->Close(WsConn::kNormalClosure, "") && ReadUntilError(*p.server));
      EXPECT_FALSE(closed) << closed.Text();
      EXPECT_TRUE(read_err.Is(websocket::error::closed)) << read_err.Text();
    });
  }
}

TEST(WsDial, ErrorsComeBackAsValues) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A port nobody listens on.
    tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Read while the acceptor is open, since a closed one has no endpoint. After the close the
    // port refuses connections.
    const auto port = closed.local_endpoint().port();
    closed.close();
    struct Case {
      std::string url;
      std::string want;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1/", "scheme"},
        {"ws://", "no host"},
        {"ws:// bad", "invalid websocket URL"},
        {fmt::format("ws://127.0.0.1:{}/", port), "refused"},
    };
    for (const auto& c : cases) {
      DialOptions dopts;
      dopts.url = c.url;
      // The 5 s only keep a dial that hangs from blocking the test; the expected errors come from
      // the address or the system.
      auto [conn, err] = co_await DialWebSocket(Context::WithTimeout(ex, 5s), dopts);
      EXPECT_FALSE(conn) << c.url;
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.url << ": " << err.Text();
    }
  });
}

TEST(WsDial, ContextBoundsTheHandshake) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Accepts the TCP connection and never answers the upgrade.
    tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Keeps the accepted socket open after the coroutine below has finished. If it were destroyed
    // there, the dial would fail on a closed connection and not on its deadline.
    tcp::socket held(ex);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto [ec, s] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
          held = std::move(s);
        },
        asio::detached);
    DialOptions dopts;
    dopts.url = fmt::format("ws://127.0.0.1:{}/", silent.local_endpoint().port());
    auto [conn, err] = co_await DialWebSocket(Context::WithTimeout(ex, 100ms), dopts);
    EXPECT_FALSE(conn);
    EXPECT_EQ(err, ContextDeadlineExceeded) << err.Text();
    silent.close();
  });
}

// A CONNECT proxy on loopback: answers `status` and, on 200, relays.
class TestProxy {
 public:
  TestProxy(asio::any_io_executor ex, unsigned status)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), status_(status) {}
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The host and port named in the CONNECT request, empty until ServeOne has read one. The test
  // compares it with the server's address.
  std::string target;

  // Handles one client and then returns, so a test can wait for it to finish.
  asio::awaitable<void> ServeOne() {
    using namespace asio::experimental::awaitable_operators;
    auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [rec, rn] =
        co_await http::async_read(client, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    target = std::string(req.target());
    // 11 stands for HTTP/1.1.
    http::response<http::empty_body> res{static_cast<http::status>(status_), 11};
    if (status_ != 200) res.keep_alive(false);
    co_await http::async_write(client, res, asio::as_tuple(asio::use_awaitable));
    // On return the client socket is destroyed, which closes the connection after the refusal.
    if (status_ != 200) co_return;
    const auto colon = target.rfind(':');
    tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect(
        {asio::ip::make_address(target.substr(0, colon)),
         static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))},
        asio::as_tuple(asio::use_awaitable));
    // With || the first direction to end cancels the other; both sockets are then closed as they
    // go out of scope. Using && here would keep the proxy waiting for the side that is still open.
    co_await (Pipe(client, upstream) || Pipe(upstream, client));
  }

 private:
  static asio::awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
    char buf[16384];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  unsigned status_;
};

TEST(WsDial, ThroughHttpProxy) {
  for (const unsigned status : {200u, 407u}) {
    SCOPED_TRACE(status);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      TestProxy proxy(ex, status);
      // The proxy coroutine refers to proxy and this flag, so both branches below wait for it
      // before the frame goes away.
      bool proxy_done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await proxy.ServeOne();
            proxy_done = true;
          },
          asio::detached);
      DialOptions dopts;
      dopts.url = server.Url();
      dopts.proxy = WsHttpProxy{"127.0.0.1", proxy.Port(), ""};
      if (status != 200) {
        // The refused tunnel never reaches the server, so only the dial is run and nothing waits
        // to accept.
        auto [conn, err] = co_await DialWebSocket(Context::WithTimeout(ex, 5s), dopts);
        EXPECT_FALSE(conn);
        EXPECT_NE(err.Text().find("407"), std::string::npos) << err.Text();
        while (!proxy_done) co_await Sleep(5ms);
        co_return;
      }
      auto p = co_await ConnectPair(server, dopts);
      // Shows that the dial really went through the proxy and asked for the server's address, not
      // the proxy's own.
      EXPECT_EQ(proxy.target, fmt::format("127.0.0.1:{}", server.Port()));
      if (!Connected(p)) co_return;
      EXPECT_FALSE(co_await p.client->WriteText(Context::Background(ex), "via proxy"));
      EXPECT_EQ(co_await ReadText(*p.server), "via proxy");
      // Closing both ends makes a read in Pipe fail, which ends ServeOne and lets the loop below
      // finish.
      p.client->Abort();
      p.server->Abort();
      while (!proxy_done) co_await Sleep(5ms);
    });
  }
}

}  // namespace
}  // namespace burrow::wstest
