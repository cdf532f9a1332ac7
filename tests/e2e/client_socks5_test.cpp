// SOCKS5 through the real client and server binaries.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

class ClientSocks5 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start()) << server.proc.All();
    ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  }

  ServerProc server;
  ClientProc client;
};

// Runs curl to completion; its standard output, or "" on failure.
std::string curl(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> text{"curl", "-s", "--max-time", "10"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string body;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) body.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) body.clear();
  }
  ::close(out[0]);
  return body;
}

TEST_F(ClientSocks5, CurlReachesALoopbackHttpServer) {
  TargetServer http(HttpOk("hello through the tunnel\n"));
  const std::string proxy = "127.0.0.1:" + std::to_string(client.socksPort);
  const std::string port = std::to_string(http.Port());
  EXPECT_EQ(curl({"--socks5", proxy, "http://127.0.0.1:" + port + "/a"}),
            "hello through the tunnel\n")
      << client.proc.All() << server.proc.All();
  // The name travels to the server, which resolves it.
  EXPECT_EQ(curl({"--socks5-hostname", proxy, "http://localhost:" + port + "/b"}),
            "hello through the tunnel\n")
      << client.proc.All() << server.proc.All();
  // Standard output is no terminal: every connection is logged at trace level.
  EXPECT_TRUE(client.proc.WaitFor("msg=\"new proxy connection\" address=\"127.0.0.1:" + port + "\""))
      << client.proc.Err();
  EXPECT_TRUE(client.proc.WaitFor("msg=\"close proxy connection\" address=\"localhost:" + port + "\""))
      << client.proc.Err();
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Random payloads over many concurrent streams come back whole and in order.
TEST_F(ClientSocks5, ConcurrentStreamsCarryRandomPayloads) {
  TargetServer echo(Echo);
  constexpr int kStreams = 100;
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      std::mt19937_64 rng(static_cast<std::uint64_t>(i) + 1);
      const std::size_t size = 1 + rng() % (256 * 1024);
      std::string payload(size, '\0');
      for (auto& c : payload) c = static_cast<char>(rng());
      Fd fd = Socks5Open(client.socksPort, echo.Port());
      if (!fd || RecvN(fd.get(), 10) != kSocks5Success) {
        failures[i] = "handshake";
        return;
      }
      // Written from another thread so that neither direction stalls.
      std::thread writer([&] { SendAll(fd.get(), payload); });
      const std::string back = RecvN(fd.get(), size);
      writer.join();
      if (fnv1a(back) != fnv1a(payload) || back.size() != size)
        failures[i] = "got " + std::to_string(back.size()) + " of " + std::to_string(size);
    });
  }
  for (auto& t : streams) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(failures[i], "") << "stream " << i;
}

// One tunnel carries thousands of local connections open at the same time:
// every connection is set up before any of them carries its bytes.
TEST_F(ClientSocks5, ThousandsOfConnectionsOpenAtOnce) {
  constexpr int kConns = 5000;
  // The test holds both ends of every connection.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kConns + 100) GTEST_SKIP() << "open-file limit " << lim.rlim_cur;

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 1024), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t targetPort = ntohs(a.sin_port);
  std::vector<Fd> targets;
  std::thread acceptor([&] {
    while (static_cast<int>(targets.size()) < kConns) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      timeval tv{10, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      targets.push_back(std::move(fd));
    }
  });

  std::vector<Fd> locals;
  locals.reserve(kConns);
  for (int i = 0; i < kConns; ++i) {
    Fd fd = Socks5Open(client.socksPort, targetPort);
    if (!fd || RecvN(fd.get(), 10) != kSocks5Success) break;
    locals.push_back(std::move(fd));
  }
  if (static_cast<int>(locals.size()) != kConns) ::shutdown(listener.get(), SHUT_RDWR);
  acceptor.join();
  ASSERT_EQ(locals.size(), static_cast<std::size_t>(kConns)) << client.proc.Err();
  ASSERT_EQ(targets.size(), static_cast<std::size_t>(kConns));

  auto tag = [](int i) { return fmt::format("conn{:05}", i); };
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(SendAll(locals[i].get(), tag(i)));
  // Each target echoes what reached it, whichever connection that was.
  for (auto& t : targets) {
    const std::string got = RecvN(t.get(), 9);
    ASSERT_EQ(got.size(), 9u);
    ASSERT_TRUE(SendAll(t.get(), got));
  }
  int wrong = 0;
  for (int i = 0; i < kConns; ++i) wrong += RecvN(locals[i].get(), 9) != tag(i);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(client.proc.Running());
}

// Bytes a program sends right behind its request (without waiting for the
// reply) reach the target, after the reply.
TEST_F(ClientSocks5, PayloadRightBehindTheRequestReachesTheTarget) {
  TargetServer echo(Echo);
  Fd fd = Dial(client.socksPort);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(SendAll(fd.get(), std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(RecvN(fd.get(), 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(SendAll(fd.get(), Ipv4Request(echo.Port()) + "early bytes"));
  EXPECT_EQ(RecvN(fd.get(), 10), kSocks5Success);
  EXPECT_EQ(RecvN(fd.get(), 11), "early bytes");
  ASSERT_TRUE(SendAll(fd.get(), "later"));
  EXPECT_EQ(RecvN(fd.get(), 5), "later");
}

TEST_F(ClientSocks5, AProgramThatClosesAfterItsHandshakeLeavesTheTunnelWorking) {
  TargetServer echo(Echo);
  for (int i = 0; i < 20; ++i) Socks5Open(client.socksPort, echo.Port());
  Fd fd = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(fd);
  EXPECT_EQ(RecvN(fd.get(), 10), kSocks5Success);
  ASSERT_TRUE(SendAll(fd.get(), "still works"));
  EXPECT_EQ(RecvN(fd.get(), 11), "still works");
  EXPECT_TRUE(client.proc.Running());
}

// The server's end of a stream it could not open, before the program was
// answered: the program gets the reply for the reason ("connection
// refused"), then the end of the stream. Without the extension it is
// "general failure".
TEST_F(ClientSocks5, AnUnreachableTargetGetsAFailureReply) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    char code;
  } cases[] = {{"extension", {"--early-open=false"}, 0x05}, {"plain", {"--legacy-wire"}, 0x01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientProc answered;
    answered.extraArgs = c.args;
    ASSERT_TRUE(answered.Start(server.Url())) << answered.proc.All();
    Fd fd = Socks5Open(answered.socksPort, FreePort());
    ASSERT_TRUE(fd);
    std::string reply("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    reply[1] = c.code;
    EXPECT_EQ(RecvN(fd.get(), 10), reply);
    EXPECT_TRUE(EndsWithoutData(fd.get()));
    EXPECT_TRUE(answered.proc.Running());
  }
}

}  // namespace
}  // namespace burrow::e2e
