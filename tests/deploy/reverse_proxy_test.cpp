// The nginx and HAProxy recipes of packaging/examples/, run by
// reverse_proxy_test.sh against the real proxies and burrow binaries.

#include <string>

#include <gtest/gtest.h>

#include "e2e/process.hpp"

namespace burrow::testing {
namespace {

// The script idles about 22 s and starts four processes; generous for a
// loaded machine.
constexpr auto kScriptLimit = std::chrono::seconds(150);

class ReverseProxy : public ::testing::TestWithParam<std::string> {};

TEST_P(ReverseProxy, RecipeCarriesTheTunnel) {
  const ProcessResult r =
      RunToEnd({"bash", BURROW_DEPLOY_TEST_DIR "/reverse_proxy_test.sh", GetParam(), BurrowBin(),
                BURROW_EXAMPLES_DIR},
               false, kScriptLimit);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Proxies, ReverseProxy, ::testing::Values("nginx", "haproxy"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace burrow::testing
