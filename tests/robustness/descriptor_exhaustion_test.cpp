// Both binaries under a small RLIMIT_NOFILE: running out of descriptors
// pauses accepting, live connections carry on, and connections that waited
// in the backlog are served once descriptors are free again.

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

// Far below what the tests below open, so that each process runs out.
constexpr unsigned kFileLimit = 256;

// A sanitized burrow cannot run out of descriptors: UBSan checks a vptr with
// a pipe of its own and takes every object for invalid once it cannot make
// one. The release build runs these tests.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kSanitizedSkip = "the sanitizers need descriptors of their own";
constexpr const char* kOutOfDescriptors = "Accept error: Too many open files";

const std::string kClientRecord =
    R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})"
    "\n";

std::string Addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Open descriptors of a process.
std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Holds a target connection open until the server closes it.
void Hold(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A tunnel written by hand on a plain socket with a receive timeout (no
// read can hang the test): upgrade and version records, then messages.
class Tunnel {
 public:
  // False when the upgrade or the version exchange failed within 10 s.
  bool Open(std::uint16_t port) {
    fd_ = Dial(port);
    if (!fd_ || !SendAll(fd_.get(), kUpgrade)) return false;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_.get(), &c, 1, 0) == 1)
      head += c;
    if (head.rfind("HTTP/1.1 101", 0) != 0 || !Send(kClientRecord)) return false;
    // The server's record: one unmasked text frame of fewer than 126 bytes.
    const std::string frame = RecvN(fd_.get(), 2);
    if (frame.size() != 2 || frame[0] != '\x81') return false;
    const std::string record = RecvN(fd_.get(), static_cast<unsigned char>(frame[1]));
    return record.find("\"version_code\":4") != std::string::npos;
  }
  // One masked text frame (the mask is zero: the bytes go as they are).
  bool Send(const std::string& message) {
    std::string frame("\x81", 1);
    if (message.size() < 126) {
      frame += static_cast<char>(0x80 | message.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(message.size() >> 8);
      frame += static_cast<char>(message.size() & 0xff);
    }
    frame.append(4, '\0');
    return SendAll(fd_.get(), frame + message);
  }
  void Drop() { fd_.reset(); }

 private:
  Fd fd_;
};

std::string StreamId(int i) { return fmt::format("1{:026d}", i); }

std::string Est(int i, std::uint16_t targetPort) {
  return fmt::format(
      R"({{"id":"{}","type":"est","data":{{"proxy_type":0,"addr":"127.0.0.1:{}","with_data":false,"base64":""}}}})"
      "\n",
      StreamId(i), targetPort);
}

std::string Finish(int i) {
  return fmt::format(R"({{"id":"{}","type":"finish","data":null}})"
                     "\n",
                     StreamId(i));
}

class ServerOutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << kSanitizedSkip;
    Process::Options opts;
    opts.fileLimit = kFileLimit;
    ASSERT_TRUE(server.Start({"server", "--addr", Addr(port)}, opts));
    ASSERT_TRUE(server.WaitFor(kServerListening)) << server.All();
  }

  std::uint16_t port = FreePort();
  Process server;
};

// A fresh server whose descriptors one tunnel's streams take up; a
// WebSocket that waits meanwhile, one descriptor freed (the server then
// accepts with its last one), then all freed: every event loop was set up
// at start, so no accept finds a loop still to be set up without
// descriptors for it, and the listener accepts again.
TEST_F(ServerOutOfDescriptors, ListenerAcceptsAgainOnceDescriptorsAreFree) {
  TargetServer target(Hold);
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Open(port)) << server.All();
  constexpr int kStreams = 300;
  for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(tunnel.Send(Est(i, target.Port())));
  ASSERT_TRUE(Within(20s, [&] { return OpenDescriptors(server.Pid()) >= kFileLimit - 2; }))
      << OpenDescriptors(server.Pid()) << "\n" << server.All();

  Fd waiting = Dial(port);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(SendAll(waiting.get(), kUpgrade));
  ASSERT_TRUE(server.WaitFor(kOutOfDescriptors)) << server.All();
  // The first stream was dialled while descriptors were plenty.
  ASSERT_TRUE(tunnel.Send(Finish(0)));
  EXPECT_EQ(RecvN(waiting.get(), 12), "HTTP/1.1 101") << server.All();

  tunnel.Drop();
  waiting.reset();
  ASSERT_TRUE(Within(20s, [&] { return OpenDescriptors(server.Pid()) < kFileLimit / 2; }))
      << OpenDescriptors(server.Pid());
  Tunnel again;
  EXPECT_TRUE(again.Open(port)) << server.All();
  EXPECT_TRUE(server.WaitFor("http: accepting again"));
  EXPECT_TRUE(server.Running());
}

// Connections by the thousand at once, far more than the server can hold,
// then all closed: one that waited in the backlog behind them is served.
TEST_F(ServerOutOfDescriptors, ConnectionThatWaitedIsServed) {
  constexpr int kFlood = 1000;
  std::vector<Fd> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(Dial(port));
    ASSERT_TRUE(flood.back()) << i;
  }
  ASSERT_TRUE(server.WaitFor(kOutOfDescriptors)) << server.All();
  Fd waiting = Dial(port);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(SendAll(waiting.get(), "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  flood.clear();
  EXPECT_EQ(RecvN(waiting.get(), 9), "HTTP/1.1 ") << server.All();
  EXPECT_TRUE(server.Running());
}

// The client's SOCKS5 port out of descriptors: it pauses instead of ending
// the client, the connections it relays carry on, and those that waited
// get their handshake once some have closed.
TEST(ClientOutOfDescriptors, LivesOnAndServesTheWaitingOnes) {
  if (kSanitized) GTEST_SKIP() << kSanitizedSkip;
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  Process::Options opts;
  opts.fileLimit = kFileLimit;
  ASSERT_TRUE(client.Start(server.Url(), opts)) << client.proc.All();
  TargetServer echo(Echo);

  // Each relayed connection takes one descriptor of the client.
  constexpr int kRelayed = 200;
  std::vector<Fd> relayed;
  for (int i = 0; i < kRelayed; ++i) {
    relayed.push_back(Socks5Open(client.socksPort, echo.Port()));
    ASSERT_TRUE(relayed.back()) << i << client.proc.All();
    ASSERT_EQ(RecvN(relayed.back().get(), kSocks5Success.size()), kSocks5Success) << i;
  }
  constexpr int kWaiting = 100;
  std::vector<Fd> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(Dial(client.socksPort));
    ASSERT_TRUE(waiting.back()) << i;
    ASSERT_TRUE(SendAll(waiting.back().get(), std::string("\x05\x01\x00", 3)));
  }
  ASSERT_TRUE(client.proc.WaitFor(kOutOfDescriptors)) << client.proc.All();
  EXPECT_TRUE(client.proc.Running());
  for (int i = 0; i < kRelayed; i += 50) {
    EXPECT_TRUE(SendAll(relayed[i].get(), "ping"));
    EXPECT_EQ(RecvN(relayed[i].get(), 4), "ping") << i;
  }

  relayed.resize(kRelayed / 4);
  for (int i = 0; i < kWaiting; ++i)
    EXPECT_EQ(RecvN(waiting[i].get(), 2), std::string("\x05\x00", 2)) << i << client.proc.All();
  EXPECT_TRUE(SendAll(relayed[0].get(), "pong"));
  EXPECT_EQ(RecvN(relayed[0].get(), 4), "pong");
  EXPECT_TRUE(client.proc.WaitFor("tcp: accepting again"));
  EXPECT_TRUE(client.proc.Running());
}

}  // namespace
}  // namespace burrow::e2e
