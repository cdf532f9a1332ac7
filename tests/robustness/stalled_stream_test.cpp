// One stream that stalls (a local program that reads nothing, or a target
// that reads nothing) must not slow down the other streams of its tunnel,
// nor its new connections, nor grow either process: its window bounds what
// is held for it. The real client and server on loopback; the other
// streams are paced echoes, so that the test costs little CPU.
//
// BURROW_STALL_SECONDS sets the duration (default 120 s, 30 s under a
// sanitizer, whose build runs several times slower on the same CI machine).
// BURROW_STALL_LEGACY=1 runs both ends with --legacy-wire, for a look at
// the plain protocol by hand: there the stalled stream is expected to hold
// up the others once its queue is full, and the test to fail.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

using namespace std::chrono_literals;
using e2e::Fd;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultSeconds = 30;
constexpr bool kSanitized = true;
#else
constexpr int kDefaultSeconds = 120;
constexpr bool kSanitized = false;
#endif

constexpr int kPacedStreams = 16;
// Each paced stream's rate each way (it is an echo).
constexpr std::uint64_t kPacedRate = 1 << 20;
// A paced stream's worst second, as a share of its rate, and the p99 of a
// new connection's first byte. Under a sanitizer on two cores the whole
// machine runs several times slower and every stream slows with it: there
// the bounds only tell a held-up stream (nothing for seconds) from a slow
// one.
constexpr double kRateShare = kSanitized ? 0.1 : 0.8;
constexpr auto kTick = 10ms;
constexpr auto kNewConnEvery = 100ms;
constexpr auto kTtfbLimit = kSanitized ? 1000ms : 200ms;
// A new connection that takes longer is counted as failed.
constexpr int kNewConnTimeoutSeconds = 2;
// Seconds before the rates and the memory are held to their bounds.
constexpr int kWarmUpSeconds = 2;
constexpr int kRssBaseSecond = 5;
// Growth of either process's resident memory after kRssBaseSecond: far
// above one stalled window (256 KiB) and the paced streams' windows, far
// below what an unbounded queue gathers in the test's time.
constexpr long kRssGrowthKiB = 64 << 10;
// What the stalled stream may take in before it stops: its window and the
// socket buffers of both its sockets on each end.
constexpr std::uint64_t kStalledBound = 64 << 20;

int Seconds() {
  const char* s = std::getenv("BURROW_STALL_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : kDefaultSeconds;
}

bool Legacy() {
  const char* s = std::getenv("BURROW_STALL_LEGACY");
  return s && std::string(s) == "1";
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits for the peer's end without reading what it sent.
void AwaitHangUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Targets ----------------------------------------------------------------

// Sends pattern bytes from the accept on, until the connection fails.
e2e::TargetServer::Serve Endless(std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  return [sent](int fd) {
    constexpr std::size_t kChunk = 16384;
    for (std::uint64_t at = 0;; at += kChunk) {
      if (!e2e::SendAll(fd, Pattern(at, kChunk))) return;
      *sent += kChunk;
    }
  };
}

// Never reads: what comes stays in its socket.
void Hole(int fd) { AwaitHangUp(fd); }

// One byte at once, for the time to the first byte of new connections.
void Greeter(int fd) {
  if (e2e::SendAll(fd, "!")) AwaitHangUp(fd);
}

// The paced echo streams ------------------------------------------------

struct Paced {
  Fd fd;
  std::uint64_t sent = 0;
  std::uint64_t got = 0;
  bool exact = true;
  std::vector<std::uint64_t> perSecond;  // bytes back in each second
};

// Sends what is due at `elapsed`, and takes in what came back.
void Step(Paced& p, Clock::duration elapsed, int second) {
  const auto due = static_cast<std::uint64_t>(
      std::chrono::duration<double>(elapsed).count() * static_cast<double>(kPacedRate));
  while (p.sent < due) {
    const std::string chunk = Pattern(p.sent, static_cast<std::size_t>(std::min<std::uint64_t>(due - p.sent, 65536)));
    const ssize_t n = ::send(p.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    p.sent += static_cast<std::uint64_t>(n);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(p.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && p.exact; ++i)
      if (buf[i] != PatternByte(p.got + static_cast<std::uint64_t>(i))) p.exact = false;
    p.got += static_cast<std::uint64_t>(n);
    if (second >= static_cast<int>(p.perSecond.size())) p.perSecond.resize(static_cast<std::size_t>(second) + 1);
    p.perSecond[static_cast<std::size_t>(second)] += static_cast<std::uint64_t>(n);
  }
}

// The new connections ----------------------------------------------------

// Milliseconds from the dial to the target's first byte; -1 when it failed.
long TimeToFirstByte(std::uint16_t socksPort, std::uint16_t greeterPort) {
  const auto start = Clock::now();
  Fd fd = e2e::Dial(socksPort, kNewConnTimeoutSeconds);
  if (!fd || !e2e::SendAll(fd.get(), std::string("\x05\x01\x00", 3)) ||
      e2e::RecvN(fd.get(), 2) != std::string("\x05\x00", 2) ||
      !e2e::SendAll(fd.get(), e2e::Ipv4Request(greeterPort)) ||
      e2e::RecvN(fd.get(), 10) != e2e::kSocks5Success || e2e::RecvN(fd.get(), 1) != "!")
    return -1;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct StallCase {
  const char* name;
  bool programStalls;  // else the target stalls
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StalledStream : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledStream, OthersKeepTheirPaceAndMemoryStaysFlat) {
  const int seconds = Seconds();
  const std::vector<std::string> wire = Legacy() ? std::vector<std::string>{"--legacy-wire"}
                                                 : std::vector<std::string>{};
  e2e::ServerProc server;
  std::vector<std::string> sargs{"server", "--addr", "127.0.0.1:" + std::to_string(server.port)};
  sargs.insert(sargs.end(), wire.begin(), wire.end());
  ASSERT_TRUE(server.proc.Start(sargs) && server.proc.WaitFor(e2e::kServerListening)) << server.proc.All();
  e2e::ClientProc client;
  std::vector<std::string> cargs{"client", "--remote", server.Url(), "--addr",
                                 "127.0.0.1:" + std::to_string(client.socksPort)};
  cargs.insert(cargs.end(), wire.begin(), wire.end());
  ASSERT_TRUE(client.proc.Start(cargs) && client.proc.WaitFor(e2e::kClientListening)) << client.proc.All();

  auto endlessSent = std::make_shared<std::atomic<std::uint64_t>>(0);
  e2e::TargetServer endless(Endless(endlessSent));
  e2e::TargetServer hole(Hole);
  e2e::TargetServer echo(e2e::Echo);
  e2e::TargetServer greeter(Greeter);

  std::vector<Paced> paced(kPacedStreams);
  for (auto& p : paced) {
    p.fd = e2e::Socks5Open(client.socksPort, echo.Port());
    ASSERT_TRUE(p.fd);
    ASSERT_EQ(e2e::RecvN(p.fd.get(), 10), e2e::kSocks5Success);
    SetNonBlocking(p.fd.get());
  }

  // The stalled stream: nobody reads its download, or its upload goes into
  // a target that reads nothing.
  const bool programStalls = GetParam().programStalls;
  Fd stalled = e2e::Socks5Open(client.socksPort, programStalls ? endless.Port() : hole.Port());
  ASSERT_TRUE(stalled);
  ASSERT_EQ(e2e::RecvN(stalled.get(), 10), e2e::kSocks5Success);
  SetNonBlocking(stalled.get());
  std::uint64_t uploaded = 0;

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};

  std::vector<long> ttfb;
  int failedConns = 0;
  std::thread opener([&] {
    for (auto next = Clock::now(); !stop && Clock::now() < end; next += kNewConnEvery) {
      std::this_thread::sleep_until(next);
      const long ms = TimeToFirstByte(client.socksPort, greeter.Port());
      if (ms < 0) ++failedConns;
      // A failed one counts with its timeout in the percentile too.
      ttfb.push_back(ms < 0 ? kNewConnTimeoutSeconds * 1000L : ms);
    }
  });

  std::vector<long> clientRss, serverRss;
  auto nextSample = start;
  for (auto tick = start; Clock::now() < end; tick += kTick) {
    std::this_thread::sleep_until(tick);
    const auto now = Clock::now();
    const int second = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
    for (auto& p : paced) Step(p, now - start, second);
    if (!programStalls) {
      const std::string chunk = Pattern(uploaded, 65536);
      for (;;) {
        const ssize_t n = ::send(stalled.get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        uploaded += static_cast<std::uint64_t>(n);
        if (n < static_cast<ssize_t>(chunk.size())) break;
      }
    }
    if (now >= nextSample) {
      clientRss.push_back(RssKiB(client.proc.Pid()));
      serverRss.push_back(RssKiB(server.proc.Pid()));
      nextSample += 1s;
    }
  }
  stop = true;
  opener.join();

  // Every paced stream, every whole second after the warm-up.
  const auto minimum = static_cast<std::uint64_t>(kRateShare * static_cast<double>(kPacedRate));
  int slowSeconds = 0;
  std::string worst;
  std::uint64_t worstBytes = kPacedRate;
  for (std::size_t i = 0; i < paced.size(); ++i) {
    EXPECT_TRUE(paced[i].exact) << "paced stream " << i << " altered";
    paced[i].perSecond.resize(static_cast<std::size_t>(seconds));
    for (int s = kWarmUpSeconds; s < seconds - 1; ++s) {
      const std::uint64_t b = paced[i].perSecond[static_cast<std::size_t>(s)];
      if (b >= minimum) continue;
      ++slowSeconds;
      if (b < worstBytes) {
        worstBytes = b;
        worst = "stream " + std::to_string(i) + " second " + std::to_string(s) + ": " +
                std::to_string(b) + " bytes";
      }
    }
  }
  EXPECT_EQ(slowSeconds, 0) << "paced seconds below " << minimum << " bytes; the worst: " << worst;

  std::sort(ttfb.begin(), ttfb.end());
  EXPECT_EQ(failedConns, 0) << "new connections without their first byte in "
                            << kNewConnTimeoutSeconds << " s";
  ASSERT_FALSE(ttfb.empty());
  const long p99 = ttfb[ttfb.size() * 99 / 100];
  EXPECT_LT(p99, kTtfbLimit.count()) << "time to first byte, p99 of " << ttfb.size();

  const std::uint64_t held = programStalls ? endlessSent->load() : uploaded;
  EXPECT_LT(held, kStalledBound) << "bytes the stalled stream took in";

  auto growth = [](const std::vector<long>& rss) {
    if (static_cast<int>(rss.size()) <= kRssBaseSecond) return 0L;
    const long base = rss[static_cast<std::size_t>(kRssBaseSecond)];
    return *std::max_element(rss.begin() + kRssBaseSecond, rss.end()) - base;
  };
  const long clientGrowth = growth(clientRss), serverGrowth = growth(serverRss);
  ::testing::Test::RecordProperty("ttfb_p99_ms", std::to_string(p99));
  ::testing::Test::RecordProperty("stalled_bytes", std::to_string(held));
  ::testing::Test::RecordProperty("client_rss_growth_kib", std::to_string(clientGrowth));
  ::testing::Test::RecordProperty("server_rss_growth_kib", std::to_string(serverGrowth));
  // A sanitizer's allocator keeps what it was given: no bound there.
  if (!kSanitized) {
    EXPECT_LT(clientGrowth, kRssGrowthKiB) << "client RSS growth";
    EXPECT_LT(serverGrowth, kRssGrowthKiB) << "server RSS growth";
  }
  EXPECT_TRUE(client.proc.Running()) << client.proc.All();
  EXPECT_TRUE(server.proc.Running()) << server.proc.All();
}

const StallCase kStallCases[] = {
    {"ProgramReadsNothing", true},
    {"TargetReadsNothing", false},
};

INSTANTIATE_TEST_SUITE_P(Stall, StalledStream, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::robustness
