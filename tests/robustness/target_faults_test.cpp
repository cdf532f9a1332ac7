// Targets that fail: one that resets in the middle of a download ends only
// its own stream, and one that never answers the dial is given up after the
// server's dial deadline, while the tunnel carries its other streams on.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robustness/netns_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

constexpr std::uint64_t kResetAfter = 1 << 20;
constexpr std::uint64_t kSideStream = 8 << 20;
// Quiet time after which a stream counts as hung; generous for a loaded
// machine.
constexpr auto kQuiet = 15s;

TEST(TargetFaults, ResetMidStreamEndsOnlyThatStream) {
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{});
  auto resetting = TargetOn(rig, ResetAfter(kResetAfter));
  auto source = TargetOn(rig, Source);
  ASSERT_TRUE(resetting && source);
  BurrowPair burrows(rig);
  ASSERT_EQ(burrows.Start(), "");

  // Downloads on their way when the target resets. All are opened before
  // any starts: a stream nobody reads yet would hold up the tunnel.
  std::vector<Fd> side;
  for (int i = 0; i < 3; ++i) {
    side.push_back(burrows.Socks5(source->Port()));
    ASSERT_TRUE(side.back());
  }
  Fd victim = burrows.Socks5(resetting->Port());
  ASSERT_TRUE(victim);
  ASSERT_TRUE(e2e::SendAll(victim.get(), Count(kSideStream)));
  for (auto& s : side) ASSERT_TRUE(e2e::SendAll(s.get(), Count(kSideStream)));

  // Each side stream is whole and still open (the source waits for the test
  // to close); the victim's quiet time is the bound on noticing the reset.
  std::vector<int> fds{victim.get()};
  std::vector<std::uint64_t> expected{kSideStream};
  for (auto& s : side) {
    fds.push_back(s.get());
    expected.push_back(kSideStream);
  }
  const auto got = ReadPatterns(fds, expected, kQuiet);
  EXPECT_NE(got[0].end, End::kTimeout) << "the stream of the resetting target hangs";
  EXPECT_TRUE(got[0].exact);
  EXPECT_LE(got[0].bytes, kResetAfter);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, kSideStream) << "side stream " << i;
    EXPECT_TRUE(got[i].exact) << "side stream " << i;
    EXPECT_EQ(got[i].end, End::kOpen) << "side stream " << i << ": " << EndName(got[i].end);
  }
  // The tunnel serves new streams.
  Fd after = burrows.Socks5(source->Port());
  ASSERT_TRUE(after);
  ASSERT_TRUE(e2e::SendAll(after.get(), Count(1000)));
  EXPECT_EQ(ReadPattern(after.get(), 1000, 5s).bytes, 1000u);
  EXPECT_TRUE(burrows.client.Running()) << burrows.client.All();
}

// The server dials targets under an 8 s deadline. A target whose SYNs are
// dropped never answers; its local connection must end soon after that
// deadline with no success reply, and others are served meanwhile.
TEST(TargetFaults, SilentTargetIsGivenUpAtTheDialDeadline) {
  constexpr std::uint16_t kSilentPort = 7;
  constexpr auto kDialDeadline = 8s;
  constexpr auto kSlack = 6s;  // loaded machine: log, "finish", close
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{});
  ASSERT_TRUE(rig.Nft(rig.ServerNs(),
                      "add table inet rig; "
                      "add chain inet rig out { type filter hook output priority 0; }; "
                      "add rule inet rig out tcp dport " + std::to_string(kSilentPort) + " drop"));
  auto source = TargetOn(rig, Source);
  ASSERT_TRUE(source);
  BurrowPair burrows(rig);
  // Early open would answer at once, and reset at the deadline.
  ASSERT_EQ(burrows.Start({}, {"--early-open=false"}), "");

  auto dialed = In(rig.ClientNs(), [&] { return DialTcp("127.0.0.1", kSocksPort, 30); });
  ASSERT_TRUE(dialed && *dialed);
  Fd silent = std::move(*dialed);
  ASSERT_TRUE(e2e::SendAll(silent.get(), std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(e2e::RecvN(silent.get(), 2), std::string("\x05\x00", 2));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(e2e::SendAll(silent.get(), e2e::Ipv4Request(kSilentPort)));

  // Served while the dial waits.
  Fd other = burrows.Socks5(source->Port());
  ASSERT_TRUE(other);
  ASSERT_TRUE(e2e::SendAll(other.get(), Count(1 << 20)));
  const Received r = ReadPattern(other.get(), 1 << 20, 5s);
  EXPECT_EQ(r.bytes, 1u << 20);
  EXPECT_TRUE(r.exact);

  const Drained given = Drain(silent.get(), kDialDeadline + kSlack);
  const auto after = std::chrono::steady_clock::now() - asked;
  EXPECT_NE(given.end, End::kTimeout) << "the local connection still waits";
  EXPECT_NE(given.data.substr(0, 2), std::string("\x05\x00", 2))
      << "a success reply for a target that never answered";
  EXPECT_GE(after, kDialDeadline - 1s) << "ended before the dial could time out";
  EXPECT_LE(after, kDialDeadline + kSlack);
  EXPECT_TRUE(burrows.client.Running()) << burrows.client.All();
}

}  // namespace
}  // namespace burrow::robustness
