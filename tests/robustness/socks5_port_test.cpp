// The client's SOCKS5 port against local programs that speak it in pieces,
// ask for what it does not serve or stall in the handshake, and a download
// whose server dies under it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProc;
using e2e::Fd;
using e2e::ServerProc;
using e2e::TargetServer;

// The client's handshake deadline (kLocalHandshakeTimeout), and what a
// loaded machine may add before every stalled connection is closed.
constexpr auto kHandshakeDeadline = 20s;
constexpr auto kSlack = 20s;
constexpr int kStalled = 2000;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Room for the stalled connections, whatever the shell gave the test.
void raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

struct Burrows {
  ServerProc server;
  ClientProc client;
  bool Start() { return server.Start() && client.Start(server.Url()); }
};

// An echo target that counts the connections the server opened to it.
struct CountingEcho {
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);
  TargetServer server{[n = accepted](int fd) {
    ++*n;
    e2e::Echo(fd);
  }};
};

TEST(Socks5Port, AGreetingInPiecesAndRequestsItDoesNotServe) {
  Burrows b;
  ASSERT_TRUE(b.Start()) << b.server.proc.All() << b.client.proc.All();
  CountingEcho echo;
  const std::uint16_t port = echo.server.Port();

  // "05 01" then "00": answered once whole, and the request after it is
  // read as the request.
  {
    Fd fd = e2e::Dial(b.client.socksPort);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(e2e::SendAll(fd.get(), bytes({0x05, 0x01})));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(e2e::SendAll(fd.get(), bytes({0x00})));
    EXPECT_EQ(e2e::RecvN(fd.get(), 2), bytes({0x05, 0x00}));
    ASSERT_TRUE(e2e::SendAll(fd.get(), e2e::Ipv4Request(port)));
    EXPECT_EQ(e2e::RecvN(fd.get(), 10), e2e::kSocks5Success);
    ASSERT_TRUE(e2e::SendAll(fd.get(), "ping"));
    EXPECT_EQ(e2e::RecvN(fd.get(), 4), "ping");
  }

  const std::string port16 = bytes({port >> 8, port & 0xff});
  const std::string selection = bytes({0x05, 0x00});
  const auto reply = [](int code) { return bytes({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}); };
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"only username/password offered", bytes({0x05, 0x01, 0x02}), bytes({0x05, 0xff})},
      {"bind", bytes({0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 127, 0, 0, 1}) + port16,
       selection + reply(0x07)},
      {"udp associate", bytes({0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1}) + port16,
       selection + reply(0x07)},
      {"unknown address type", bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x02}) + port16,
       selection + reply(0x08)},
      {"empty domain name", bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00}) + port16,
       selection + reply(0x04)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = e2e::Dial(b.client.socksPort);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(e2e::SendAll(fd.get(), c.sent));
    const Drained d = Drain(fd.get(), 10s);
    EXPECT_EQ(d.data, c.answer);
    EXPECT_EQ(d.end, End::kClean) << EndName(d.end);
  }
  // None of them reached the target: the server was never asked.
  EXPECT_EQ(echo.accepted->load(), 1);
  EXPECT_TRUE(b.client.proc.Running());
}

// Stalled handshakes are closed at the deadline and logged; one that drips
// but completes within it is served, and so is a fresh one afterwards.
TEST(Socks5Port, StalledHandshakesAreClosedAtTheDeadline) {
  raiseOpenFileLimit();
  Burrows b;
  ASSERT_TRUE(b.Start()) << b.server.proc.All() << b.client.proc.All();
  TargetServer echo(e2e::Echo);

  const std::string stalls[] = {"", bytes({0x05}), bytes({0x05, 0x02, 0x00}),
                                bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x09, 'e'})};
  std::vector<Fd> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(e2e::Dial(b.client.socksPort));
    ASSERT_TRUE(stalled.back()) << i;
    ASSERT_TRUE(e2e::SendAll(stalled.back().get(), stalls[i % std::size(stalls)]));
  }

  // About half the deadline, one byte at a time.
  std::atomic<bool> dripServed{false};
  std::thread drip([&] {
    Fd fd = e2e::Dial(b.client.socksPort, 60);
    const std::string handshake = bytes({0x05, 0x01, 0x00}) + e2e::Ipv4Request(echo.Port());
    for (char ch : handshake) {
      if (!e2e::SendAll(fd.get(), std::string(1, ch))) return;
      std::this_thread::sleep_for(kHandshakeDeadline / 2 / handshake.size());
    }
    if (e2e::RecvN(fd.get(), 12) != bytes({0x05, 0x00}) + e2e::kSocks5Success) return;
    dripServed = e2e::SendAll(fd.get(), "drip") && e2e::RecvN(fd.get(), 4) == "drip";
  });

  // Every stalled connection ends; a stall's bytes are never answered,
  // except a whole greeting with its method selection.
  const auto until = std::chrono::steady_clock::now() + kHandshakeDeadline + kSlack;
  int open = kStalled;
  std::vector<bool> ended(kStalled, false);
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < kStalled; ++i) {
      if (ended[i]) continue;
      fds.push_back({stalled[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      char buf[16];
      const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // the method selection of a whole greeting
      ended[which[k]] = true;
      --open;
    }
  }
  drip.join();
  EXPECT_EQ(open, 0) << "stalled handshakes still open past the deadline";
  EXPECT_TRUE(dripServed) << "a slow but complete handshake was not served";
  EXPECT_TRUE(b.client.proc.WaitFor("local handshake not complete within 20s"))
      << b.client.proc.Err().substr(0, 2000);

  Fd fresh = e2e::Socks5Open(b.client.socksPort, echo.Port());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(e2e::RecvN(fresh.get(), 10), e2e::kSocks5Success);
  ASSERT_TRUE(e2e::SendAll(fresh.get(), "after"));
  EXPECT_EQ(e2e::RecvN(fresh.get(), 5), "after");
}

// The server dies under a download: the local program sees its stream
// reset, never a clean end that would pass the cut file off as whole.
TEST(Socks5Port, AServerKilledMidDownloadResetsTheLocalConnection) {
  Burrows b;
  ASSERT_TRUE(b.Start()) << b.server.proc.All() << b.client.proc.All();
  TargetServer source(Source);
  constexpr std::uint64_t kAsked = std::uint64_t{1} << 40;  // never all sent
  constexpr std::uint64_t kBeforeKill = 1 << 20;

  Fd fd = e2e::Socks5Open(b.client.socksPort, source.Port());
  ASSERT_TRUE(fd);
  ASSERT_EQ(e2e::RecvN(fd.get(), 10), e2e::kSocks5Success);
  ASSERT_TRUE(e2e::SendAll(fd.get(), Count(kAsked)));
  const std::string first = e2e::RecvN(fd.get(), kBeforeKill);
  ASSERT_EQ(first, Pattern(0, kBeforeKill));

  b.server.proc.Signal(SIGKILL);
  // What was on its way still arrives; then the end.
  const Received rest = ReadPattern(fd.get(), kAsked, 10s);
  EXPECT_EQ(rest.end, End::kReset) << EndName(rest.end) << " after " << rest.bytes << " bytes";
}

}  // namespace
}  // namespace burrow::robustness
