// The pauses between re-dials: each drawn from the upper half of a ceiling
// that doubles up to the most, and back to the first after a reset.

#include "client/backoff.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::client {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;

TEST(Backoff, DoublesWithJitterUpToTheMostAndResets) {
  // The defaults the client re-dials with.
  EXPECT_EQ(Backoff::kFirst, 500ms);
  EXPECT_EQ(Backoff::kMost, 30s);

  std::vector<std::vector<Duration>> runs;
  for (const std::uint32_t seed : {1u, 2u, 12345u}) {
    SCOPED_TRACE(seed);
    Backoff backoff(Backoff::kFirst, Backoff::kMost, seed);
    Duration ceiling = Backoff::kFirst;
    std::vector<Duration>& run = runs.emplace_back();
    // 0.5 s doubled six times is past 30 s: the later ones hit the cap.
    for (int i = 0; i < 10; ++i) {
      const Duration pause = run.emplace_back(backoff.Next());
      EXPECT_GE(pause, ceiling / 2) << i;
      EXPECT_LE(pause, ceiling) << i;
      ceiling = std::min(ceiling * 2, Duration(Backoff::kMost));
    }

    backoff.Reset();
    const Duration first = backoff.Next();
    EXPECT_GE(first, Backoff::kFirst / 2);
    EXPECT_LE(first, Backoff::kFirst);
  }
  // Clients started together drift apart.
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_NE(runs[1], runs[2]);
}

}  // namespace
}  // namespace burrow::client
