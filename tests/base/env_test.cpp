// Environment look-up of the proxy variables: upper case first, lower case
// when the upper-case one is unset or empty.

#include "base/env.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::env {
namespace {

// Names no other test or tool reads, restored to unset afterwards.
constexpr const char* kUpper = "BURROW_ENV_TEST_PROXY";
constexpr const char* kLower = "burrow_env_test_proxy";

void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(Env, UpperCaseFirstThenLowerCase) {
  struct Case {
    std::string name;
    std::optional<std::string> upper;
    std::optional<std::string> lower;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, ""},
      {"upper only", "http://up:1", std::nullopt, "http://up:1"},
      {"lower only", std::nullopt, "http://low:2", "http://low:2"},
      {"both: upper wins", "http://up:1", "http://low:2", "http://up:1"},
      {"empty upper: lower", "", "http://low:2", "http://low:2"},
      {"both empty", "", "", ""},
  };
  for (const auto& c : cases) {
    setOrUnset(kUpper, c.upper);
    setOrUnset(kLower, c.lower);
    EXPECT_EQ(GetEitherCase(kUpper), c.want) << c.name;
  }
  ::unsetenv(kUpper);
  ::unsetenv(kLower);
}

}  // namespace
}  // namespace burrow::env
