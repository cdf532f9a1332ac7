// A stream on a path with a long round trip: with the wire extension its
// window must grow, or a download is held to one initial window per round
// trip. Two burrows in network namespaces joined through wirefilter.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "robustness/netns_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDelayMs = 50;  // each way
// A stream's credit before any grant (docs/extension.md).
constexpr double kInitialWindow = 256 * 1024;
// How far above one initial window per round trip the download must get.
constexpr double kFactor = 3;
constexpr std::uint64_t kBytes = 32 << 20;
constexpr auto kLimit = 30s;

// The shortest of a few TCP connects across the path, in seconds.
double RoundTrip(NetnsRig& rig) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto before = Clock::now();
    const auto ok = In(rig.ClientNs(), [] { return bool(DialTcp(kServerHostAddr, kServerPort)); });
    if (!ok.value_or(false)) continue;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - before).count());
  }
  return best;
}

TEST(WindowGrowth, ADownloadOnADelayedPathOutgrowsTheInitialWindow) {
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{.filtered = true, .delayMs = kDelayMs});
  auto source = TargetOn(rig, Source);
  ASSERT_TRUE(source);
  BurrowPair burrows(rig);
  ASSERT_EQ(burrows.Start(), "");
  const double rtt = RoundTrip(rig);
  ASSERT_GE(rtt, 2 * kDelayMs / 1000.0) << "the path is not the delayed one";

  Fd down = burrows.Socks5(source->Port(), 30);
  ASSERT_TRUE(down);
  ASSERT_TRUE(e2e::SendAll(down.get(), Count(kBytes)));

  // The rate of the second half: the first holds the window's growth.
  std::uint64_t got = 0;
  bool exact = true;
  Clock::time_point halfway{};
  const auto start = Clock::now();
  char buf[65536];
  while (got < kBytes && Clock::now() - start < kLimit) {
    pollfd p{down.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(down.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n < 0) continue;
    for (ssize_t i = 0; i < n && exact; ++i)
      if (buf[i] != PatternByte(got + static_cast<std::uint64_t>(i))) exact = false;
    got += static_cast<std::uint64_t>(n);
    if (halfway == Clock::time_point{} && got >= kBytes / 2) halfway = Clock::now();
  }
  const auto done = Clock::now();
  ASSERT_EQ(got, kBytes) << "the download stopped or took longer than " << kLimit.count() << " s";
  EXPECT_TRUE(exact);
  const double rate = static_cast<double>(kBytes - kBytes / 2) / std::chrono::duration<double>(done - halfway).count();
  const double windowBound = kInitialWindow / rtt;
  ::testing::Test::RecordProperty("rtt_ms", std::to_string(static_cast<int>(rtt * 1000)));
  ::testing::Test::RecordProperty("rate_kib_s", std::to_string(static_cast<long>(rate / 1024)));
  EXPECT_GT(rate, kFactor * windowBound)
      << "second half at " << rate / 1024 << " KiB/s; one initial window per " << rtt * 1000
      << " ms round trip is " << windowBound / 1024 << " KiB/s";
  EXPECT_TRUE(burrows.client.WaitFor("wire extension in use", 1s)) << burrows.client.Err();
}

}  // namespace
}  // namespace burrow::robustness
