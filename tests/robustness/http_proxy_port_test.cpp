// The client's HTTP proxy port and the server's HTTP forwarding against
// hostile and broken peers, with the real binaries on loopback: an upload
// to a target that never reads, and request heads that never complete.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/coro.hpp"
#include "e2e/http_proxy_test_rig.hpp"

namespace burrow::e2e {
namespace {

// Resident memory of a process, in KiB, from /proc; -1 when unreadable.
long RssKiB(pid_t pid) {
  const std::string status = TempDir::Read("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + 6));
}

// Accepts connections and never reads from them; counts them.
class NonReadingTarget {
 public:
  explicit NonReadingTarget(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::size_t Accepted() const { return held_.size(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      held_.push_back(std::move(sock));
    }
  }
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
};

// A POST of 1 GiB through the HTTP proxy to a target that never reads: the
// body used to pile up in the server at about 46 MiB/s. Now the tunnel
// holds it back and both processes stay within a few MiB of where they
// started.
TEST(HttpProxyRobustness, UploadToATargetThatNeverReadsKeepsMemoryBounded) {
  [[maybe_unused]] constexpr long kGrowthLimitKiB = 32 * 1024;
  constexpr auto kWatch = 5s;
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  BackgroundLoop loop;
  auto target = loop.Run([&] { return std::make_unique<NonReadingTarget>(loop.executor()); });
  TempDir dir;
  // Sparse: a gigabyte of zeros that takes no disk.
  const std::string upload = dir.Path("upload.bin");
  {
    const int fd = ::open(upload.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1L << 30), 0);
    ::close(fd);
  }
  const std::string url = "http://" + Loopback(target->Port()) + "/sink";

  // A first request brings libcurl into the server, which is part of its
  // resident set from then on.
  RunProgram({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-x", tunnel.HttpProxy(),
              "http://" + Loopback(FreePort()) + "/"});
  const long serverBefore = RssKiB(tunnel.ServerPid());
  const long clientBefore = RssKiB(tunnel.ClientPid());
  ASSERT_GT(serverBefore, 0);
  ASSERT_GT(clientBefore, 0);

  auto curl = std::async(std::launch::async, [&] {
    return RunProgram({"curl", "-sS", "--max-time", std::to_string(kWatch.count() + 3), "-o",
                       "/dev/null", "-x", tunnel.HttpProxy(), "-X", "POST", "-T", upload, url},
                      60s);
  });
  long serverPeak = serverBefore, clientPeak = clientBefore;
  const auto end = std::chrono::steady_clock::now() + kWatch;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    serverPeak = std::max(serverPeak, RssKiB(tunnel.ServerPid()));
    clientPeak = std::max(clientPeak, RssKiB(tunnel.ClientPid()));
  }
  const ProgramResult r = curl.get();
  // Cut off by its own limit: the upload never finished.
  EXPECT_EQ(r.exitStatus, 28) << r.err << tunnel.ServerLog();
  EXPECT_EQ(loop.Run([&] { return target->Accepted(); }), 1u) << tunnel.ServerLog();
  ::testing::Test::RecordProperty("server_rss_kib", std::to_string(serverBefore) + " -> " + std::to_string(serverPeak));
  ::testing::Test::RecordProperty("client_rss_kib", std::to_string(clientBefore) + " -> " + std::to_string(clientPeak));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps what it was given: no bound there (the
  // unit test of the back-pressure still holds).
  EXPECT_LT(serverPeak - serverBefore, kGrowthLimitKiB)
      << "server RSS " << serverBefore << " -> " << serverPeak << " KiB";
  EXPECT_LT(clientPeak - clientBefore, kGrowthLimitKiB)
      << "client RSS " << clientBefore << " -> " << clientPeak << " KiB";
#endif
  loop.Run([&] {
    target.reset();
    return 0;
  });
}

// Answers every request with a head that states no length (so only the
// close ends the body), then 256 KiB, and then holds the connection.
class EndlessOrigin {
 public:
  explicit EndlessOrigin(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      held_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      asio::co_spawn(acceptor_.get_executor(), answer(held_.back()), asio::detached);
    }
  }
  static asio::awaitable<void> answer(std::shared_ptr<tcp::socket> s) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (ec) co_return;
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(256 * 1024, 'd');
    co_await asio::async_write(*s, asio::buffer(response), kTuple);
  }
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

// The server killed in the middle of a response that only the close would
// end: the download used to end cleanly, a cut file taken for a whole one.
// Now the local connection is reset and curl fails.
TEST(HttpProxyRobustness, ServerKilledMidResponseIsNoCleanEnd) {
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  BackgroundLoop loop;
  auto origin = loop.Run([&] { return std::make_unique<EndlessOrigin>(loop.executor()); });
  TempDir dir;
  const std::string out = dir.Path("download");
  auto curl = std::async(std::launch::async, [&] {
    return RunProgram({"curl", "-sS", "--max-time", "20", "-o", out, "-x", tunnel.HttpProxy(),
                       "http://" + Loopback(origin->Port()) + "/file"});
  });
  const auto end = std::chrono::steady_clock::now() + 15s;
  // The client's response buffer may still hold the last few KiB.
  constexpr std::size_t kSeen = 200 * 1024;
  while (std::chrono::steady_clock::now() < end && TempDir::Read(out).size() < kSeen)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(TempDir::Read(out).size(), kSeen) << tunnel.ClientLog();
  ASSERT_EQ(::kill(tunnel.ServerPid(), SIGKILL), 0);
  const ProgramResult r = curl.get();
  // 56: failure in receiving; anything but a clean end.
  EXPECT_EQ(r.exitStatus, 56) << r.err << tunnel.ClientLog();
  loop.Run([&] {
    origin.reset();
    return 0;
  });
}

// A loopback TCP connection with blocking calls and bounded waits.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the peer has closed (end of stream or reset) by now, without
  // having sent anything.
  bool ClosedSilently() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connections that send half a head and then nothing, and one that drips a
// byte every two seconds, used to be held open for good. Each is closed
// once its head is past its deadline (20 s) and the port keeps serving.
TEST(HttpProxyRobustness, RequestHeadsThatNeverCompleteAreClosed) {
  constexpr int kHalfHeads = 50;
  constexpr auto kDeadline = 20s;
  Tunnel tunnel;
  ASSERT_TRUE(tunnel.Ready());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConn>> half;
  for (int i = 0; i < kHalfHeads; ++i) {
    half.push_back(std::make_unique<RawConn>(tunnel.httpPort));
    ASSERT_TRUE(half.back()->Connected());
    ASSERT_TRUE(half.back()->Send("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-"));
  }
  RawConn drip(tunnel.httpPort);
  ASSERT_TRUE(drip.Connected());
  const std::string dripped = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";

  std::size_t at = 0;
  bool dripClosed = false;
  while (std::chrono::steady_clock::now() - start < kDeadline + 15s) {
    if (!dripClosed && at < dripped.size()) drip.Send(dripped.substr(at++, 1));
    std::this_thread::sleep_for(2s);
    dripClosed = dripClosed || drip.ClosedSilently();
    bool allClosed = dripClosed;
    for (auto& c : half) allClosed = allClosed && c->ClosedSilently();
    if (allClosed) break;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(dripClosed) << "the slow-drip connection is still open";
  int open = 0;
  for (auto& c : half) open += c->ClosedSilently() ? 0 : 1;
  EXPECT_EQ(open, 0) << "of " << kHalfHeads << " half heads";
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(at, dripped.size()) << "the drip completed its head";

  // Still serving: a request whose target is closed gets its 502.
  const ProgramResult r =
      RunProgram({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                  tunnel.HttpProxy(), "http://" + Loopback(FreePort()) + "/"});
  EXPECT_EQ(r.out, "502") << r.err << tunnel.ClientLog();
  const std::string log = tunnel.ClientLog();
  std::size_t lines = 0;
  for (auto p = log.find("no complete request head in time"); p != std::string::npos;
       p = log.find("no complete request head in time", p + 1))
    ++lines;
  EXPECT_EQ(lines, kHalfHeads + 1u) << log;
}

}  // namespace
}  // namespace burrow::e2e
