/*
 * Checks that SdNotifyReady sends the ready state to the socket named in NOTIFY_SOCKET, does
 * nothing and reports no error when that variable is unset or empty, and returns an error when the
 * address cannot be used.
 */
#include "base/sd_notify.hpp"

#include <gtest/gtest.h>

#include "deploy/notify_socket.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::ScopedEnv;

class SdNotifyTest : public ::testing::TestWithParam<bool> {};

TEST_P(SdNotifyTest, DeliversTheStateToTheNamedSocket) {
  NotifySocket sock(GetParam());
  ASSERT_TRUE(sock.Ok());
  ScopedEnv env("NOTIFY_SOCKET", sock.Name());
  ASSERT_FALSE(SdNotifyReady());
  EXPECT_EQ(sock.Receive(5s), "READY=1");
}

INSTANTIATE_TEST_SUITE_P(Addresses, SdNotifyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Abstract" : "Path"; });

TEST(SdNotify, WithoutTheVariableNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(SdNotifyReady());
  ScopedEnv empty("NOTIFY_SOCKET", "");
  EXPECT_FALSE(SdNotifyReady());
}

TEST(SdNotify, AnUnusableAddressIsAnError) {
  // With its five-character prefix this path is 205 bytes, more than the 108 that sun_path holds
  // on Linux, so it cannot fit a socket address.
  const std::string longPath = std::string("/tmp/").append(200, 'x');
  for (const std::string& name : {std::string("relative/notify"), longPath,
                                  std::string("/nonexistent-dir/notify")}) {
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(SdNotifyReady()) << name;
  }
}

}  // namespace
}  // namespace burrow
