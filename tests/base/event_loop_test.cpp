/*
 * Checks when RunEventLoop returns (work used up, stop, or an exception from a handler) and that
 * it sleeps when idle. A work guard keeps the loop alive where a test needs it to outlast its
 * handlers.
 */
#include "base/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace burrow {
namespace {

using namespace std::chrono_literals;
using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

// Counts only the calling thread, so it has to be called on the thread being measured. System time
// is included because polling spends much of its time in the kernel.
std::chrono::microseconds ThreadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

TEST(EventLoop, RunsEveryHandlerAndReturnsWhenWorkRunsOut) {
  asio::io_context io;
  int ran = 0;
  asio::steady_timer timer(io, 5ms);
  timer.async_wait([&](auto) {
    ++ran;
    // Work added by a handler must run too: the direct post, the timer and this post make 3.
    asio::post(io, [&] { ++ran; });
  });
  asio::post(io, [&] { ++ran; });
  RunEventLoop(io);
  EXPECT_EQ(ran, 3);
}

TEST(EventLoop, ReturnsOnStopWhileWorkRemains) {
  asio::io_context io;
  Guard guard(io.get_executor());
  asio::post(io, [&] { io.stop(); });
  RunEventLoop(io);
  EXPECT_TRUE(io.stopped());
}

// After its spin the loop sleeps in the kernel: a handler posted from
// another thread must still wake it, and the idle wait must not burn a core.
TEST(EventLoop, SleepsWhenIdleAndWakesForAPost) {
  asio::io_context io;
  // Optional so that the posted handler can release it, after which the loop runs out of work and
  // returns.
  std::optional<Guard> guard(io.get_executor());
  bool ran = false;
  std::chrono::microseconds cpu{};
  std::thread loop([&] {
    const auto before = ThreadCpu();
    RunEventLoop(io, 1ms);
    cpu = ThreadCpu() - before;
  });
  std::this_thread::sleep_for(300ms);
  asio::post(io, [&] {
    ran = true;
    guard.reset();
  });
  loop.join();
  EXPECT_TRUE(ran);
  // A loop that polled throughout would use close to the whole 300 ms, twice this limit.
  EXPECT_LT(cpu, 150ms) << "the idle loop kept polling";
}

TEST(EventLoop, AHandlersExceptionLeavesTheLoop) {
  asio::io_context io;
  asio::post(io, [] { throw std::runtime_error("boom"); });
  EXPECT_THROW(RunEventLoop(io), std::runtime_error);
}

}  // namespace
}  // namespace burrow
