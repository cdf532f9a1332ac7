// The tunnel lost under the client's feet: the server killed, the server
// stopped (SIGSTOP) while the tunnel is idle and while it is busy, and the
// path between the hosts silently dropped. Each time the client must notice
// within its bound, end, and reset every live local connection, so that a
// program never takes a cut download for a whole one; the bytes that did
// arrive are exact. On a dropped path the server, which hears nothing
// either, drops the client and closes its target connections.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/netns_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

// A killed server's kernel resets the tunnel's TCP connection at once.
constexpr auto kKilledBound = 1s;
// A silent path is noticed by the client's dead-path detection, its silence
// interval shortened for the test (both ends read it at start).
constexpr const char* kSilence = "3";
// Between one and two intervals after the last arrival, on a loaded
// machine: generous.
constexpr auto kSilentBound = 15s;
constexpr auto kClientExit = 5s;  // after its local connections ended
constexpr int kStreams = 3;
// Never reached: a busy stream downloads until the fault cuts it.
constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

enum class Fault { kKill, kStop, kDrop };

struct LossCase {
  const char* name;
  Fault fault;
  bool busy;  // a download in flight on every stream
  std::chrono::milliseconds bound;
};

class TunnelLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override { ::setenv("BURROW_DEAD_PATH_TIMEOUT", kSilence, 1); }
  void TearDown() override { ::unsetenv("BURROW_DEAD_PATH_TIMEOUT"); }
};

TEST_P(TunnelLoss, ClientNoticesAndResetsLocalConnections) {
  const LossCase& c = GetParam();
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{});
  // Target connections the server holds open.
  std::atomic<int> live{0};
  auto source = TargetOn(rig, [&live](int fd) {
    ++live;
    Source(fd);
    --live;
  });
  ASSERT_TRUE(source);
  BurrowPair burrows(rig);
  ASSERT_EQ(burrows.Start(), "");

  std::vector<Fd> streams;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(burrows.Socks5(source->Port()));
    ASSERT_TRUE(streams.back());
    fds.push_back(streams.back().get());
  }
  std::uint64_t first = 0;
  if (c.busy) {
    for (int fd : fds) ASSERT_TRUE(e2e::SendAll(fd, Count(kEndless)));
  } else {
    // Idle, but known to work: a small download each, then silence.
    first = 1000;
    for (int fd : fds) ASSERT_TRUE(e2e::SendAll(fd, Count(first)));
    for (const Received& r : ReadPatterns(fds, {first, first, first}, 10s))
      ASSERT_EQ(r.end, End::kOpen);
  }

  const auto quiet = c.bound + 10s;
  auto reading = std::async(std::launch::async, [&] {
    return ReadPatterns(fds, std::vector<std::uint64_t>(fds.size(), kEndless), quiet);
  });
  if (c.busy) std::this_thread::sleep_for(300ms);  // well under way
  const auto faultAt = std::chrono::steady_clock::now();
  switch (c.fault) {
    case Fault::kKill: burrows.server.Signal(SIGKILL); break;
    case Fault::kStop: burrows.server.Signal(SIGSTOP); break;
    case Fault::kDrop:
      ASSERT_TRUE(rig.Nft(rig.ClientNs(),
                          std::string("add table inet rig; "
                                      "add chain inet rig out { type filter hook output priority 0; }; "
                                      "add chain inet rig in { type filter hook input priority 0; }; "
                                      "add rule inet rig out ip daddr ") +
                              kServerHostAddr + " drop; add rule inet rig in ip saddr " +
                              kServerHostAddr + " drop"));
      break;
  }

  const std::vector<Received> got = reading.get();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Received& r = got[i];
    EXPECT_TRUE(r.exact) << "stream " << i;
    if (c.busy) {
      EXPECT_GT(r.bytes, 0u) << "stream " << i << " never got going";
    }
    EXPECT_EQ(r.end, End::kReset) << "stream " << i << ": " << EndName(r.end);
    if (r.end != End::kTimeout) {
      EXPECT_LE(r.at - faultAt, c.bound) << "stream " << i << " noticed late";
    }
  }
  EXPECT_TRUE(burrows.client.Wait(kClientExit).has_value())
      << "the client outlived its tunnel\n" << burrows.client.All();
  if (c.fault == Fault::kDrop) {
    // The server, which hears nothing either, drops the client and closes
    // its targets.
    const auto until = std::chrono::steady_clock::now() + kSilentBound;
    while (live > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(live.load(), 0) << "target connections of a dead tunnel left open\n"
                              << burrows.server.All();
  }
  burrows.server.Signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TunnelLoss,
    ::testing::Values(LossCase{"ServerKilledMidTransfer", Fault::kKill, true, kKilledBound},
                      LossCase{"ServerStoppedWhileIdle", Fault::kStop, false, kSilentBound},
                      LossCase{"ServerStoppedWhileBusy", Fault::kStop, true, kSilentBound},
                      LossCase{"PathDroppedMidTransfer", Fault::kDrop, true, kSilentBound}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::robustness
