// Many peers that start a handshake with the server and never finish it:
// half request heads, partial TLS ClientHellos, upgraded WebSockets without
// a version record. Beyond the limit of handshakes at once they are closed
// at accept; the rest are closed by the deadline of their wait, none is
// counted as a client, and the server serves again afterwards.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_cert.hpp"
#include "e2e/client_e2e_rig.hpp"
#include "e2e/process.hpp"

namespace burrow::robustness {
namespace {

using namespace std::chrono_literals;
using e2e::Fd;
using testing::Process;

// The server's handshake deadlines are 20 s; this leaves a loaded machine
// room.
constexpr auto kClosedWithin = 60s;
// The server's limit of connections in handshake at once.
constexpr std::size_t kHandshakeLimit = 512;

std::string Addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The test holds a few thousand sockets.
void RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::size_t RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// `burrow server --status` on loopback, over TLS when asked.
struct Server {
  explicit Server(bool tls) {
    std::vector<std::string> args{"server", "--addr", Addr(port), "--status"};
    if (tls) {
      char tmpl[] = "/tmp/burrow-flood-XXXXXX";
      certDir = ::mkdtemp(tmpl);
      const auto made = testing::MakeSelfSignedCert("IP:127.0.0.1");
      std::ofstream(certDir + "/cert.pem") << made.cert_pem;
      std::ofstream(certDir + "/key.pem") << made.key_pem;
      args.insert(args.end(), {"--tls", "--tls-cert-file", certDir + "/cert.pem", "--tls-key-file",
                               certDir + "/key.pem"});
    }
    ready = proc.Start(args) && proc.WaitFor(e2e::kServerListening);
  }
  ~Server() {
    if (!certDir.empty()) std::filesystem::remove_all(certDir);
  }

  // The status document's client count over plain HTTP, -1 without one.
  int StatusClients() const {
    Fd fd = e2e::Dial(port);
    if (!fd || !e2e::SendAll(fd.get(), "GET /api/status/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"))
      return -1;
    const std::string r = e2e::RecvN(fd.get(), 4096);
    const auto at = r.find("\"clients\":");
    return at == std::string::npos ? -1 : std::atoi(r.c_str() + at + 10);
  }

  std::string certDir;
  std::uint16_t port = testing::FreePort();
  Process proc;
  bool ready = false;
};

// Opens `n` connections, each sending `first`; those the server refused at
// accept may fail the send already.
std::vector<Fd> Flood(std::uint16_t port, std::size_t n, const std::string& first) {
  std::vector<Fd> fds;
  for (std::size_t i = 0; i < n; ++i) {
    Fd fd = e2e::Dial(port);
    if (!fd) {
      ADD_FAILURE() << "connect " << i << " failed";
      break;
    }
    e2e::SendAll(fd.get(), first);
    fds.push_back(std::move(fd));
  }
  return fds;
}

// How many of `fds` the server has closed by `until`; waits for all.
std::size_t ClosedBy(std::vector<Fd>& fds, std::chrono::steady_clock::time_point until) {
  std::size_t closed = 0;
  std::vector<bool> done(fds.size(), false);
  while (closed < fds.size() && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        done[i] = true;
        ++closed;
      }
    }
    if (closed < fds.size()) std::this_thread::sleep_for(200ms);
  }
  return closed;
}

const std::string kHalfHead = "GET /api/status/ HTTP/1.1\r\nHost: a\r\nUser-Ag";

TEST(HandshakeFlood, HalfRequestHeadsAreClosedAtAcceptOrByTheDeadline) {
  RaiseFileLimit();
  Server server(false);
  ASSERT_TRUE(server.ready) << server.proc.All();
  constexpr std::size_t kPeers = 2000;
  std::vector<Fd> peers = Flood(server.port, kPeers, kHalfHead);
  ASSERT_EQ(peers.size(), kPeers);
  // The excess goes at once.
  std::vector<Fd> excess(std::make_move_iterator(peers.begin() + kHandshakeLimit),
                         std::make_move_iterator(peers.end()));
  peers.resize(kHandshakeLimit);
  EXPECT_EQ(ClosedBy(excess, std::chrono::steady_clock::now() + 10s), excess.size());
  EXPECT_TRUE(server.proc.WaitFor("http: too many connections in handshake, new ones closed"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ClosedBy(peers, start + kClosedWithin), peers.size()) << server.proc.Err().substr(0, 4000);
  EXPECT_TRUE(server.proc.WaitFor("http: request head timed out, connection closed"));
  // Serving again, and without a client.
  EXPECT_EQ(server.StatusClients(), 0);
  EXPECT_TRUE(server.proc.Running());
}

TEST(HandshakeFlood, PartialClientHellosAreClosedAndTheirMemoryGoes) {
  Server server(true);
  ASSERT_TRUE(server.ready) << server.proc.All();
  const std::size_t before = RssKiB(server.proc.Pid());
  // A TLS record header that announces 512 bytes of handshake, and a few.
  const std::string partialHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  constexpr std::size_t kPeers = 500;
  std::vector<Fd> peers = Flood(server.port, kPeers, partialHello);
  ASSERT_EQ(peers.size(), kPeers);
  ASSERT_TRUE(server.proc.WaitFor("http: TLS handshake timed out", kClosedWithin));
  const std::size_t during = RssKiB(server.proc.Pid());
  EXPECT_EQ(ClosedBy(peers, std::chrono::steady_clock::now() + kClosedWithin), peers.size());
  // Most of what they held goes back to the system once the last is gone.
  const std::size_t bound = before + (during - before) / 2;
  std::size_t after = RssKiB(server.proc.Pid());
  for (int i = 0; i < 50 && after > bound; ++i) {
    std::this_thread::sleep_for(100ms);
    after = RssKiB(server.proc.Pid());
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what it was given.
  EXPECT_LE(after, bound);
#endif
  ::testing::Test::RecordProperty("server_rss_kib",
                                  std::to_string(before) + " " + std::to_string(during) + " " +
                                      std::to_string(after));
  std::printf("server RSS KiB: before %zu, %zu peers in handshake %zu, after %zu\n", before, kPeers,
              during, after);
  EXPECT_TRUE(server.proc.Running());
}

TEST(HandshakeFlood, SilentWebSocketsAreNeverClientsAndClosedByTheDeadline) {
  Server server(false);
  ASSERT_TRUE(server.ready) << server.proc.All();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  constexpr std::size_t kPeers = 200;
  std::vector<Fd> peers = Flood(server.port, kPeers, upgrade);
  ASSERT_EQ(peers.size(), kPeers);
  for (auto& fd : peers) ASSERT_EQ(e2e::RecvN(fd.get(), 12), "HTTP/1.1 101");
  EXPECT_EQ(server.StatusClients(), 0);
  EXPECT_EQ(ClosedBy(peers, std::chrono::steady_clock::now() + kClosedWithin), peers.size());
  EXPECT_TRUE(server.proc.WaitFor("no version record in time, connection closed"));
  EXPECT_EQ(server.StatusClients(), 0);
}

}  // namespace
}  // namespace burrow::robustness
