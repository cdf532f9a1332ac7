// `burrow client --reconnect` across a server that goes away: the local
// port stays, the tunnel is dialled again, a connection made meanwhile
// waits for it, and a server that refuses the client ends it.

#include <poll.h>
#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "client_e2e_rig.hpp"
#include "version_server.hpp"

namespace burrow::e2e {
namespace {

inline constexpr const char* kLost = "lost connection to burrow server, reconnecting.";
inline constexpr const char* kReconnected = "reconnected to burrow server.";

// A server on the port of an earlier one.
bool StartOn(ServerProc& server, std::uint16_t port) {
  server.port = port;
  return server.Start();
}

// `burrow client --reconnect`, up once its SOCKS5 port listens; with
// `httpPort`, also the HTTP proxy there.
bool StartReconnecting(ClientProc& client, const std::string& remote,
                       std::uint16_t httpPort = 0) {
  std::vector<std::string> args = {"client", "--reconnect", "--remote", remote, "--addr",
                                   "127.0.0.1:" + std::to_string(client.socksPort)};
  if (httpPort)
    args.insert(args.end(), {"--http", "--http-addr", "127.0.0.1:" + std::to_string(httpPort)});
  return client.proc.Start(args) && client.proc.WaitFor(kClientListening) &&
         (!httpPort || client.proc.WaitFor("http listen address"));
}

// Whether the peer ends the stream (cleanly or by a reset) within `limit`.
bool EndsWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool Echoes(int fd, const std::string& text) {
  return SendAll(fd, text) && RecvN(fd, text.size()) == text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ClientReconnect, OutlivesAServerRestart) {
  TargetServer echo(Echo);
  ServerProc first;
  ASSERT_TRUE(first.Start()) << first.proc.All();
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, first.Url())) << client.proc.All();

  Fd before = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(before);
  ASSERT_EQ(RecvN(before.get(), 10), kSocks5Success);
  ASSERT_TRUE(Echoes(before.get(), "before"));

  first.proc.Signal(SIGKILL);
  ASSERT_TRUE(client.proc.WaitFor(kLost)) << client.proc.All();
  // What was open on the lost tunnel is closed.
  EXPECT_TRUE(EndsWithin(before.get(), 10s));
  EXPECT_TRUE(client.proc.Running());

  // Made while the server is down: it waits for the next tunnel.
  Fd during = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(during);
  ServerProc second;
  ASSERT_TRUE(StartOn(second, first.port)) << second.proc.All();
  EXPECT_EQ(RecvN(during.get(), 10), kSocks5Success) << client.proc.All();
  EXPECT_TRUE(Echoes(during.get(), "during"));
  ASSERT_TRUE(client.proc.WaitFor(kReconnected)) << client.proc.All();

  Fd after = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(after);
  EXPECT_EQ(RecvN(after.get(), 10), kSocks5Success);
  EXPECT_TRUE(Echoes(after.get(), "after"));

  // Each tunnel has its own version exchange.
  EXPECT_EQ(Count(client.proc.Err(), "msg=\"server version\""), 2u) << client.proc.All();
  client.proc.Signal(SIGINT);
  during.reset();
  after.reset();
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

// A tunnel that goes silent (the server stopped, its socket still open)
// is ended by the dead-path watch and dialled again like a dropped one.
TEST(ClientReconnect, ReDialsATunnelThatWentSilent) {
  // Read by the children at their start: seconds, not the 45 of a real one.
  ::setenv("BURROW_DEAD_PATH_TIMEOUT", "3", 1);
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, server.Url())) << client.proc.All();
  ::unsetenv("BURROW_DEAD_PATH_TIMEOUT");

  server.proc.Signal(SIGSTOP);
  const bool lost = client.proc.WaitFor(kLost, 20s);
  server.proc.Signal(SIGCONT);
  ASSERT_TRUE(lost) << client.proc.All();
  EXPECT_NE(client.proc.Err().find("the path to the peer is dead"), std::string::npos)
      << client.proc.All();
  ASSERT_TRUE(client.proc.WaitFor(kReconnected, 60s)) << client.proc.All();

  Fd after = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(after);
  EXPECT_EQ(RecvN(after.get(), 10), kSocks5Success);
  EXPECT_TRUE(Echoes(after.get(), "after"));
  after.reset();
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

// Connections made while the server stays away are refused once the wait
// for the tunnel is over, each with its protocol's failure answer; the
// client keeps trying and goes on running.
TEST(ClientReconnect, ConnectionsDuringALongOutageAreRefused) {
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  const std::uint16_t httpPort = FreePort();
  ASSERT_TRUE(StartReconnecting(client, server.Url(), httpPort)) << client.proc.All();
  server.proc.Signal(SIGKILL);
  ASSERT_TRUE(client.proc.WaitFor(kLost)) << client.proc.All();

  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  struct Waiting {
    const char* name;
    Fd fd;
    std::string refusal;  // what the reply starts with
  };
  std::vector<Waiting> waiting;
  waiting.push_back({"socks5", Socks5Open(client.socksPort, echo.Port()),
                     std::string("\x05\x01", 2)});
  waiting.push_back({"connect on the socks5 port", Dial(client.socksPort), "HTTP/1.1 502"});
  waiting.push_back({"http proxy", Dial(httpPort), "HTTP/1.1 502"});
  EXPECT_TRUE(SendAll(waiting[1].fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                               "\r\n\r\n"));
  EXPECT_TRUE(SendAll(waiting[2].fd.get(), "GET http://" + target + "/ HTTP/1.1\r\nHost: " +
                                               target + "\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  for (Waiting& w : waiting) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(w.fd);
    // The receive timeout is 10 s, the same as the wait: read twice.
    std::string reply = RecvN(w.fd.get(), w.refusal.size());
    if (reply.empty()) reply = RecvN(w.fd.get(), w.refusal.size());
    EXPECT_EQ(reply, w.refusal) << client.proc.All();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);

  EXPECT_TRUE(client.proc.WaitFor("reconnect attempt failed.")) << client.proc.All();
  EXPECT_TRUE(client.proc.Running());
  client.proc.Signal(SIGINT);
  waiting.clear();
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

TEST(ClientReconnect, ARefusedVersionIsFinal) {
  // The first tunnel is dropped at once; the second answer is refused.
  VersionServer server(
      {
          R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n",
          R"({"version":"0.9.0","comp_version":5,"version_code":9,"status_page":false})" "\n",
      },
      1);
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, server.Url())) << client.proc.All();
  EXPECT_EQ(client.proc.Wait(20s), 1) << client.proc.All();
  const std::string err = client.proc.Err();
  EXPECT_NE(err.find(kLost), std::string::npos) << err;
  EXPECT_NE(err.find("level=fatal msg=\"incompatible protocol version of client and server\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("reconnect attempt failed."), std::string::npos) << err;
}

}  // namespace
}  // namespace burrow::e2e
