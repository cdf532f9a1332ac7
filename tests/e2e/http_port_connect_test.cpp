// CONNECT on the client's HTTP proxy port with the real binaries, so that
// http_proxy and https_proxy can name the same proxy: curl reaches an
// HTTPS origin and a plain one through the one port, tunnels on request,
// and learns of a refused tunnel from a 502.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback_http_server.hpp"
#include "e2e/http_proxy_test_rig.hpp"
#include "e2e/tls_origin.hpp"

namespace burrow::e2e {
namespace {

using testing::LoopbackHttpServer;
using testing::RawResponse;
using testing::SeenRequest;

// Both origins on the loop, with the certificate curl is to trust.
class HttpPortConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    caFile = dir.File("ca.pem", cert.cert_pem);
    loop.Run([this] {
      tls = std::make_unique<TlsOrigin>(loop.executor(), cert);
      plain = std::make_unique<LoopbackHttpServer>(
          loop.executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
            co_return RawResponse{LoopbackHttpServer::Response("200 OK", "plain " + req.target)};
          });
      return 0;
    });
  }
  void TearDown() override {
    loop.Run([this] {
      tls.reset();
      plain.reset();
      return 0;
    });
  }

  std::string TlsUrl() const { return "https://localhost:" + std::to_string(tls->Port()) + "/secret"; }
  std::string PlainUrl(const std::string& path) const {
    return "http://" + Loopback(plain->Port()) + path;
  }
  std::vector<std::string> Requests() {
    return loop.Run([this] {
      std::vector<std::string> targets;
      for (const auto& r : plain->Requests()) targets.push_back(r.method + " " + r.target);
      return targets;
    });
  }

  BackgroundLoop loop;
  TempDir dir;
  const wstest::TestCert cert = wstest::MakeSelfSignedCert("DNS:localhost,IP:127.0.0.1");
  std::string caFile;
  std::unique_ptr<TlsOrigin> tls;
  std::unique_ptr<LoopbackHttpServer> plain;
};

// The usual setup: both variables name the HTTP port. curl forwards the
// plain request and tunnels the HTTPS one, in one run.
TEST_F(HttpPortConnect, HttpProxyAndHttpsProxyCanNameTheSamePort) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  const auto r = RunProgram({"env", "http_proxy=" + tunnel.HttpProxy(),
                             "https_proxy=" + tunnel.HttpProxy(), "curl", "-sS", "--max-time", "20",
                             "--cacert", caFile, PlainUrl("/first"), TlsUrl()});
  EXPECT_EQ(r.exitStatus, 0) << r.err << tunnel.ClientLog();
  EXPECT_EQ(r.out, "plain /first" + std::string(TlsOrigin::kBody));
  EXPECT_EQ(Requests(), std::vector<std::string>{"GET /first"});
  const auto heads = loop.Run([&] { return tls->Heads(); });
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /secret HTTP/1.1\r\n", 0), 0u) << heads[0];
}

// Asked to tunnel a plain request (curl -p), the port opens a CONNECT
// tunnel instead of forwarding: the origin sees the request as sent
// straight to it.
TEST_F(HttpPortConnect, PlainRequestThroughATunnel) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  const auto r = RunProgram({"curl", "-sS", "--max-time", "20", "-p", "-x", tunnel.HttpProxy(),
                             "-H", "X-Via: tunnel", PlainUrl("/tunnelled")});
  EXPECT_EQ(r.exitStatus, 0) << r.err << tunnel.ClientLog();
  EXPECT_EQ(r.out, "plain /tunnelled");
  const auto seen = loop.Run([this] { return plain->Requests(); });
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].Field("X-Via"));
  EXPECT_EQ(*seen[0].Field("X-Via"), "tunnel");
  // Sent to the origin itself, the request line carries only the path.
  EXPECT_EQ(seen[0].rawHead.rfind("GET /tunnelled HTTP/1.1\r\n", 0), 0u) << seen[0].rawHead;
}

// A tunnel the server cannot open is answered with the failure, as on the
// SOCKS5 port: "403 Forbidden" when its HTTP proxying is off, "502 Bad
// Gateway" when the target refuses.
TEST_F(HttpPortConnect, RefusedTunnelGetsItsFailure) {
  struct Case {
    const char* name;
    TunnelOptions opts;
    bool closedTarget;
    const char* status;  // the answer waits for the server's dial
  } cases[] = {
      {"server option off", {.serverHttp = false, .clientHttp = true, .clientEarlyOpen = false},
       false, "403"},
      {"target refuses", {.clientEarlyOpen = false}, true, "502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel tunnel(c.opts);
    ASSERT_TRUE(tunnel.Ready());
    const std::string url =
        c.closedTarget ? "https://localhost:" + std::to_string(FreePort()) + "/" : TlsUrl();
    const auto r = RunProgram({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                               "%{http_connect}", "--cacert", caFile, "-x", tunnel.HttpProxy(), url});
    // 56: the proxy answered the CONNECT with a failure.
    EXPECT_EQ(r.exitStatus, 56) << r.err << tunnel.ClientLog();
    EXPECT_EQ(r.out, c.status) << r.err;
    EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
  }
  EXPECT_TRUE(loop.Run([&] { return tls->Heads(); }).empty());
}

}  // namespace
}  // namespace burrow::e2e
