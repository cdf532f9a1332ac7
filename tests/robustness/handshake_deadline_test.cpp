// A peer that starts a handshake and then drips it for ever, one byte at a
// time, on every port a peer reaches: the server's TLS handshake, its request
// head and the time from upgrade to the version record; the client's SOCKS5
// greeting and request, CONNECT head and HTTP proxy head. Each is closed by
// the deadline of its phase (a total, not an idle time: the drip never lets
// the connection go idle), and the server counts none of them as a client.

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

constexpr auto kDripGap = 500ms;
// The handshake deadlines are 10 to 30 s; this leaves a loaded machine room.
constexpr auto kClosedWithin = 60s;
// A close sooner than this would be a parse error, not the deadline.
constexpr auto kNotBefore = 5s;

// Both burrow processes on loopback: the server with its status routes
// (over TLS when asked), the client with both proxy ports.
struct Burrows {
  explicit Burrows(bool tls) {
    if (tls) {
      char tmpl[] = "/tmp/burrow-deadline-XXXXXX";
      certDir = ::mkdtemp(tmpl);
      const auto made = testing::MakeSelfSignedCert("IP:127.0.0.1");
      std::ofstream(certDir + "/cert.pem") << made.cert_pem;
      std::ofstream(certDir + "/key.pem") << made.key_pem;
    }
    // A port picked free can still be taken by a program that does not pick
    // its ports the tests' way; new ports then.
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) ready = start(tls);
  }
  ~Burrows() {
    if (!certDir.empty()) std::filesystem::remove_all(certDir);
  }

  // The status document's client count, -1 when it cannot be had.
  int StatusClients(bool tls) const {
    const auto r = testing::RunToEnd(
        {"curl", "-sSk", "--max-time", "10",
         std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(serverPort) +
             "/api/status/"},
        true, 20s);
    const auto at = r.out.find("\"clients\":");
    return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + 10);
  }

  bool start(bool tls) {
    serverPort = testing::FreePort();
    socksPort = testing::FreePort();
    httpPort = testing::FreePort();
    server = std::make_unique<Process>();
    client = std::make_unique<Process>();
    const Process::Options noProxyEnv{.withoutProxyEnv = true};
    std::vector<std::string> serverArgs{"server", "--addr", "127.0.0.1:" + std::to_string(serverPort),
                                        "--status"};
    if (tls)
      serverArgs.insert(serverArgs.end(), {"--tls", "--tls-cert-file", certDir + "/cert.pem",
                                           "--tls-key-file", certDir + "/key.pem"});
    const std::string scheme = tls ? "wss" : "ws";
    std::vector<std::string> clientArgs{"client", "--remote",
                                        scheme + "://127.0.0.1:" + std::to_string(serverPort) + "/",
                                        "--addr", "127.0.0.1:" + std::to_string(socksPort), "--http",
                                        "--http-addr", "127.0.0.1:" + std::to_string(httpPort)};
    if (tls) clientArgs.push_back("--skip-tls-verify");
    return server->Start(serverArgs, noProxyEnv) && Announced(*server, e2e::kServerListening) &&
           testing::WaitForPort(serverPort, 2s) && client->Start(clientArgs, noProxyEnv) &&
           Announced(*client, "socks5 listen address") && testing::WaitForPort(socksPort) &&
           testing::WaitForPort(httpPort);
  }

  // The line has come, or the process ended without it (a port taken after
  // all): then the next attempt starts at once instead of after 10 s.
  static bool Announced(Process& p, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (p.WaitFor(line, 200ms)) return true;
      if (!p.Running()) return false;
    }
    return false;
  }

  std::string certDir;
  std::uint16_t serverPort = 0;
  std::uint16_t socksPort = 0;
  std::uint16_t httpPort = 0;
  std::unique_ptr<Process> server;
  std::unique_ptr<Process> client;
  bool ready = false;
};

// Opens a connection and sends the start of a handshake; its drip byte goes
// on from there.
struct DripCase {
  const char* name;
  bool tls;  // the server over TLS
  std::function<Fd(const Burrows&)> open;
  char drip;
  // Whether anything may be answered before the close (an error status, an
  // alert); a SOCKS5 greeting gets no answer until its method list is whole.
  bool mayAnswer = true;
};

Fd SendFirst(std::uint16_t port, const std::string& first) {
  Fd fd = e2e::Dial(port);
  if (fd && !e2e::SendAll(fd.get(), first)) return Fd();
  return fd;
}

// Upgraded to WebSocket, then the start of a text frame of 1000 bytes
// (masked with the key 0) that is to hold the version record.
Fd UpgradedSilent(const Burrows& b) {
  Fd fd = SendFirst(b.serverPort,
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (!fd) return fd;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(fd.get(), &c, 1, 0) != 1) return Fd();
    head += c;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) return Fd();
  if (!e2e::SendAll(fd.get(), std::string("\x81\xfe\x03\xe8\0\0\0\0{", 9))) return Fd();
  return fd;
}

void DripUntilClosed(const DripCase& c) {
  SCOPED_TRACE(c.name);
  Burrows burrows(c.tls);
  ASSERT_TRUE(burrows.ready) << burrows.server->All() << burrows.client->All();
  Fd fd = c.open(burrows);
  ASSERT_TRUE(fd) << "the handshake could not be started";
  const auto start = std::chrono::steady_clock::now();

  bool closed = false;
  std::string answer;
  while (!closed && std::chrono::steady_clock::now() - start < kClosedWithin) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kDripGap.count())) > 0) {
      char buf[512];
      // An answer (an error status, an alert) may come before the close.
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
      continue;
    }
    if (::send(fd.get(), &c.drip, 1, MSG_NOSIGNAL) != 1) closed = true;
  }
  const auto after = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << "still open after "
                      << std::chrono::duration_cast<std::chrono::seconds>(kClosedWithin).count()
                      << " s of dripping\n"
                      << burrows.server->All() << burrows.client->All();
  if (!c.mayAnswer) {
    EXPECT_EQ(answer, "") << "answered a handshake that never completed";
  }
  EXPECT_GE(after, kNotBefore) << "closed at once: the handshake start was refused, not timed out";
  EXPECT_EQ(burrows.StatusClients(c.tls), 1) << "only the real client counts";
  EXPECT_TRUE(burrows.server->Running() && burrows.client->Running());
}

// Every port at once, each with its own pair of processes: the cases
// spend their time waiting for deadlines, not working.
const std::vector<DripCase>& Cases() {
  static const std::vector<DripCase> cases{
    // A TLS record header and the start of a ClientHello of 508 bytes.
    DripCase{"ServerTls", true,
             [](const Burrows& b) {
               return SendFirst(b.serverPort, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
             },
             '\0'},
    DripCase{"ServerRequestHead", false,
             [](const Burrows& b) {
               return SendFirst(b.serverPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ");
             },
             'a'},
    DripCase{"ServerVersionRecord", false, UpgradedSilent, ' '},
    // A greeting that offers 255 methods.
    DripCase{"Socks5Greeting", false,
             [](const Burrows& b) { return SendFirst(b.socksPort, std::string("\x05\xff", 2)); },
             '\x01', false},
    // A request for a 255-byte domain name.
    DripCase{"Socks5Request", false,
             [](const Burrows& b) {
               Fd fd = SendFirst(b.socksPort, std::string("\x05\x01\x00", 3));
               if (!fd || e2e::RecvN(fd.get(), 2) != std::string("\x05\x00", 2) ||
                   !e2e::SendAll(fd.get(), std::string("\x05\x01\x00\x03\xff", 5)))
                 return Fd();
               return fd;
             },
             'a'},
    DripCase{"ConnectHead", false,
             [](const Burrows& b) {
               return SendFirst(b.socksPort, "CONNECT 127.0.0.1:9 HTTP/1.1\r\nX-Drip: ");
             },
             'a'},
    DripCase{"HttpProxyHead", false,
             [](const Burrows& b) {
               return SendFirst(b.httpPort, "GET http://127.0.0.1:9/ HTTP/1.1\r\nX-Drip: ");
             },
             'a'}};
  return cases;
}

TEST(HandshakeDeadline, DripForEverIsClosedOnEveryPort) {
  std::vector<std::thread> drips;
  for (const DripCase& c : Cases()) drips.emplace_back([&c] { DripUntilClosed(c); });
  for (auto& t : drips) t.join();
}

}  // namespace
}  // namespace burrow::robustness
