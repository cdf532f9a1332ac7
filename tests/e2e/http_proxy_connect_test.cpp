// HTTPS CONNECT on the client's SOCKS5 port with the real binaries: curl
// through the tunnel to a loopback TLS server, and the stream behind a
// CONNECT head carrying exactly the local program's payload.

#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/coro.hpp"
#include "base/ws_pair.hpp"
#include "e2e/http_proxy_test_rig.hpp"
#include "e2e/tls_origin.hpp"

namespace burrow::e2e {
namespace {

const std::string kEstablished =
    "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

// A TCP target that echoes and keeps every byte it received.
class EchoTarget {
 public:
  explicit EchoTarget(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  ~EchoTarget() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Received() const { return *received_; }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), echo(std::move(sock), received_), asio::detached);
    }
  }
  // Echo tasks may outlive the target: they hold what they append to.
  static asio::awaitable<void> echo(tcp::socket s, std::shared_ptr<std::string> received) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      received->append(buf, n);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
      if (wec) co_return;
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
};

// A blocking local connection whose reads give up after a few seconds.
class LocalConn {
 public:
  explicit LocalConn(std::uint16_t port) : s_(io_) {
    boost::system::error_code ec;
    s_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    s_.set_option(tcp::no_delay(true), ec);
    timeval tv{5, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = asio::read(s_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // True when the stream ends without another byte.
  bool ReadsEnd() {
    char c;
    boost::system::error_code ec;
    const std::size_t n = s_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  asio::io_context io_;
  tcp::socket s_;
};

TEST(HttpProxyConnect, CurlReachesATlsServerThroughTheTunnel) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  BackgroundLoop loop;
  const auto cert = wstest::MakeSelfSignedCert("DNS:localhost,IP:127.0.0.1");
  TempDir dir;
  const std::string caFile = dir.File("ca.pem", cert.cert_pem);
  auto origin = loop.Run([&] { return std::make_unique<TlsOrigin>(loop.executor(), cert); });

  const auto r = RunProgram({"curl", "-sS", "--max-time", "20", "-p", "-x", tunnel.ConnectProxy(),
                             "--cacert", caFile,
                             "https://localhost:" + std::to_string(origin->Port()) + "/secret"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << tunnel.ClientLog();
  EXPECT_EQ(r.out, TlsOrigin::kBody);
  const auto heads = loop.Run([&] { return origin->Heads(); });
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /secret HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(tunnel.ClientLog().find("address=\"localhost:" + std::to_string(origin->Port())),
            std::string::npos)
      << tunnel.ClientLog();
  loop.Run([&] {
    origin.reset();
    return 0;
  });
}

// A target that cannot be opened: curl learns it from the proxy's answer,
// "502" to its CONNECT and SOCKS5's "connection refused", not from a
// closed connection (the answers wait for the server's dial).
TEST(HttpProxyConnect, CurlHearsWhyAnUnreachableTargetFailed) {
  Tunnel tunnel({.clientEarlyOpen = false});
  ASSERT_TRUE(tunnel.Ready());
  const std::string target = "127.0.0.1:" + std::to_string(FreePort());
  const auto connect = RunProgram({"curl", "-sS", "--max-time", "20", "-p", "-x", tunnel.ConnectProxy(),
                                   "-w", "%{http_connect}", "http://" + target + "/"});
  EXPECT_NE(connect.exitStatus, 0);
  EXPECT_EQ(connect.out, "502") << connect.err << tunnel.ClientLog();
  const auto socks = RunProgram({"curl", "-sS", "--max-time", "20", "--socks5",
                                 Loopback(tunnel.socksPort), "http://" + target + "/"});
  EXPECT_EQ(socks.exitStatus, 97) << socks.err;
  // curl names the reply code it got.
  EXPECT_NE(socks.err.find("(5)"), std::string::npos) << socks.err;
}

// However the head falls into TCP segments, the target gets only what
// follows it.
TEST(HttpProxyConnect, TargetGetsOnlyTheBytesBehindTheHead) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  BackgroundLoop loop;
  auto target = loop.Run([&] { return std::make_unique<EchoTarget>(loop.executor()); });
  const std::string authority = Loopback(target->Port());
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the last one ends the head
    std::string behind;               // sent with the head's end
  } cases[] = {
      {"header lines in segments of their own",
       {"CONNECT " + authority + " HTTP/1.1\r\n", "Host: " + authority + "\r\n",
        "User-Agent: segmented/1\r\n", "Proxy-Connection: keep-alive\r\n", "\r\n"},
       ""},
      {"payload with the end of the head",
       {"CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n", "\r\n"},
       "early"},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalConn local(tunnel.socksPort);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      local.Write(i + 1 == c.writes.size() ? c.writes[i] + c.behind : c.writes[i]);
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(local.Read(kEstablished.size()), kEstablished) << tunnel.ClientLog();
    EXPECT_EQ(local.Read(c.behind.size()), c.behind);
    local.Write("ping");
    EXPECT_EQ(local.Read(4), "ping");
    expected += c.behind + "ping";
  }
  EXPECT_EQ(loop.Run([&] { return target->Received(); }), expected);
  loop.Run([&] {
    target.reset();
    return 0;
  });
}

// CONNECT is served only when both ends have HTTP proxying on. With the
// client's option off the port does not speak HTTP and closes without a
// byte; a server that refuses ends the stream before its answer, which the
// program gets as "502 Bad Gateway".
TEST(HttpProxyConnect, RefusedWhenHttpProxyingIsOff) {
  struct Case {
    const char* name;
    TunnelOptions opts;
    const char* clientLogs;  // empty: nothing in particular
    std::string answer;
  } cases[] = {
      {"client option off", {.serverHttp = true, .clientHttp = false},
       "reply error: only socks5 or http(s) proxy", ""},
      {"server option off", {.serverHttp = false, .clientHttp = true, .clientEarlyOpen = false}, "",
       "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel(c.opts);
    ASSERT_TRUE(tunnel.Ready());
    BackgroundLoop loop;
    auto target = loop.Run([&] { return std::make_unique<EchoTarget>(loop.executor()); });
    LocalConn local(tunnel.socksPort);
    const std::string authority = Loopback(target->Port());
    local.Write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\nping");
    if (!c.answer.empty()) {
      const std::string body = "burrow: the server could not open a connection to " + authority + "\n";
      const std::string response = c.answer +
                                   "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                   body;
      EXPECT_EQ(local.Read(response.size()), response);
    }
    EXPECT_TRUE(local.ReadsEnd());
    if (*c.clientLogs) {
      EXPECT_TRUE(tunnel.WaitForClientLog(c.clientLogs)) << tunnel.ClientLog();
    }
    EXPECT_EQ(loop.Run([&] { return target->Received(); }), "");
    loop.Run([&] {
      target.reset();
      return 0;
    });
  }
}

}  // namespace
}  // namespace burrow::e2e
