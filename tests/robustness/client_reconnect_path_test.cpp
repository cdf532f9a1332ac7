// The path between the hosts silently cut and mended under a client run
// with --reconnect: the dead tunnel is noticed, its connections are reset,
// the client keeps its ports, dials again once the path is back, and new
// connections work.

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "robustness/netns_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

// Read by both binaries at their start: seconds of silence, not 45 or 60.
constexpr const char* kSilence = "2";
// Several silences, on a loaded machine.
constexpr auto kNoticeBound = 20s;
// A dial whose SYNs the cut dropped goes through at the kernel's next SYN
// retry once the path is back (1, 3, 7, 15, 31 s after the first).
constexpr auto kBackBound = 60s;

bool Echoes(int fd, const std::string& text) {
  return e2e::SendAll(fd, text) && e2e::RecvN(fd, text.size()) == text;
}

TEST(ClientReconnectPath, ACutPathIsDialledAgainOnceMended) {
  NetnsRig rig;
  BURROW_RIG_OR_SKIP(rig, NetnsRig::Options{});
  auto echo = TargetOn(rig, e2e::Echo);
  ASSERT_TRUE(echo);
  ::setenv("BURROW_DEAD_PATH_TIMEOUT", kSilence, 1);
  BurrowPair burrows(rig);
  const std::string started = burrows.Start({}, {"--reconnect"});
  ::unsetenv("BURROW_DEAD_PATH_TIMEOUT");
  ASSERT_EQ(started, "");

  Fd before = burrows.Socks5(echo->Port());
  ASSERT_TRUE(before);
  ASSERT_TRUE(Echoes(before.get(), "before"));

  ASSERT_TRUE(rig.Nft(rig.ClientNs(),
                      std::string("add table inet cut; "
                                  "add chain inet cut out { type filter hook output priority 0; }; "
                                  "add chain inet cut in { type filter hook input priority 0; }; "
                                  "add rule inet cut out ip daddr ") +
                          kServerHostAddr + " drop; add rule inet cut in ip saddr " +
                          kServerHostAddr + " drop"));
  const bool lost =
      burrows.client.WaitFor("lost connection to burrow server, reconnecting.", kNoticeBound);
  // A try or two against the cut path before it is mended.
  if (lost) std::this_thread::sleep_for(2s);
  ASSERT_TRUE(rig.Nft(rig.ClientNs(), "delete table inet cut"));
  ASSERT_TRUE(lost) << burrows.client.All();
  // What was open on the dead tunnel was reset, not left hanging.
  const Drained old = Drain(before.get(), 5s);
  EXPECT_EQ(old.end, End::kReset) << EndName(old.end);

  ASSERT_TRUE(burrows.client.WaitFor("reconnected to burrow server.", kBackBound))
      << burrows.client.All();
  Fd after = burrows.Socks5(echo->Port());
  ASSERT_TRUE(after) << burrows.client.All();
  EXPECT_TRUE(Echoes(after.get(), "after"));
  EXPECT_TRUE(burrows.client.Running());
}

}  // namespace
}  // namespace burrow::robustness
