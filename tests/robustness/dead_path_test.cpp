// A dead path between client and server is noticed by both binaries: a
// server stopped with SIGSTOP, a client stopped the same way, and a relay
// between them that silently stops forwarding. The silence interval is
// shortened through BURROW_DEAD_PATH_TIMEOUT so that each fault takes
// seconds, not a minute.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

// Short, yet several times what a loaded machine needs to answer a ping: a
// ping leaves after half of it, and 3 s left too little for a sanitizer
// build beside a full parallel test run.
constexpr const char* kSilence = "5";
constexpr const char* kDeadLine = "nothing arrived for 5s: the path to the peer is dead";
// The watch notices between 1 and 1.25 intervals after the last arrival,
// which itself may be up to an interval old: 15 s is generous.
constexpr auto kNoticeLimit = 15s;

class DeadPath : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("BURROW_DEAD_PATH_TIMEOUT", kSilence, 1); }
  void TearDown() override { ::unsetenv("BURROW_DEAD_PATH_TIMEOUT"); }
};

// One echo round through the client's SOCKS5 port.
bool EchoThrough(std::uint16_t socksPort, std::uint16_t echoPort) {
  Fd fd = Socks5Open(socksPort, echoPort);
  if (!fd || RecvN(fd.get(), kSocks5Success.size()) != kSocks5Success) return false;
  return SendAll(fd.get(), "ping") && RecvN(fd.get(), 4) == "ping";
}

// Whether the process ends within `limit`.
bool Ends(Process& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (p.Running()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(DeadPath, ClientNoticesAStoppedServer) {
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  // Idle for a few intervals: pings keep both ends up.
  std::this_thread::sleep_for(12s);
  ASSERT_TRUE(EchoThrough(client.socksPort, echo.Port())) << client.proc.All();

  server.proc.Signal(SIGSTOP);
  EXPECT_TRUE(Ends(client.proc, kNoticeLimit)) << client.proc.All();
  server.proc.Signal(SIGCONT);
  EXPECT_NE(client.proc.Err().find(kDeadLine), std::string::npos) << client.proc.All();
}

TEST_F(DeadPath, ServerDropsAStoppedClient) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  client.proc.Signal(SIGSTOP);
  EXPECT_TRUE(server.proc.WaitFor(std::string("error reading webSocket message:") + kDeadLine, kNoticeLimit))
      << server.proc.All();
  client.proc.Signal(SIGCONT);
}

// Forwards between a client and the server until told to swallow
// everything: the TCP connections stay up and acknowledge every byte, but
// nothing reaches the other side any more, not even a stream's end.
class SwallowingRelay {
 public:
  explicit SwallowingRelay(std::uint16_t upstream) : upstream_(upstream) {
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.get(), 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SwallowingRelay() {
    stopping_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t Port() const { return port_; }
  void Swallow() { forwarding_ = false; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Fd down(fd);
      Fd up = Dial(upstream_);
      if (!up) continue;
      auto pair = std::make_shared<std::pair<Fd, Fd>>(std::move(down), std::move(up));
      pumps_.emplace_back([this, pair] { pump(pair->first.get(), pair->second.get()); });
      pumps_.emplace_back([this, pair] { pump(pair->second.get(), pair->first.get()); });
    }
  }

  // Polls with a timeout, so that the pump sees the relay stopping.
  void pump(int from, int to) {
    char buf[16384];
    while (!stopping_) {
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (forwarding_ && !SendAll(to, {buf, static_cast<std::size_t>(n)})) break;
    }
    // Once swallowing, not even the end of a stream gets through.
    if (forwarding_) ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstream_;
  Fd listen_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> forwarding_{true};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

TEST_F(DeadPath, ClientNoticesARelayThatStopsForwarding) {
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  SwallowingRelay relay(server.port);
  ClientProc client;
  // Early open would answer the request itself, before the server's dial.
  client.extraArgs = {"--early-open=false"};
  ASSERT_TRUE(client.Start("ws://127.0.0.1:" + std::to_string(relay.Port()) + "/")) << client.proc.All();
  ASSERT_TRUE(EchoThrough(client.socksPort, echo.Port())) << client.proc.All();

  relay.Swallow();
  // A new request gets nowhere; it must not wait for ever: the tunnel is
  // found dead and its local connections end.
  const auto start = std::chrono::steady_clock::now();
  Fd fd = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(fd);
  // A wait longer than the limit shows as a hang.
  timeval tv{2 * std::chrono::duration_cast<std::chrono::seconds>(kNoticeLimit).count(), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The end of the connection, or a SOCKS5 failure reply before it.
  const std::string answer = RecvN(fd.get(), kSocks5Success.size());
  EXPECT_NE(answer, kSocks5Success) << "the request got through a relay that forwards nothing";
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNoticeLimit) << "the request hung";
  EXPECT_TRUE(Ends(client.proc, kNoticeLimit)) << client.proc.All();
  EXPECT_NE(client.proc.Err().find(kDeadLine), std::string::npos) << client.proc.All();
  // The server drops its side as well.
  EXPECT_TRUE(server.proc.WaitFor(std::string("error reading webSocket message:") + kDeadLine, kNoticeLimit))
      << server.proc.All();
}

}  // namespace
}  // namespace burrow::e2e
