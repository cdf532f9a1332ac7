// The local listener, the SOCKS5 front end and the relay, against a
// hand-driven tunnel server: what the server sees, in which order, and
// what the local program sees.

#include <random>
#include <string>
#include <vector>

#include "client_test_peer.hpp"
#include "client_rigs.hpp"
#include "tunnel/flow_window.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// The listener with SOCKS5 only.
class Rig : public ListenerRig {
 public:
  // The `false` leaves HTTP CONNECT off, so a CONNECT head fails the handshake like other
  // non-SOCKS5 input. FailedHandshakesOpenNoProxyConnection relies on this;
  // TheHandshakeHasADeadline builds a ListenerRig with `true` instead, to have the head read.
  explicit Rig(asio::any_io_executor ex) : ListenerRig(ex, false, ProxyTypeSocks5) {}

  // Connects and goes through greeting and method selection, then sends
  // `request`.
  asio::awaitable<tcp::socket> Open(std::string_view request) {
    // Reading the method selection before sending `request` keeps greeting and request in separate
    // writes. Tests that need them joined or cut elsewhere use ConnectLocal and write the bytes
    // themselves. Open returns without waiting for the "est" at the server; the caller takes that
    // with ExpectEst.
    tcp::socket s = co_await ConnectLocal(port);
    co_await WriteAll(s, kGreeting);
    EXPECT_EQ(co_await ReadN(s, 2), kMethodSelection);
    co_await WriteAll(s, request);
    co_return s;
  }

  // Shows silence by order rather than by a timeout: a fresh connection to port 4242 is opened,
  // and its "est" has to be the next thing the server sees. A stray message about an earlier
  // connection would come first. No test may use port 4242 for a request of its own. This name
  // hides the base method, hence the qualified call.
  asio::awaitable<void> ExpectNothingBefore(const char* what) {
    tcp::socket probe = co_await Open(Ipv4Request(4242));
    co_await ListenerRig::ExpectNothingBefore(what, std::move(probe), "127.0.0.1:4242");
  }

  // Answers the request of `id` with success; then `text` from the local
  // program reaches the server, and the end of the local side its "finish".
  asio::awaitable<void> ExpectRelayThenEnd(tcp::socket& local, const SortableId& id,
                                           std::string_view text) {
    // The success reply has to go first: the client holds local bytes back until the server's
    // first data for the connection has arrived, so without it `text` would not be sent.
    co_await t.SendData(id, kSocks5Success);
    EXPECT_EQ(co_await ReadN(local, 10), kSocks5Success);
    co_await WriteAll(local, text);
    auto m = co_await t.inbox->NextTunnel();
    CO_REQUIRE(m);
    // One message is compared with the whole of `text`, so callers pass short strings that a
    // single read of the local socket picks up.
    EXPECT_EQ(m->Bytes(), text);
    local.close();
    co_await t.inbox->NextTunnel();  // its "finish"
  }
};

// Builds a SOCKS5 CONNECT request for a domain name: version, command, reserved byte, address type
// 3, one length byte, the name, then the port with its high byte first. For "example.com" and 443
// that is 4 + 1 + 11 + 2 = 18 bytes, ending in 0x01 0xbb. The name must fit the length byte, so at
// most 255 bytes.
std::string domainRequest(std::string_view name, std::uint16_t port) {
  // The explicit length 4 is needed because of the zero byte in the literal; without it the string
  // would stop after two bytes.
  std::string r("\x05\x01\x00\x03", 4);
  r += static_cast<char>(name.size());
  r += name;
  r += static_cast<char>(port >> 8);
  r += static_cast<char>(port & 0xff);
  return r;
}

// Follows one connection through its whole life and pins the exact form of what the client sends,
// then checks the two entries it leaves in the connection record.
TEST(ClientRelay, RelaysBothWaysAndTellsTheServerWhenTheLocalSideEnds) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(Ipv4Request(8080));
    auto id = co_await rig.ExpectEst("127.0.0.1:8080");
    CO_REQUIRE(id);

    co_await rig.t.SendData(*id, kSocks5Success);
    EXPECT_EQ(co_await ReadN(local, kSocks5Success.size()), kSocks5Success);
    co_await WriteAll(local, "ping");
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    // The whole text is compared, not the parsed fields, so key order, tag 0, the absence of
    // spaces and the closing newline are all fixed here. "cGluZw==" is "ping" in base64.
    EXPECT_EQ(m->text, R"({"id":")" + id->String() + R"(","type":"data","data":{"tag":0,"base64":"cGluZw=="}})" "\n");
    // Whatever its tag, the bytes reach the local program.
    co_await rig.t.SendData(*id, "pong", TagRequestAccepted);
    EXPECT_EQ(co_await ReadN(local, 4), "pong");

    local.close();
    m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, id->String());
    // The "finish" carries an explicit null as its data, which a parsed message shows as a null
    // JSON value.
    EXPECT_EQ(m->data, json::value(nullptr));

    const std::function<bool()> ended = [&rig] { return EndedLast(rig.changes(), "127.0.0.1:8080"); };
    // The server may have the "finish" before the client has recorded the end, so the test waits
    // up to 5 s for the record instead of reading it at once.
    co_await Eventually(ended, 5s);
    // A hard stop rather than an EXPECT, since the lines below index entries 0 and 1.
    CO_REQUIRE(rig.changes().size() == 2u);
    EXPECT_EQ(rig.changes()[0].Address, "127.0.0.1:8080");
    EXPECT_TRUE(rig.changes()[0].IsNew);
    EXPECT_EQ(rig.changes()[0].Type, ProxyTypeSocks5);
    EXPECT_EQ(rig.changes()[1].Address, "127.0.0.1:8080");
    EXPECT_FALSE(rig.changes()[1].IsNew);
    // The count of open connections must be back at zero, or the record would go on showing a
    // connection that has ended.
    EXPECT_EQ(rig.record->ConnSize, 0u);
    co_await rig.Stop();
  });
}

// The local end can come before the server has answered anything. The client must still announce
// the connection first and then end it, with one "finish" and nothing after it.
TEST(ClientRelay, ALocalProgramThatClosesAfterItsHandshakeSendsEstThenFinish) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    {
      // The inner block destroys the socket as soon as Open returns, which closes it right behind
      // the request.
      tcp::socket local = co_await rig.Open(domainRequest("example.com", 443));
    }
    auto id = co_await rig.ExpectEst("example.com:443");
    CO_REQUIRE(id);
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish") << m->text;
    EXPECT_EQ(m->id, id->String());
    co_await rig.ExpectNothingBefore("after the finish");
    co_await rig.Stop();
  });
}

// The server's "finish" before its first data (for example: target
// unreachable) gets "general failure" to the local program, then a clean
// close; after data, a clean close alone. Neither is answered.
TEST(ClientRelay, ServerFinishClosesTheLocalConnectionUnanswered) {
  // In the first case the client makes up the failure reply itself, since the server sent no data.
  // In the others the local program already has its reply, and a second one would land in its
  // stream as payload.
  struct Case {
    const char* name;
    std::string dataFirst;  // what the server sends before its "finish"
    std::string seen;       // what the local program reads before the end
  } cases[] = {
      {"before any data", "", kSocks5GeneralFailure},
      {"after the success reply", kSocks5Success, kSocks5Success},
      {"after payload", kSocks5Success + "payload", kSocks5Success + "payload"},
  };
  // Each case runs on a loop of its own with a new rig, so no message or record entry carries over
  // to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      ScopedLogCapture logs;
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await rig.Open(Ipv4Request(9));
      auto id = co_await rig.ExpectEst("127.0.0.1:9");
      CO_REQUIRE(id);
      if (!c.dataFirst.empty()) co_await rig.t.SendData(*id, c.dataFirst);
      co_await rig.t.SendFinish(*id);
      // The read takes exactly the expected bytes, so the one-byte read after it shows both that
      // nothing extra follows and how the connection ended.
      EXPECT_EQ(co_await ReadN(local, c.seen.size()), c.seen);
      char byte;
      auto [ec, n] = co_await local.async_read_some(asio::buffer(&byte, 1), kTuple);
      // The error has to be eof, not connection_reset: this is what tells an orderly end from the
      // broken one in ALostTunnelResetsTheLiveConnections.
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      co_await rig.ExpectNothingBefore("no finish in answer");
      EXPECT_EQ(rig.record->ConnSize, 0u);
      // An end asked for by the server is a normal one and must not appear in the log as a relay
      // error.
      EXPECT_EQ(logs->Count("trans error: "), 0u) << logs->All();
      co_await rig.Stop();
    });
  }
}

// When the tunnel breaks, a connection that data has reached is reset, so
// that a cut download never looks complete; one still waiting for the
// server's reply gets "general failure" and a clean close.
TEST(ClientRelay, ALostTunnelResetsTheLiveConnections) {
  // Two connections are brought into different states before the tunnel goes: `flowing` has
  // received server data, `waiting` has only had its "est" sent. The same loss must end them
  // differently.
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    ScopedLogCapture logs;
    CO_REQUIRE(co_await rig.Start());
    tcp::socket flowing = co_await rig.Open(Ipv4Request(80));
    auto id = co_await rig.ExpectEst("127.0.0.1:80");
    CO_REQUIRE(id);
    co_await rig.t.SendData(*id, kSocks5Success + "part of a download");
    // 18 is the length of "part of a download". Everything sent is read before the tunnel is lost,
    // so the next read can meet nothing but the way the connection ends.
    EXPECT_EQ(co_await ReadN(flowing, kSocks5Success.size() + 18), kSocks5Success + "part of a download");
    tcp::socket waiting = co_await rig.Open(Ipv4Request(81));
    // Once the "est" is at the server, the handshake is over and the connection waits for its
    // reply, which is the state this half of the test needs.
    CO_REQUIRE(co_await rig.ExpectEst("127.0.0.1:81"));

    co_await rig.LoseTunnel();
    char byte;
    auto [ec, n] = co_await flowing.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    EXPECT_EQ(co_await ReadN(waiting, 10), kSocks5GeneralFailure);
    auto [ec2, n2] = co_await waiting.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec2, asio::error::eof) << ec2.message();

    co_await rig.WaitNoneLive("relay on the lost tunnel");
    // One entry for each of the two connections, whichever way its local side was closed.
    EXPECT_EQ(logs->Count("trans error: the tunnel to the server was lost"), 2u) << logs->All();
    EXPECT_EQ(logs->Count("write error: "), 0u) << logs->All();
    co_await rig.cl->Close(false);
  });
}

TEST(ClientRelay, UndecodableServerDataEndsTheConnectionWithFinish) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    ScopedLogCapture logs;
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(Ipv4Request(80));
    auto id = co_await rig.ExpectEst("127.0.0.1:80");
    CO_REQUIRE(id);
    // A single base64 character holds 6 bits, too few for a byte, so it cannot be decoded. The
    // JSON around it is well formed, so the message still finds its connection by id, and the
    // failure stays with that connection.
    co_await rig.t.Send(R"({"id":")" + id->String() +
                        R"(","type":"data","data":{"tag":0,"base64":"a"}})");
    EXPECT_TRUE(co_await ReadsEof(local));
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    // Here the client is the one ending the connection, so it has to tell the server, unlike after
    // a "finish" from the server, which gets no answer.
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, id->String());
    EXPECT_EQ(logs->Count("trans error: illegal base64 data"), 1u) << logs->All();
    co_await rig.Stop();
  });
}

// Bytes the local program sends behind its request, in the same write or
// before the server has answered, are payload: held back until the server's
// first data for the connection (which the server sends once the target is
// open) has reached the local program, since the server drops data for a
// connection it has not opened yet.
TEST(ClientRelay, PayloadBehindTheRequestFollowsTheServersFirstData) {
  // The three ways differ in where the payload waits: read along with the request, read along with
  // the greeting as well, or still unread in the socket when the client begins to wait for the
  // server.
  enum class Send { WithRequest, WithGreetingAndRequest, AfterTheRequest };
  struct Case {
    const char* name;
    Send how;
  } cases[] = {{"request and payload together", Send::WithRequest},
               {"greeting, request and payload together", Send::WithGreetingAndRequest},
               {"payload in a later write, before the reply", Send::AfterTheRequest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      const std::string payload = "GET / HTTP/1.0\r\n\r\n";
      tcp::socket local = co_await ConnectLocal(rig.port);
      if (c.how == Send::WithGreetingAndRequest) {
        co_await WriteAll(local, kGreeting + Ipv4Request(80) + payload);
        EXPECT_EQ(co_await ReadN(local, 2), kMethodSelection);
      } else {
        co_await WriteAll(local, kGreeting);
        EXPECT_EQ(co_await ReadN(local, 2), kMethodSelection);
        const std::string request = Ipv4Request(80) + (c.how == Send::WithRequest ? payload : "");
        co_await WriteAll(local, request);
      }
      auto id = co_await rig.ExpectEst("127.0.0.1:80");
      CO_REQUIRE(id);
      // Written only after the "est" has been seen, so these bytes cannot have been read together
      // with the request.
      if (c.how == Send::AfterTheRequest) co_await WriteAll(local, payload);
      // 200 ms of silence stands for "held back". The "est" has already been taken from the inbox,
      // so a message arriving now would be the payload, sent too early.
      EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(200ms)) << "payload sent before the reply";

      co_await rig.t.SendData(*id, kSocks5Success);
      EXPECT_EQ(co_await ReadN(local, kSocks5Success.size()), kSocks5Success);
      auto m = co_await rig.t.inbox->NextTunnel();
      CO_REQUIRE(m);
      EXPECT_EQ(m->type, "data");
      // The held bytes must come out whole and begin exactly behind the request, with no request
      // byte left in front and none of the payload lost.
      EXPECT_EQ(m->Bytes(), payload);

      // After the held payload the relay goes on as usual, and later bytes follow as new messages
      // behind it.
      co_await WriteAll(local, "more");
      m = co_await rig.t.inbox->NextTunnel();
      CO_REQUIRE(m);
      EXPECT_EQ(m->Bytes(), "more");
      local.close();
      co_await rig.Stop();
    });
  }
}

// The other outcome for held-back payload: the server ends the connection before sending data, so
// there is no open connection for the bytes to go to. The local program gets the failure reply,
// and the probe shows that no data message was sent.
TEST(ClientRelay, HeldBackPayloadIsDroppedWhenTheServerRefuses) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(Ipv4Request(81) + "payload");
    auto id = co_await rig.ExpectEst("127.0.0.1:81");
    CO_REQUIRE(id);
    co_await rig.t.SendFinish(*id);
    EXPECT_EQ(co_await ReadN(local, 10), kSocks5GeneralFailure);
    EXPECT_TRUE(co_await ReadsEof(local));
    co_await rig.ExpectNothingBefore("no data after the refusal");
    co_await rig.Stop();
  });
}

TEST(ClientRelay, RequestSplitOverSeveralWrites) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    const std::string req = domainRequest("split.example", 8443);
    // Cut before the type, before the name's length, inside the name.
    const std::vector<std::size_t> cuts = {3, 4, 5, 9, req.size()};
    // The request has 20 bytes: 4 fixed, the length 13, "split.example" and the port. Open sends
    // bytes 0 to 2, and the loop then sends 3, 4, 5 to 8 ("spli") and 9 to 19.
    tcp::socket local = co_await rig.Open(req.substr(0, cuts[0]));
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // The pause gives the client time to read each piece by itself; without it the kernel could
      // join the writes and the cuts would test nothing.
      co_await Sleep(20ms);
      co_await WriteAll(local, req.substr(cuts[i], cuts[i + 1] - cuts[i]));
    }
    auto id = co_await rig.ExpectEst("split.example:8443");
    CO_REQUIRE(id);
    local.close();
    co_await rig.Stop();
  });
}

// A local program that reads slowly holds up the plain tunnel only once a
// queue of kLegacyQueueBytes waits for it: until then the read loop goes on
// with the other connections, and then it waits rather than queue more.
// Every byte still reaches the slow program, in order.
TEST(ClientRelay, ASlowReaderHoldsUpTheTunnelOnlyOnceItsQueueIsFull) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket slow(ex);
    slow.open(tcp::v4());
    // The option needs an open socket, and it is set before the connect so that the small window
    // holds from the start. With little room in the kernel, the unread bytes pile up in the
    // client's queue.
    slow.set_option(asio::socket_base::receive_buffer_size(4096));
    auto [ec] = co_await slow.async_connect({asio::ip::make_address("127.0.0.1"), rig.port}, kTuple);
    CO_REQUIRE(!ec);
    co_await WriteAll(slow, kGreeting);
    EXPECT_EQ(co_await ReadN(slow, 2), kMethodSelection);
    co_await WriteAll(slow, Ipv4Request(81));
    auto a = co_await rig.ExpectEst("127.0.0.1:81");
    CO_REQUIRE(a);
    tcp::socket other = co_await rig.Open(Ipv4Request(82));
    auto b = co_await rig.ExpectEst("127.0.0.1:82");
    CO_REQUIRE(b);

    // Well below the queue's bound, kernel buffers aside.
    const std::size_t chunk = 32768;
    std::string sent = kSocks5Success;
    std::string below(3 * kLegacyQueueBytes / 4, '\0');
    // The period 251 does not divide the chunk size: 32768 % 251 is 138, so the second chunk
    // starts with 138 and not 0. A lost, repeated or swapped chunk therefore shows in the
    // comparison at the end.
    for (std::size_t i = 0; i < below.size(); ++i) below[i] = static_cast<char>(i % 251);
    co_await rig.t.SendData(*a, kSocks5Success);
    for (std::size_t at = 0; at < below.size(); at += chunk)
      co_await rig.t.SendData(*a, std::string_view(below).substr(at, chunk));
    sent += below;
    // Sent behind all of `below` on the same tunnel, so "through" can reach `other` only after the
    // read loop has dealt with every chunk for `slow`, which has read nothing so far.
    co_await rig.t.SendData(*b, kSocks5Success + "through");
    EXPECT_EQ(co_await ReadN(other, kSocks5Success.size() + 7), kSocks5Success + "through");

    // Far beyond it: the read loop waits for the slow program, and the
    // server's writes with it, so they go from a task of their own.
    std::string beyond(4 * kLegacyQueueBytes, '\0');
    // A second period, 239, sets these bytes apart from those of `below`, so bytes of one part
    // cannot pass for the other.
    for (std::size_t i = 0; i < beyond.size(); ++i) beyond[i] = static_cast<char>(i % 239);
    sent += beyond;
    auto late = std::make_shared<bool>(false);
    // The task uses `rig` and `beyond` by reference. Both outlive that use, since the test reads
    // everything sent and then "late", the task's last message, before it ends. If the reads below
    // are changed, keep this order.
    asio::co_spawn(
        ex,
        [&rig, &beyond, id = *b, a = *a, late]() -> asio::awaitable<void> {
          for (std::size_t at = 0; at < beyond.size(); at += 32768)
            co_await rig.t.SendData(a, std::string_view(beyond).substr(at, 32768));
          co_await rig.t.SendData(id, "late");
          *late = true;
        },
        asio::detached);
    // Gives the writes up to about one second. `late` may well stay false, as the writes stall
    // once the buffers on the way are full; either way the tunnel has had time to fill up.
    for (int i = 0; i < 500 && !*late; ++i) co_await Sleep(2ms);
    using namespace asio::experimental::awaitable_operators;
    char byte;
    // Index 0 means a byte came, index 1 that 300 ms passed without one. "late" lies behind
    // `beyond` in the tunnel, so silence on `other` shows that the read loop is waiting.
    auto held = co_await (other.async_read_some(asio::buffer(&byte, 1), kTuple) || Sleep(300ms));
    EXPECT_EQ(held.index(), 1u) << "the read loop went on past a full queue";

    // Reading at last drains the queue and lets the read loop go on. EXPECT_TRUE keeps a failure
    // from printing both long strings.
    EXPECT_TRUE(co_await ReadN(slow, sent.size()) == sent);
    // Had the read above taken a byte, only three of "late" would be left, and waiting for four
    // would hang.
    if (held.index() == 1) {
      EXPECT_EQ(co_await ReadN(other, 4), "late");
    }
    slow.close();
    other.close();
    co_await rig.Stop();
  });
}

// No read of the local socket becomes more than one chunk of 32768 bytes.
TEST(ClientRelay, LargeWritesBecomeChunksOfAtMost32768Bytes) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(Ipv4Request(80));
    auto id = co_await rig.ExpectEst("127.0.0.1:80");
    CO_REQUIRE(id);
    co_await rig.t.SendData(*id, kSocks5Success);
    EXPECT_EQ(co_await ReadN(local, kSocks5Success.size()), kSocks5Success);

    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // 32769 is one byte more than a chunk, the smallest size that must be split; 200000 needs
    // several chunks and is no multiple of the limit.
    const std::vector<std::size_t> sizes = {32769, 200000};
    for (std::size_t size : sizes) {
      std::string sent(size, '\0');
      for (auto& ch : sent) ch = static_cast<char>(rng());
      co_await WriteAll(local, sent);
      std::string got;
      int messages = 0;
      while (got.size() < sent.size()) {
        auto m = co_await rig.t.inbox->NextTunnel();
        CO_REQUIRE(m && m->type == "data");
        const std::string bytes = m->Bytes();
        // An empty data message would carry nothing and bring this loop no closer to its end.
        EXPECT_GE(bytes.size(), 1u);
        EXPECT_LE(bytes.size(), 32768u);
        got += bytes;
        ++messages;
      }
      EXPECT_EQ(got, sent);
      // Only a lower bound, since a read may return less than a full chunk. Rounding up gives
      // (32769 + 32767) / 32768 = 2 and (200000 + 32767) / 32768 = 7.
      EXPECT_GE(messages, static_cast<int>((size + 32767) / 32768));
    }
    local.close();
    co_await rig.Stop();
  });
}

// Each failed handshake is logged, answered where SOCKS5 has an answer for
// it, closes the local connection and sends nothing to the server.
TEST(ClientRelay, FailedHandshakesOpenNoProxyConnection) {
  const std::string selection = kMethodSelection;
  // Many inputs hold zero bytes, so their strings are built with an explicit length, which must be
  // changed along with the bytes. The cut cases announce more than they deliver: "\x05\x02\x00"
  // promises two methods and brings one, and the cut domain request promises a name of 9 bytes and
  // brings 3.
  struct Case {
    const char* name;
    std::string sent;
    // Shuts down sending alone, so the client reads the end of the input while the local program
    // can still receive the answer. Inputs that are merely incomplete need it, or the client would
    // go on waiting for the rest.
    bool endSending;     // then end the sending side
    std::string answer;  // all the local program reads before the end
    std::string logged;
  } cases[] = {
      {"connect request with http off", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", false, "",
       "reply error: only socks5 or http(s) proxy"},
      {"single byte greeting, then the end", "\x05", true, "", "reply error: "},
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false, "",
       "reply error: only socks5 or http(s) proxy"},
      {"nothing sent", "", true, "", "reply error: "},
      {"greeting cut short", std::string("\x05\x02\x00", 3), true, "", "reply error: not a socks protocol"},
      {"only user/password offered", std::string("\x05\x01\x02", 3), false, std::string("\x05\xff", 2),
       "reply error: socks5 greeting offers no acceptable method"},
      {"no method offered", std::string("\x05\x00", 2), false, std::string("\x05\xff", 2),
       "reply error: socks5 greeting offers no acceptable method"},
      {"request cut short", kGreeting + std::string("\x05\x01\x00\x01\x7f", 5), true, selection,
       "reply error: not a socks protocol"},
      {"domain request cut short", kGreeting + std::string("\x05\x01\x00\x03\x09" "abc", 8), true,
       selection, "reply error: not a socks protocol"},
      {"greeting only", kGreeting, true, selection, "reply error: "},
      {"request of another version", kGreeting + std::string("\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       false, selection, "reply error: not a socks protocol"},
      {"bind", kGreeting + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10), false,
       selection + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10),
       "reply error: socks5 request refused: command not supported (reply 0x07)"},
      {"udp associate", kGreeting + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10), false,
       selection + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10),
       "reply error: socks5 request refused: command not supported (reply 0x07)"},
      {"unknown address type", kGreeting + std::string("\x05\x01\x00\x05\x00\x50", 6), false,
       selection + std::string("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10),
       "reply error: socks5 request refused: address type not supported (reply 0x08)"},
      {"empty domain name", kGreeting + std::string("\x05\x01\x00\x03\x00\x01\xbb", 7), false,
       selection + std::string("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10),
       "reply error: socks5 request refused: empty host name (reply 0x04)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      ScopedLogCapture logs;
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      if (!c.sent.empty()) co_await WriteAll(local, c.sent);
      if (c.endSending) local.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await ReadN(local, c.answer.size()), c.answer);
      EXPECT_TRUE(co_await ReadsEof(local));
      co_await rig.ExpectNothingBefore(c.name);
      // Exactly one entry per failure. Where `logged` is just "reply error: ", the text behind the
      // prefix is left open.
      EXPECT_EQ(logs->Count(c.logged), 1u) << logs->All();
      // The probe's start and its end make the two entries; a failed handshake adds none.
      EXPECT_EQ(rig.changes().size(), 2u) << "only the probe is recorded";
      co_await rig.Stop();
    });
  }
}

// The greeting is answered only once its method list is whole, and the
// request parsed only once it is whole, however the local program's writes
// fall; nothing behind the request is taken for it.
TEST(ClientRelay, GreetingAndRequestInPieces) {
  const std::string request = domainRequest("pieces.example", 8443);
  // In "method list cut" the greeting promises three methods and the first write brings one, 0x02;
  // the acceptable 0x00 comes last, in the second write. A client that decided on the partial list
  // would refuse.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"greeting cut after its method count", {"\x05\x01", std::string("\x00", 1) + request}},
      {"greeting cut after its version", {"\x05", std::string("\x01\x00", 2) + request}},
      {"method list cut", {std::string("\x05\x03\x02", 3), std::string("\x01\x00", 2) + request}},
      {"greeting and request byte by byte", {}},
  };
  const std::string all = kGreeting + request;
  // Fills the last case by its index, so it must stay fourth in the list. Each byte of greeting
  // and request becomes a write of its own.
  for (const char ch : all) cases[3].writes.emplace_back(1, ch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      CO_REQUIRE(!c.writes.empty());
      co_await WriteAll(local, c.writes[0]);
      // Nothing is answered while the method list is not whole.
      using namespace asio::experimental::awaitable_operators;
      char byte;
      auto early = co_await (local.async_read_some(asio::buffer(&byte, 1), kTuple) || Sleep(100ms));
      EXPECT_EQ(early.index(), 1u) << "answered before the greeting was whole";
      for (std::size_t i = 1; i < c.writes.size(); ++i) {
        co_await WriteAll(local, c.writes[i]);
        co_await Sleep(2ms);
      }
      // Read only after all pieces are written. The client answers as soon as the method list is
      // whole, and the two bytes wait in the socket until now.
      EXPECT_EQ(co_await ReadN(local, 2), kMethodSelection);
      auto id = co_await rig.ExpectEst("pieces.example:8443");
      CO_REQUIRE(id);
      co_await rig.ExpectRelayThenEnd(local, *id, "payload");
      co_await rig.Stop();
    });
  }
}

// A peer that connects and stalls anywhere in the handshake is closed at
// the deadline, logged; a slow handshake that completes within it works,
// and a relay idle past it lives on.
TEST(ClientRelay, TheHandshakeHasADeadline) {
  // Each input stops at a different point of the handshake, SOCKS5 or CONNECT. `answer` is what
  // the client has sent by then: the method selection where the greeting was whole, otherwise
  // nothing.
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"nothing sent", "", ""},
      {"version byte alone", "\x05", ""},
      {"greeting cut", "\x05\x02", ""},
      {"greeting only", kGreeting, kMethodSelection},
      {"request cut", kGreeting + std::string("\x05\x01\x00\x03\x09" "exa", 8), kMethodSelection},
      {"CONNECT head without its empty line", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n", ""},
      {"CONNECT cut in its method", "CONN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // CONNECT offered too, so that its head is read.
      ListenerRig rig(ex, true, ProxyTypeSocks5);
      rig.handshakeTimeout = 300ms;
      ScopedLogCapture logs;
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      // The sending side stays open, unlike in FailedHandshakesOpenNoProxyConnection, so the
      // client sees no end of input and the deadline is what closes the connection.
      if (!c.sent.empty()) co_await WriteAll(local, c.sent);
      EXPECT_EQ(co_await ReadN(local, c.answer.size()), c.answer);
      EXPECT_TRUE(co_await ReadsEof(local));
      EXPECT_EQ(logs->Count("reply error: local handshake not complete within 300ms"), 1u)
          << logs->All();
      co_await rig.Stop();
    });
  }

  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    rig.handshakeTimeout = 1s;
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await ConnectLocal(rig.port);
    const std::string handshake = kGreeting + Ipv4Request(80);
    // One byte every 40 ms: a three-byte greeting and a ten-byte IPv4 request take about 520 ms,
    // inside the 1 s allowed. A longer pause or request must keep that total below the limit.
    for (const char ch : handshake) {
      co_await WriteAll(local, std::string(1, ch));
      co_await Sleep(40ms);
    }
    EXPECT_EQ(co_await ReadN(local, 2), kMethodSelection);
    auto id = co_await rig.ExpectEst("127.0.0.1:80");
    CO_REQUIRE(id);
    // The server has not answered yet either, so this also shows that the deadline stops with the
    // local program's request and does not cover the wait for the server's reply.
    co_await Sleep(1500ms);  // idle past the deadline
    co_await rig.ExpectRelayThenEnd(local, *id, "still here");
    co_await rig.Stop();
  });
}

TEST(ClientListener, CloseWithWaitReturnsWhenTheLiveRelaysHaveEnded) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(Ipv4Request(80));
    auto id = co_await rig.ExpectEst("127.0.0.1:80");
    CO_REQUIRE(id);

    auto closed = std::make_shared<bool>(false);
    // Close(true) has to run in a task of its own: it returns once the relay has ended, and the
    // "finish" that ends the relay is sent further down by this test. Awaiting it here would never
    // return.
    asio::co_spawn(
        ex,
        [cl = rig.cl, closed]() -> asio::awaitable<void> {
          EXPECT_FALSE(co_await cl->Close(true));
          *closed = true;
        },
        asio::detached);
    co_await Sleep(100ms);
    // After 100 ms the call must still be waiting, because the relay is live.
    EXPECT_FALSE(*closed);
    // No longer accepting.
    tcp::socket late(ex);
    auto [ec] = co_await late.async_connect({asio::ip::make_address("127.0.0.1"), rig.port}, kTuple);
    EXPECT_EQ(ec, asio::error::connection_refused);
    // The live relay still works.
    co_await rig.t.SendData(*id, "still");
    EXPECT_EQ(co_await ReadN(local, 5), "still");

    // Ends the last live relay, which is what lets the pending Close return.
    co_await rig.t.SendFinish(*id);
    for (int i = 0; i < 500 && !*closed; ++i) co_await Sleep(2ms);
    EXPECT_TRUE(*closed);
    // A second close does nothing.
    EXPECT_FALSE(co_await rig.cl->Close(true));
    co_await rig.Stop();
  });
}

TEST(ClientListener, ListensOnIPv4AndIPv6WithoutAHost) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    auto cl = NewClient(ex);
    auto ended = std::make_shared<bool>(false);
    bool connected = false;
    asio::co_spawn(
        ex,
        [cl, tunnel = t.Slot(), ended, &connected]() -> asio::awaitable<void> {
          // With an empty host and port 0 the system picks the port, and Addr reports it once the
          // client listens. The callback must have run by then, as the check after the wait loop
          // shows.
          Error err = co_await cl->ListenAndServe(NewConnRecord(), tunnel, ":0", false,
                                                  [&connected] { connected = true; });
          EXPECT_TRUE(err.Is(StoppedError) || err.Text().starts_with("tcp accept error: "))
              << err.Text();
          *ended = true;
        },
        asio::detached);
    for (int i = 0; i < 500 && !cl->Addr(); ++i) co_await Sleep(2ms);
    CO_REQUIRE(cl->Addr());
    EXPECT_TRUE(connected);
    const std::uint16_t port = cl->Addr()->port();
    const std::vector<std::string> hosts = {"127.0.0.1", "::1"};
    // Both families must answer on the one port that Addr reports. The "::1" half needs an IPv6
    // loopback on the machine running the test.
    for (const std::string& host : hosts) {
      tcp::socket s(ex);
      auto [ec] = co_await s.async_connect({asio::ip::make_address(host), port}, kTuple);
      EXPECT_FALSE(ec) << host << ": " << ec.message();
    }
    EXPECT_FALSE(co_await cl->Close(false));
    for (int i = 0; i < 500 && !*ended; ++i) co_await Sleep(2ms);
    EXPECT_TRUE(*ended);
    t.server->Abort();
  });
}

TEST(ClientListener, ListenFailuresAreReturned) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Binds and listens on a free port, and lives until the test ends, so `inUse` stays occupied
    // for both uses below.
    tcp::acceptor taken(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string inUse = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    // One address that cannot be bound and two that cannot be split into host and port: the first
    // has no port, the second no closing bracket.
    const std::vector<std::string> bad = {inUse, "127.0.0.1", "[::1"};
    for (const std::string& address : bad) {
      auto cl = NewClient(ex);
      bool connected = false;
      Error err = co_await cl->ListenAndServe(NewConnRecord(), t.Slot(), address, false,
                                              [&connected] { connected = true; });
      EXPECT_TRUE(err) << address;
      // The callback tells the caller that the client is listening, so it must not run when
      // listening fails.
      EXPECT_FALSE(connected) << address;
      EXPECT_NE(err.Text().find(address), std::string::npos) << err.Text();
    }
    auto cl = NewClient(ex);
    Error err = co_await cl->ListenAndServe(NewConnRecord(), t.Slot(), inUse, false, nullptr);
    // Beyond its text, the error keeps the system's code, so callers can tell an occupied port
    // from other failures.
    EXPECT_TRUE(err.Is(asio::error::address_in_use)) << err.Text();
    // Closed before it listened: it never does.
    auto early = NewClient(ex);
    // The client remembers a Close that comes before ListenAndServe. The later call returns
    // StoppedError although its address could be bound.
    EXPECT_FALSE(co_await early->Close(false));
    EXPECT_TRUE((co_await early->ListenAndServe(NewConnRecord(), t.Slot(), "127.0.0.1:0", false, nullptr))
                    .Is(StoppedError));
    t.server->Abort();
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
