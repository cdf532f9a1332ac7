// The CONNECT front end on the local listener, against a hand-driven tunnel
// server: what the server is told, and that the tunnelled stream carries
// exactly the bytes behind the request head.

#include <string>
#include <vector>

#include "client_test_peer.hpp"
#include "client_rigs.hpp"
#include "tunnel/connect_codec.hpp"
#include "tunnel/proxy_client_https.hpp"

namespace burrow::tunnel::clienttest {
namespace {

const std::string kEstablished =
    "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

// The listener with CONNECT next to SOCKS5.
class Rig : public ListenerRig {
 public:
  explicit Rig(asio::any_io_executor ex) : ListenerRig(ex, true, ProxyTypeHttps) {}

  asio::awaitable<void> ExpectNothingBefore(const char* what) {
    tcp::socket probe = co_await ConnectLocal(port);
    co_await WriteAll(probe, "CONNECT probe.example:4242 HTTP/1.1\r\n\r\n");
    co_await ListenerRig::ExpectNothingBefore(what, std::move(probe), "probe.example:4242");
  }
};

// A TLS server must see its ClientHello first, not header text: the head
// ends at its empty line however the local program's writes fall, and the
// bytes that came with its end wait for the server's answer.
TEST(HttpsClientListener, RelaysOnlyTheBytesBehindTheHeadAfterTheServersAnswer) {
  const std::string hello("\x16\x03\x01\x00\x05hello", 10);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"head and payload in one write",
       {"CONNECT Example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n" + hello}},
      {"every header line in a write of its own",
       {"CONNECT Example.com:443 HTTP/1.1\r\n", "Host: example.com:443\r\n",
        "Proxy-Connection: keep-alive\r\n", "\r\n" + hello}},
      {"lines cut in the middle",
       {"CONNECT Example.com:44", "3 HTTP/1.1\r\nHo", "st: example.com:443\r", "\n\r",
        "\n" + hello}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      for (const auto& w : c.writes) {
        co_await WriteAll(local, w);
        co_await Sleep(20ms);  // each write its own segment
      }
      auto id = co_await rig.ExpectEst("example.com:443");
      CO_REQUIRE(id);
      EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(200ms)) << "payload sent before the answer";

      co_await rig.t.SendData(*id, kEstablished);
      EXPECT_EQ(co_await ReadN(local, kEstablished.size()), kEstablished);
      auto m = co_await rig.t.inbox->NextTunnel();
      CO_REQUIRE(m);
      EXPECT_EQ(m->type, "data");
      EXPECT_EQ(m->Bytes(), hello);

      co_await WriteAll(local, "more");
      m = co_await rig.t.inbox->NextTunnel();
      CO_REQUIRE(m);
      EXPECT_EQ(m->Bytes(), "more");
      co_await rig.t.SendData(*id, "back");
      EXPECT_EQ(co_await ReadN(local, 4), "back");

      co_await rig.t.SendFinish(*id);
      EXPECT_TRUE(co_await ReadsEof(local));
      CO_REQUIRE(rig.changes().size() == 2u);
      EXPECT_EQ(rig.changes()[0].Address, "example.com:443");
      EXPECT_EQ(rig.changes()[0].Type, ProxyTypeHttps);
      EXPECT_TRUE(rig.changes()[0].IsNew);
      EXPECT_FALSE(rig.changes()[1].IsNew);
      co_await rig.Stop();
    });
  }
}

TEST(HttpsClientListener, AHeadWithoutPayloadSendsNothingButTheEst) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await ConnectLocal(rig.port);
    co_await WriteAll(local, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
    auto id = co_await rig.ExpectEst("[::1]:8443");
    CO_REQUIRE(id);
    co_await rig.t.SendData(*id, kEstablished);
    EXPECT_EQ(co_await ReadN(local, kEstablished.size()), kEstablished);
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(200ms)) << "data without payload";
    local.close();
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    co_await rig.Stop();
  });
}

// A stream that ends before the server's answer (the target could not be
// opened, or the tunnel broke) gets "502 Bad Gateway" and a clean close;
// once the answer has passed, a "finish" closes cleanly and a lost tunnel
// resets, so that a cut transfer never looks whole.
TEST(HttpsClientListener, AStreamEndedBeforeTheAnswerGets502) {
  const std::string bad = ConnectFailureResponse("example.com:443");
  struct Case {
    const char* name;
    bool answered;
    bool tunnelLost;  // else the server's "finish"
    std::string seen;
    boost::system::error_code end;
  } cases[] = {
      {"finish before the answer", false, false, bad, asio::error::eof},
      {"tunnel lost before the answer", false, true, bad, asio::error::eof},
      {"finish after the answer", true, false, kEstablished, asio::error::eof},
      {"tunnel lost after the answer", true, true, kEstablished, asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      co_await WriteAll(local, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
      auto id = co_await rig.ExpectEst("example.com:443");
      CO_REQUIRE(id);
      if (c.answered) co_await rig.t.SendData(*id, kEstablished);
      if (c.tunnelLost)
        co_await rig.LoseTunnel();
      else
        co_await rig.t.SendFinish(*id);
      EXPECT_EQ(co_await ReadN(local, c.seen.size()), c.seen);
      char byte;
      auto [ec, n] = co_await local.async_read_some(asio::buffer(&byte, 1), kTuple);
      EXPECT_EQ(ec, c.end) << ec.message();
      co_await rig.Stop();
    });
  }
}

// A refused head opens nothing: no "est", no table entry, the connection
// closed without a byte.
TEST(HttpsClientListener, RefusedHeadsCloseTheConnectionWithoutAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    bool endStream;  // the local program ends its side after the bytes
    const char* logged;
  } cases[] = {
      {"no version", "CONNECT example.com:443\r\n\r\n", false,
       "reply error: malformed CONNECT request "},
      {"target without a host", "CONNECT :443 HTTP/1.1\r\n\r\n", false,
       "reply error: invalid CONNECT target "},
      {"head beyond the bound",
       "CONNECT example.com:443 HTTP/1.1\r\nX-Pad: " + std::string(kMaxConnectHeadSize, 'p') +
           "\r\n\r\n",
       false, "reply error: CONNECT request head longer than 16384 bytes"},
      {"stream ends inside the head", "CONNECT example.com:443 HTTP/1.1\r\nHost: a\r\n", true,
       "reply error: CONNECT request head cut short: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScopedLogCapture logs;
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await ConnectLocal(rig.port);
      co_await WriteAll(local, c.bytes);
      if (c.endStream) local.shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE(co_await ReadsEof(local));
      co_await rig.ExpectNothingBefore(c.name);
      EXPECT_EQ(logs->Count(c.logged), 1u) << logs->All();
      EXPECT_EQ(rig.changes().size(), 2u) << "only the probe is recorded";
      co_await rig.Stop();
    });
  }
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
