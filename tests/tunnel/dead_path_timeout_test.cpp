// The value of BURROW_DEAD_PATH_TIMEOUT, and the intervals each end uses.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/dead_path.hpp"

namespace burrow::tunnel {
namespace {

using std::chrono::milliseconds;

// The text counts as seconds, fractions and exponents included: "0.5" gives 500 ms and "1e1" gives
// 10000 ms. One day, 86400, still passes and 86401 does not. 0.0001 s is 0.1 ms, less than the
// milliseconds of the result can hold, and is refused as 0 is.
TEST(DeadPathTimeout, ParsesSecondsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"2", milliseconds(2000)},      {"0.5", milliseconds(500)},   {"45", milliseconds(45000)},
      {"1e1", milliseconds(10000)},   {"86400", milliseconds(86400000)},
      {"0", std::nullopt},            {"-1", std::nullopt},         {"0.0001", std::nullopt},
      {"86401", std::nullopt},        {"inf", std::nullopt},        {"nan", std::nullopt},
      {" 2", std::nullopt},           {"2s", std::nullopt},         {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDeadPathTimeout(c.text), c.want) << '"' << c.text << '"';
}

// The defaults apply only without an override, so the test skips itself when the environment
// supplies a timeout.
TEST(DeadPathTimeout, TheClientPingsAndTheServerListens) {
  if (LoadDeadPathTimeout()) GTEST_SKIP() << "BURROW_DEAD_PATH_TIMEOUT is set here";
  EXPECT_EQ(ClientLiveness().silence, kClientDeadPathTimeout);
  EXPECT_TRUE(ClientLiveness().ping);
  EXPECT_EQ(ServerLiveness().silence, kServerDeadPathTimeout);
  EXPECT_FALSE(ServerLiveness().ping);
}

}  // namespace
}  // namespace burrow::tunnel
