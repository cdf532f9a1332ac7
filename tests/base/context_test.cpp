/*
 * Exercises Context through its public calls: ending by cancel or deadline, passing an end from
 * parent to child, racing an operation against a context, and calling end hooks. Tests run as
 * coroutines under RunCoro, except where a second thread or the return of io.run() is the point;
 * those build their own io_context. CountCall turns hook calls into a number the test reads
 * afterwards.
 */
#include "base/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <memory>
#include <gtest/gtest.h>

#include "run_coro.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;

// as_tuple delivers a cancelled wait as a value, which is dropped, so a Sleep that loses a race
// returns normally instead of throwing.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

using testing::RunCoro;

TEST(Context, CancelEndsContextAndChildren) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto parent = Context::WithCancel(ex);
    // The 10 s deadline lies far beyond the test, so the child's end can only come from its
    // parent, and its error must be ContextCanceled rather than the deadline's.
    auto child = Context::WithTimeout(parent, 10s);
    EXPECT_FALSE(child.Done());
    parent.Cancel();
    EXPECT_TRUE(parent.Done());
    EXPECT_TRUE(child.Done());
    EXPECT_EQ(child.Err(), ContextCanceled);
    co_await child.Wait();  // returns at once
  });
}

TEST(Context, DeadlineEndsWaitAndRace) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = Context::WithTimeout(ex, 20ms);
    // For an operation without a result the race yields a bool: false here, because the 20 ms
    // deadline comes long before the 5 s sleep ends.
    const bool completed = co_await WithContext(ctx, Sleep(5s));
    EXPECT_FALSE(completed);
    EXPECT_EQ(ctx.Err(), ContextDeadlineExceeded);
  });
}

TEST(Context, OperationWinsRaceAndContextStaysOpen) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = Context::WithTimeout(ex, 5s);
    // With an operation that returns a value, the race yields an optional that holds it when the
    // operation finishes first.
    auto value = co_await WithContext(ctx, []() -> asio::awaitable<int> {
      co_await Sleep(1ms);
      co_return 42;
    }());
    EXPECT_EQ(value, std::optional<int>(42));
    EXPECT_FALSE(ctx.Done());
    // Racing again after a won race still works.
    EXPECT_TRUE(co_await WithContext(ctx, Sleep(1ms)));
  });
}

TEST(Context, BackgroundNeverEnds) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto bg = Context::Background(ex);
    // Cancelling a background context has no effect, yet a child made from it can still end.
    bg.Cancel();
    EXPECT_FALSE(bg.Done());
    auto child = Context::WithCancel(bg);
    EXPECT_TRUE(child.CanEnd());
    EXPECT_TRUE(co_await WithContext(bg, Sleep(1ms)));
  });
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  asio::io_context io;
  auto ctx = Context::WithCancel(io.get_executor());
  bool woke = false;
  // io.run() returns only when this waiter finishes, so a wake lost between the threads would hang
  // the test rather than fail an expectation.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await ctx.Wait();
    woke = true;
  }, asio::detached);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  io.run();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(ctx.Err(), ContextCanceled);
}

void CountCall(void* n) { ++*static_cast<int*>(n); }

TEST(ContextEndHook, FiresOnceWhenTheContextOrItsParentEnds) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto parent = Context::WithCancel(ex);
    auto child = Context::WithCancel(parent);
    int onParent = 0, onChild = 0, removed = 0;
    {
      // Destroyed at the end of the block, before the cancel, so its counter must stay at 0.
      const Context::EndHook gone(child, CountCall, &removed);
    }
    const Context::EndHook a(parent, CountCall, &onParent);
    const Context::EndHook b(child, CountCall, &onChild);
    parent.Cancel();
    parent.Cancel();
    EXPECT_EQ(onParent, 1);
    EXPECT_EQ(onChild, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(a.Fired() && b.Fired());

    // On a context already ended it fires at once.
    int late = 0;
    const Context::EndHook c(child, CountCall, &late);
    EXPECT_EQ(late, 1);
    co_return;
  });
}

TEST(ContextEndHook, DeadlineFiresWithoutAWaiter) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = Context::WithTimeout(ex, 20ms);
    int fired = 0;
    const Context::EndHook hook(ctx, CountCall, &fired);
    // Nothing awaits ctx. The sleep only keeps the loop running well past the 20 ms deadline, so
    // the hook has to fire by itself.
    co_await Sleep(200ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(ctx.Err(), ContextDeadlineExceeded);
  });
}

TEST(ContextEndHook, AHookThatDestroysAnotherOneIsSafe) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = Context::WithCancel(ex);
    int second = 0;
    // Held by pointer so that the killer's callback can destroy it while the context is still
    // going through its hooks.
    auto victim = std::make_unique<Context::EndHook>(ctx, CountCall, &second);
    // Registered last, so it fires first.
    const Context::EndHook killer(
        ctx, [](void* p) { static_cast<std::unique_ptr<Context::EndHook>*>(p)->reset(); },
        &victim);
    ctx.Cancel();
    EXPECT_FALSE(victim);
    EXPECT_EQ(second, 0);
    co_return;
  });
}

TEST(ContextEndHook, AFarDeadlineKeepsNothingWaitingOnceTheHookIsGone) {
  // io.run() would only return after an hour if the deadline's wait stayed.
  asio::io_context io;
  auto ctx = Context::WithTimeout(io.get_executor(), 1h);
  int fired = 0;
  // The hook lives only for this handler, while ctx outlives it and stays open.
  asio::post(io, [&] { const Context::EndHook hook(ctx, CountCall, &fired); });
  io.run();
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace burrow
