// A slow, lossy path between client and server (wirefilter: delay and loss
// each way): TCP retransmits under the tunnel, and every stream, up and
// down, still delivers every byte exactly, side by side.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/netns_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

constexpr int kDelayMs = 15;
constexpr int kLossPercent = 2;
constexpr std::uint64_t kBytes = 1 << 20;
constexpr int kEachWay = 2;
// With retransmits on a 30 ms path a stream can stall for seconds.
constexpr auto kQuiet = 30s;

TEST(LossyPath, EveryStreamDeliversExactly) {
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{.filtered = true, .delayMs = kDelayMs,
                                            .lossPercent = kLossPercent});
  auto source = TargetOn(rig, Source);
  auto sink = TargetOn(rig, Sink);
  ASSERT_TRUE(source && sink);
  BurrowPair burrows(rig);
  ASSERT_EQ(burrows.Start(), "");
  // The path is the filtered one: a connect takes a round trip of it.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(In(rig.ClientNs(), [] { return bool(DialTcp(kServerHostAddr, kServerPort)); }).value_or(false));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2 * kDelayMs));

  std::vector<Fd> down, up;
  for (int i = 0; i < kEachWay; ++i) {
    down.push_back(burrows.Socks5(source->Port(), 30));
    up.push_back(burrows.Socks5(sink->Port(), 30));
    ASSERT_TRUE(down.back() && up.back());
    ASSERT_TRUE(e2e::SendAll(down.back().get(), Count(kBytes)));
  }
  std::vector<std::future<std::string>> answers;
  for (auto& u : up)
    answers.push_back(std::async(std::launch::async, [fd = u.get()] {
      if (!e2e::SendAll(fd, Count(kBytes) + Pattern(0, kBytes))) return std::string("send failed");
      return e2e::RecvN(fd, 8);
    }));

  std::vector<int> fds;
  for (auto& d : down) fds.push_back(d.get());
  const auto got = ReadPatterns(fds, std::vector<std::uint64_t>(fds.size(), kBytes), kQuiet);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].end, End::kOpen) << "download " << i;
    EXPECT_EQ(got[i].bytes, kBytes) << "download " << i;
    EXPECT_TRUE(got[i].exact) << "download " << i;
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), Count(kBytes)) << "an upload arrived altered";
}

}  // namespace
}  // namespace burrow::robustness
