/*
 * Checks Event as a flag that coroutines wait on: Set wakes those waiting and lets later waits
 * through until Reset. Waiters are spawned on the same executor as the test, so each short Sleep
 * hands them the turns they need to reach Wait or to resume, and the counter is read only after
 * it.
 */
#include "base/event.hpp"

#include <chrono>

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

// Holds references only, so the event and the counter must outlive the coroutine, which is spawned
// detached.
asio::awaitable<void> WaitAndCount(Event& e, int& woken) {
  co_await e.Wait();
  ++woken;
}

TEST(Event, SetWakesEveryWaiterAndStaysSet) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Event e(ex);
    int woken = 0;
    for (int i = 0; i < 3; ++i) asio::co_spawn(ex, WaitAndCount(e, woken), asio::detached);
    co_await Sleep(5ms);
    EXPECT_EQ(woken, 0);
    e.Set();
    e.Set();  // twice is harmless
    co_await Sleep(5ms);
    EXPECT_EQ(woken, 3);
    // Set: a later wait returns at once.
    co_await e.Wait();
    EXPECT_TRUE(e.IsSet());
  });
}

TEST(Event, ResetMakesLaterWaitsSleepButKeepsAWakeGiven) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Event e(ex);
    int woken = 0;
    asio::co_spawn(ex, WaitAndCount(e, woken), asio::detached);
    co_await Sleep(5ms);
    // The waiter is woken before it resumes; the Reset must not put it
    // back to sleep.
    e.Set();
    e.Reset();
    co_await Sleep(5ms);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(e.IsSet());

    // This waiter starts after the Reset, so it must sleep until the next Set, unlike the one
    // before it.
    asio::co_spawn(ex, WaitAndCount(e, woken), asio::detached);
    co_await Sleep(5ms);
    EXPECT_EQ(woken, 1);
    e.Set();
    co_await Sleep(5ms);
    EXPECT_EQ(woken, 2);
  });
}

TEST(Event, WaitRacesOtherOperations) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Event e(ex);
    // Losing a race leaves the event as it was.
    auto lost = co_await (e.Wait() || Sleep(5ms));
    // The index of the variant names the winner by its place in the expression: 1 is the Sleep, 0
    // the Wait.
    EXPECT_EQ(lost.index(), 1u);
    EXPECT_FALSE(e.IsSet());

    asio::co_spawn(
        ex,
        [&e]() -> asio::awaitable<void> {
          co_await Sleep(5ms);
          e.Set();
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    auto won = co_await (e.Wait() || Sleep(10s));
    EXPECT_EQ(won.index(), 0u);
    // The operator returns only after the loser has finished, so a time far below 10 s shows that
    // the Sleep was cancelled and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

}  // namespace
}  // namespace burrow
