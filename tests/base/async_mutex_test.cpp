#include "base/async_mutex.hpp"

#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "run_coro.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::RunCoro;
using testing::Sleep;

// Takes the lock, notes `name`, holds it a moment, lets go.
asio::awaitable<void> Turn(AsyncMutex& mu, std::string& order, char name) {
  if (!co_await mu.Lock()) co_return;
  AsyncMutex::Guard guard(mu);
  order += name;
  co_await Sleep(5ms);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncMutex mu;
    std::string order;
    for (char name : std::string("abcd")) asio::co_spawn(ex, Turn(mu, order, name), asio::detached);
    co_await Sleep(1ms);
    EXPECT_TRUE(mu.Locked());
    EXPECT_TRUE(mu.HasWaiters());
    // Held across the waits of all four, so a latecomer waits for all.
    EXPECT_TRUE(co_await mu.Lock());
    EXPECT_EQ(order, "abcd");
    EXPECT_FALSE(mu.HasWaiters());
    mu.Unlock();
    EXPECT_FALSE(mu.Locked());
    EXPECT_TRUE(mu.TryLock());
    EXPECT_FALSE(mu.TryLock());
    mu.Unlock();
  });
}

TEST(AsyncMutex, LockThatLosesARaceLeavesTheQueue) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncMutex mu;
    EXPECT_TRUE(mu.TryLock());
    auto lost = co_await (mu.Lock() || Sleep(2ms));
    EXPECT_EQ(lost.index(), 1u);
    EXPECT_FALSE(mu.HasWaiters());

    // The lock passes over the one who left, to the next in line.
    std::string order;
    asio::co_spawn(ex, Turn(mu, order, 'x'), asio::detached);
    co_await Sleep(1ms);
    mu.Unlock();
    co_await Sleep(20ms);
    EXPECT_EQ(order, "x");
    EXPECT_FALSE(mu.Locked());
  });
}

}  // namespace
}  // namespace burrow
