/*
 * Tests AcceptLoop on real loopback sockets: serving until stopped, being stopped before it
 * listens, and running out of descriptors with and without retry. The bodies are coroutines, so
 * they use EXPECT with an early co_return; the ASSERT macros contain a plain return, which a
 * coroutine does not allow. In the descriptor test LogLines and NoNewDescriptors work together:
 * the loop's first log line lifts the limit, which lets its retry succeed.
 */
#include "base/accept_loop.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/coro.hpp"
#include "base/logger.hpp"
#include "run_coro.hpp"

namespace burrow {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RunCoro;
using testing::Sleep;

// Takes the loop by reference and is spawned detached, so the loop must outlive the delay. The
// test ensures that by awaiting the Run that this Stop ends.
asio::awaitable<void> StopAfter(AcceptLoop& loop, std::chrono::milliseconds d) {
  co_await Sleep(d);
  loop.Stop();
}

class LogLines final : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    // The mutex is still held and is not recursive, so a callback that logs to this output or
    // calls Lines would deadlock.
    if (onWrite) onWrite();
  }
  bool IsTerminal() const override { return false; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Called with each line, under the lock.
  std::function<void()> onWrite;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(AcceptLoop, HandsEverySocketToItsExecutorUntilStopped) {
  // Never run: the accepted sockets merely carry its executor, which is what the test compares. It
  // is declared out here so that it outlives them.
  asio::io_context other;
  RunCoro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    AcceptLoop loop(ex);
    EXPECT_FALSE(loop.Addr());
    // Port 0 lets the system pick a free port; Addr then tells which one.
    const Error err = co_await loop.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    if (err) co_return;
    const tcp::endpoint ep = *loop.Addr();
    EXPECT_EQ(ep.address().to_string(), "127.0.0.1");

    constexpr int kClients = 3;
    std::vector<tcp::socket> clients;
    // The clients can connect before Run starts, because the kernel completes handshakes for a
    // listening socket and queues the connections.
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(ex);
      auto [ec] = co_await clients.back().async_connect(ep, kTuple);
      EXPECT_FALSE(ec) << ec.message();
    }
    std::vector<tcp::socket> served;
    AcceptLoopOptions opts;
    opts.nextExecutor = [&other] { return asio::any_io_executor(other.get_executor()); };
    AcceptLoop::OnAccept keep = [&](tcp::socket s) {
      served.push_back(std::move(s));
      // The last one arrived: a Stop now ends the pending accept.
      if (served.size() == kClients) asio::co_spawn(ex, StopAfter(loop, 10ms), asio::detached);
    };
    const AcceptEnd end = co_await loop.Run(std::move(opts), std::move(keep));
    EXPECT_TRUE(end.stopped);
    // The delayed Stop found an accept pending, hence the abort code. The second Run below starts
    // no accept, so its ec stays empty.
    EXPECT_EQ(end.ec, asio::error::operation_aborted) << end.ec.message();
    EXPECT_EQ(served.size(), std::size_t{kClients});
    for (auto& s : served) EXPECT_TRUE(s.get_executor() == other.get_executor());
    EXPECT_FALSE(loop.Addr());
    EXPECT_FALSE(loop.Stop()) << "a second Stop does nothing";

    // Once stopped, a loop accepts nothing more.
    AcceptLoopOptions again;
    AcceptLoop::OnAccept none = [](tcp::socket) { ADD_FAILURE() << "accepted after Stop"; };
    const AcceptEnd after = co_await loop.Run(std::move(again), std::move(none));
    EXPECT_TRUE(after.stopped);
    EXPECT_FALSE(after.ec);
  });
}

TEST(AcceptLoop, StoppedLoopListensOnNothing) {
  // One literal address and one host name, so that a name to be resolved is covered too.
  for (const std::string address : {"127.0.0.1:0", "localhost:0"}) {
    SCOPED_TRACE(address);
    RunCoro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      AcceptLoop loop(ex);
      // Returns false as there is nothing to end yet, but the stop is remembered: the Listen below
      // reports no error and still opens nothing.
      EXPECT_FALSE(loop.Stop());
      const Error err = co_await loop.Listen(address);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(loop.Stopped());
      EXPECT_FALSE(loop.Addr());
    });
  }
}

// Keeps every new descriptor from being made while it lives.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // With 0 to 6 open it returns 7, and a limit of 7 leaves no number to hand out.
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit low = saved_;
    // Only the soft limit is lowered; with the hard limit untouched, Lift can raise it again
    // without privileges.
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NoNewDescriptors() { Lift(); }
  bool Ok() const { return ok_; }
  // May be called repeatedly: clearing ok_ makes later calls, the destructor's included, do
  // nothing.
  void Lift() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Running out of descriptors passes: a loop that retries logs it, accepts
// the connection once descriptors are free again and says so; one that
// does not retry ends with the failure.
TEST(AcceptLoop, OutOfDescriptorsPausesOrEnds) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retrying" : "not retrying");
    auto lines = std::make_shared<LogLines>();
    log::ResetFormatForTest();
    const auto previous = log::SetOutput(lines);
    RunCoro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      AcceptLoop loop(ex);
      const Error err = co_await loop.Listen("127.0.0.1:0");
      EXPECT_FALSE(err) << err.Text();
      if (err) co_return;
      tcp::socket client(ex);
      // Connected before the limit is set, as the client needs a descriptor of its own. The
      // connection then waits in the queue, and accepting it is what fails.
      auto [cec] = co_await client.async_connect(*loop.Addr(), kTuple);
      EXPECT_FALSE(cec) << cec.message();

      int accepted = 0;
      AcceptLoopOptions opts;
      opts.retryPassing = retry;
      opts.logLabel = "test: ";
      AcceptLoop::OnAccept count = [&](tcp::socket) {
        ++accepted;
        loop.Stop();
      };
      // As short as it can be, and after a first line: the sanitizers check
      // calls with descriptors of their own.
      log::Info("before the limit");
      NoNewDescriptors limit;
      EXPECT_TRUE(limit.Ok());
      // Set after "before the limit" was logged, so that line does not lift the limit; the loop's
      // report of the failed accept does.
      lines->onWrite = [&limit] { limit.Lift(); };
      const AcceptEnd end = co_await loop.Run(std::move(opts), std::move(count));
      // Without retry the loop logs nothing, so the limit is still in force here.
      limit.Lift();
      if (retry) {
        EXPECT_TRUE(end.stopped);
        EXPECT_EQ(accepted, 1);
        const auto got = lines->Lines();
        // The line from before the limit, the failed accept and the recovery.
        EXPECT_EQ(got.size(), 3u);
        if (got.size() == 3) {
          EXPECT_NE(got[1].find("test: Accept error: Too many open files; retrying in 5ms"),
                    std::string::npos)
              << got[1];
          EXPECT_NE(got[2].find("msg=\"test: accepting again\" failed accepts=1"), std::string::npos)
              << got[2];
        }
      } else {
        EXPECT_FALSE(end.stopped);
        EXPECT_EQ(end.ec, asio::error::no_descriptors) << end.ec.message();
        EXPECT_EQ(accepted, 0);
        EXPECT_EQ(lines->Lines().size(), 1u);
      }
    });
    log::SetOutput(previous);
    log::ResetFormatForTest();
  }
}

}  // namespace
}  // namespace burrow
