// Readiness for systemd (Type=notify): each command sends READY=1 to the
// socket in NOTIFY_SOCKET, and only once all of its ports accept, so that
// a connection made the moment the datagram arrives succeeds at once.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/notify_socket.hpp"
#include "e2e/client_e2e_rig.hpp"
#include "e2e/process.hpp"

namespace burrow::e2e {
namespace {

using testing::NotifySocket;
using testing::ScopedEnv;
using testing::WaitForPort;

// Process start-up on a loaded two-core machine.
constexpr auto kReadyLimit = 20s;

// One connect, no retry: the port must accept already.
bool AcceptsNow(std::uint16_t port) { return static_cast<bool>(Dial(port, 2)); }

TEST(Readiness, ServerSignalsOnceItsPortAccepts) {
  NotifySocket notify;
  ASSERT_TRUE(notify.Ok());
  const std::uint16_t port = FreePort();
  Process server;
  {
    ScopedEnv env("NOTIFY_SOCKET", notify.Name());
    ASSERT_TRUE(server.Start({"server", "--addr", "127.0.0.1:" + std::to_string(port)}));
  }
  const std::optional<std::string> got = notify.Receive(kReadyLimit);
  ASSERT_EQ(got, "READY=1") << server.All();
  EXPECT_TRUE(AcceptsNow(port));
}

// The plain client, and one that keeps its ports across tunnels.
class ClientReadiness : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ClientReadiness, SignalsOnceBothProxyPortsAccept) {
  const std::uint16_t serverPort = FreePort();
  Process server;
  ASSERT_TRUE(server.Start({"server", "--addr", "127.0.0.1:" + std::to_string(serverPort)}));
  ASSERT_TRUE(server.WaitFor("listening for incoming messages.") && WaitForPort(serverPort))
      << server.All();

  NotifySocket notify;
  ASSERT_TRUE(notify.Ok());
  const std::uint16_t socksPort = FreePort();
  const std::uint16_t httpPort = FreePort();
  Process client;
  {
    ScopedEnv env("NOTIFY_SOCKET", notify.Name());
    std::vector<std::string> args{"client",
                                  "--remote",
                                  "ws://127.0.0.1:" + std::to_string(serverPort),
                                  "--addr",
                                  "127.0.0.1:" + std::to_string(socksPort),
                                  "--http",
                                  "--http-addr",
                                  "127.0.0.1:" + std::to_string(httpPort)};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    ASSERT_TRUE(client.Start(args, Process::Options{.withoutProxyEnv = true}));
  }
  const std::optional<std::string> got = notify.Receive(kReadyLimit);
  ASSERT_EQ(got, "READY=1") << client.All();
  EXPECT_TRUE(AcceptsNow(socksPort));
  EXPECT_TRUE(AcceptsNow(httpPort));
  // One notification for the two ports.
  EXPECT_EQ(notify.Receive(200ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientReadiness,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--reconnect"}),
                         [](const auto& info) {
                           return info.param.empty() ? "Plain" : "Reconnect";
                         });

}  // namespace
}  // namespace burrow::e2e
