// Handshakes that come slowly, on every port a peer reaches: the server's
// TLS handshake, its request head and the time from upgrade to the version
// record; the client's SOCKS5 greeting and request, CONNECT head and HTTP
// proxy head. A handshake that arrives in small pieces over seconds still
// works (real clients through a relay that drips their first bytes); one
// that drips for ever is closed by the deadline of its phase.

#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_cert.hpp"
#include "e2e/client_e2e_rig.hpp"
#include "e2e/process.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

using namespace std::chrono_literals;
using e2e::Fd;
using testing::Process;

// Forwards loopback connections to `upstream`, the first `dripBytes` bytes
// from the connecting side in pieces of `piece` bytes with `gap` between
// them, everything else at once.
class DripRelay {
 public:
  DripRelay(std::uint16_t upstream, std::size_t dripBytes, std::size_t piece,
            std::chrono::milliseconds gap)
      : upstream_(upstream), dripBytes_(dripBytes), piece_(piece), gap_(gap),
        server_([this](int fd) { relay(fd); }) {}
  std::uint16_t Port() const { return server_.Port(); }

 private:
  void relay(int down) {
    Fd up = e2e::Dial(upstream_, 30);
    if (!up) return;
    const int one = 1;
    ::setsockopt(up.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread back([&] {
      pump(up.get(), down, SIZE_MAX, SIZE_MAX);
      ::shutdown(down, SHUT_RDWR);
    });
    pump(down, up.get(), dripBytes_, piece_);
    ::shutdown(up.get(), SHUT_RDWR);
    back.join();
  }

  // Copies from `from` to `to` until either ends; the first `drip` bytes
  // in pieces.
  void pump(int from, int to, std::size_t drip, std::size_t piece) {
    std::size_t sent = 0;
    char buf[16384];
    for (;;) {
      const std::size_t want = sent < drip ? std::min(piece, drip - sent) : sizeof buf;
      const ssize_t n = ::recv(from, buf, std::min(want, sizeof buf), 0);
      if (n <= 0 || !e2e::SendAll(to, {buf, static_cast<std::size_t>(n)})) return;
      if (sent < drip) std::this_thread::sleep_for(gap_);
      sent += static_cast<std::size_t>(n);
    }
  }

  std::uint16_t upstream_;
  std::size_t dripBytes_;
  std::size_t piece_;
  std::chrono::milliseconds gap_;
  e2e::TargetServer server_;
};

// A temporary folder with the server's certificate and key.
struct CertFiles {
  CertFiles() {
    char tmpl[] = "/tmp/burrow-slow-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const auto made = testing::MakeSelfSignedCert("IP:127.0.0.1");
    std::ofstream(dir + "/cert.pem") << made.cert_pem;
    std::ofstream(dir + "/key.pem") << made.key_pem;
  }
  ~CertFiles() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// `burrow server` over TLS with its status routes, on a free loopback port.
struct TlsServer {
  TlsServer() {
    if (!proc.Start({"server", "--addr", "127.0.0.1:" + std::to_string(port), "--tls",
                     "--tls-cert-file", certs.dir + "/cert.pem", "--tls-key-file",
                     certs.dir + "/key.pem", "--status"},
                    {.withoutProxyEnv = true}) ||
        !proc.WaitFor(e2e::kServerListening) || !testing::WaitForPort(port, 2s))
      ADD_FAILURE() << "the TLS server did not start:\n" << proc.All();
  }
  CertFiles certs;
  std::uint16_t port = testing::FreePort();
  Process proc;
};

// A server and a client with both proxy ports, on loopback.
struct PlainPair {
  PlainPair() {
    const Process::Options noProxyEnv{.withoutProxyEnv = true};
    ready = server.Start({"server", "--addr", "127.0.0.1:" + std::to_string(serverPort)}, noProxyEnv) &&
            server.WaitFor(e2e::kServerListening) && testing::WaitForPort(serverPort, 2s) &&
            client.Start({"client", "--remote", "ws://127.0.0.1:" + std::to_string(serverPort) + "/",
                          "--addr", "127.0.0.1:" + std::to_string(socksPort), "--http", "--http-addr",
                          "127.0.0.1:" + std::to_string(httpPort)},
                         noProxyEnv) &&
            client.WaitFor("socks5 listen address") && testing::WaitForPort(socksPort) &&
            testing::WaitForPort(httpPort);
  }
  std::uint16_t serverPort = testing::FreePort();
  std::uint16_t socksPort = testing::FreePort();
  std::uint16_t httpPort = testing::FreePort();
  Process server;
  Process client;
  bool ready = false;
};

testing::ProcessResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
  return testing::RunToEnd(std::move(args), true, 40s);
}

// Slow but complete --------------------------------------------------------

constexpr std::size_t kDripPiece = 2;
constexpr auto kDripGap = 40ms;
// A SOCKS5 handshake, a CONNECT or proxy request head: about 100 bytes, so
// two seconds and more of dripping.
constexpr std::size_t kClientDrip = 256;

TEST(SlowHandshake, ServerTakesAHandshakeThatComesInPieces) {
  TlsServer server;
  e2e::TargetServer target(e2e::HttpOk("through"));
  // TLS ClientHello, the upgrade request and the version record: some 1500
  // bytes, in 32-byte pieces, about five seconds.
  DripRelay relay(server.port, 1500, 32, 100ms);
  const std::uint16_t socksPort = testing::FreePort();
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", "wss://127.0.0.1:" + std::to_string(relay.Port()) + "/",
                            "--skip-tls-verify", "--addr", "127.0.0.1:" + std::to_string(socksPort)},
                           {.withoutProxyEnv = true}));
  ASSERT_TRUE(client.WaitFor(e2e::kClientListening, 30s)) << client.All();
  const auto r = Curl({"--socks5", "127.0.0.1:" + std::to_string(socksPort),
                       "http://127.0.0.1:" + std::to_string(target.Port()) + "/"});
  EXPECT_EQ(r.out, "through") << r.err << client.All();
}

struct ClientPortCase {
  const char* name;
  // curl's arguments for the port, to which the relay forwards.
  std::vector<std::string> (*args)(std::uint16_t relayPort);
  bool viaHttpPort;
};

class SlowClientHandshake : public ::testing::TestWithParam<ClientPortCase> {};

TEST_P(SlowClientHandshake, Works) {
  const ClientPortCase& c = GetParam();
  PlainPair tunnel;
  ASSERT_TRUE(tunnel.ready) << tunnel.server.All() << tunnel.client.All();
  e2e::TargetServer target(e2e::HttpOk("through"));
  DripRelay relay(c.viaHttpPort ? tunnel.httpPort : tunnel.socksPort, kClientDrip, kDripPiece,
                  kDripGap);
  auto args = c.args(relay.Port());
  args.push_back("http://127.0.0.1:" + std::to_string(target.Port()) + "/");
  const auto r = Curl(args);
  EXPECT_EQ(r.out, "through") << r.err << tunnel.client.All();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, SlowClientHandshake,
    ::testing::Values(
        ClientPortCase{"Socks5",
                       [](std::uint16_t p) {
                         return std::vector<std::string>{"--socks5", "127.0.0.1:" + std::to_string(p)};
                       },
                       false},
        ClientPortCase{"ConnectHead",
                       [](std::uint16_t p) {
                         return std::vector<std::string>{"-p", "-x", "http://127.0.0.1:" + std::to_string(p)};
                       },
                       false},
        ClientPortCase{"HttpProxyHead",
                       [](std::uint16_t p) {
                         return std::vector<std::string>{"-x", "http://127.0.0.1:" + std::to_string(p)};
                       },
                       true}),
    [](const ::testing::TestParamInfo<ClientPortCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::robustness
