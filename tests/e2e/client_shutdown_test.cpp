// How the real client ends: interrupts, a lost server, a taken port, a
// refused or unreachable server.

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "client_e2e_rig.hpp"
#include "version_server.hpp"

namespace burrow::e2e {
namespace {

using tcp = boost::asio::ip::tcp;

// A server, a client to it, and one SOCKS5 connection through them to an
// echo target, its success reply read.
struct OpenRelay {
  ServerProc server;
  ClientProc client;
  TargetServer echo{Echo};
  Fd local;

  ::testing::AssertionResult Start() {
    if (!server.Start()) return ::testing::AssertionFailure() << server.proc.All();
    if (!client.Start(server.Url())) return ::testing::AssertionFailure() << client.proc.All();
    local = Socks5Open(client.socksPort, echo.Port());
    if (!local) return ::testing::AssertionFailure() << "no SOCKS5 connection";
    if (RecvN(local.get(), 10) != kSocks5Success)
      return ::testing::AssertionFailure() << "no SOCKS5 success reply\n" << client.proc.All();
    return ::testing::AssertionSuccess();
  }
};

// What the client logs on its first SIGINT or SIGTERM.
const char* DrainNotice(int sig) {
  return sig == SIGINT ? "press CTRL+C to force exit" : "terminating: waiting for local connections";
}

TEST(ClientShutdown, LostServerIsLoggedAndTheClientFails) {
  // An open local connection does not hold the client up.
  OpenRelay r;
  ASSERT_TRUE(r.Start());
  auto& [server, client, echo, local] = r;

  server.proc.Signal(SIGKILL);
  // Status 1, so that a service manager restarts it.
  EXPECT_EQ(client.proc.Wait(10s), 1) << client.proc.All();
  const std::string err = client.proc.Err();
  const auto read = err.find("level=error msg=\"error websocket read:");
  const auto fatal = err.find("level=fatal msg=\"connection to burrow server lost: ");
  EXPECT_NE(read, std::string::npos) << err;
  EXPECT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(read, fatal) << err;
}

// The first SIGINT or SIGTERM: no new connections, the live ones go on.
TEST(ClientShutdown, FirstInterruptWaitsForLiveConnections) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    OpenRelay r;
    ASSERT_TRUE(r.Start());
    auto& [server, client, echo, local] = r;

    client.proc.Signal(sig);
    ASSERT_TRUE(client.proc.WaitFor(DrainNotice(sig))) << client.proc.All();
    // Still relaying, but no longer accepting.
    ASSERT_TRUE(SendAll(local.get(), "ping"));
    EXPECT_EQ(RecvN(local.get(), 4), "ping");
    EXPECT_FALSE(Dial(client.socksPort));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client.proc.Running());

    local.reset();
    EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
    EXPECT_EQ(client.proc.Err().find("level=fatal"), std::string::npos) << client.proc.All();
  }
}

// After SIGTERM a connection that does not end is closed once the drain's
// bound has passed, and the client still ends with status 0.
TEST(ClientShutdown, TermClosesWhatIsLeftAfterTheDrain) {
  OpenRelay r;
  ASSERT_TRUE(r.Start());
  auto& [server, client, echo, local] = r;

  const auto start = std::chrono::steady_clock::now();
  client.proc.Signal(SIGTERM);
  // The bound is 10 s; a loaded machine may take longer to end.
  EXPECT_EQ(client.proc.Wait(30s), 0) << client.proc.All();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_NE(client.proc.Err().find("closing the local connections left."), std::string::npos)
      << client.proc.All();
  EXPECT_EQ(RecvN(local.get(), 1), "");
}

// A second signal, of either kind, ends the client at once and with 0.
TEST(ClientShutdown, SecondInterruptExitsAtOnce) {
  const std::pair<int, int> cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    OpenRelay r;
    ASSERT_TRUE(r.Start());
    Process& client = r.client.proc;

    client.Signal(first);
    ASSERT_TRUE(client.WaitFor(DrainNotice(first))) << client.All();
    client.Signal(second);
    EXPECT_EQ(client.Wait(5s), 0) << client.All();
  }
}

TEST(ClientShutdown, InterruptWithoutConnectionsEndsTheClient) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    ClientProc client;
    ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
    client.proc.Signal(sig);
    EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
  }
}

// A port that cannot be bound ends the client with status 1 and the bind
// error as its fatal line; nothing else is listening then.
TEST(ClientShutdown, TakenPortIsLoggedAndEndsTheClient) {
  for (const bool httpPort : {false, true}) {
    SCOPED_TRACE(httpPort ? "http port" : "socks5 port");
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    boost::asio::io_context io;
    tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    const std::string freeAddr = "127.0.0.1:" + std::to_string(FreePort());

    Process client;
    std::vector<std::string> args = {"client", "--remote", server.Url()};
    if (httpPort) {
      args.insert(args.end(), {"--http", "--addr", freeAddr, "--http-addr", addr});
    } else {
      args.insert(args.end(), {"--addr", addr});
    }
    ASSERT_TRUE(client.Start(args));
    EXPECT_EQ(client.Wait(30s), 1) << client.All();
    const std::string err = client.Err();
    const std::string bindErr = "msg=\"listen tcp " + addr + ": bind: Address already in use\"";
    EXPECT_NE(err.find("level=error " + bindErr), std::string::npos) << err;
    EXPECT_NE(err.find("level=fatal " + bindErr), std::string::npos) << err;
    if (!httpPort) {
      EXPECT_EQ(err.find("listening on local address"), std::string::npos) << err;
    }
  }
}

TEST(ClientShutdown, IncompatibleServerEndsWithStatus1) {
  VersionServer fake(
      {R"({"version":"0.4.0","comp_version":3,"version_code":3,"status_page":false})" "\n"});
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", fake.Url(), "--addr",
                            "127.0.0.1:" + std::to_string(FreePort())}));
  EXPECT_EQ(client.Wait(10s), 1) << client.All();
  EXPECT_NE(client.Err().find(
                "level=fatal msg=\"incompatible protocol version of client and server\""),
            std::string::npos)
      << client.Err();
  EXPECT_EQ(client.Err().find("listening on local address"), std::string::npos);
}

TEST(ClientShutdown, UnreachableServerEndsWithTheCause) {
  // Bound without listening: a connect is refused, and no test running
  // beside this one can take the port meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket refusing(io);
  refusing.open(boost::asio::ip::tcp::v4());
  refusing.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = refusing.local_endpoint().port();
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", "ws://127.0.0.1:" + std::to_string(port),
                            "--addr", "127.0.0.1:" + std::to_string(FreePort())}));
  EXPECT_EQ(client.Wait(10s), 1) << client.All();
  EXPECT_NE(client.Err().find("level=fatal msg=\"establishing connection error: "), std::string::npos)
      << client.Err();
  EXPECT_NE(client.Err().find("refused"), std::string::npos) << client.Err();
}

}  // namespace
}  // namespace burrow::e2e
