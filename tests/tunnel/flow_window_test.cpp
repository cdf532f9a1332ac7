#include "tunnel/flow_window.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/run_coro.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using burrow::testing::RunCoro;
using burrow::testing::Sleep;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHalf = kInitialWindow / 2;

TEST(RttEstimator, FirstSampleAsIsThenAnEighthOfEachDifference) {
  RttEstimator rtt;
  EXPECT_FALSE(rtt.HasSample());
  EXPECT_EQ(rtt.Smoothed(), Clock::duration::zero());
  rtt.Sample(80ms);
  EXPECT_EQ(rtt.Smoothed(), 80ms);
  rtt.Sample(160ms);
  EXPECT_EQ(rtt.Smoothed(), 90ms);
  rtt.Sample(10ms);
  EXPECT_EQ(rtt.Smoothed(), 80ms);
  // A clock that went back, and a token so old it is no path.
  rtt.Sample(-1ms);
  rtt.Sample(61s);
  EXPECT_EQ(rtt.Smoothed(), 80ms);
  rtt.Sample(60s);
  EXPECT_GT(rtt.Smoothed(), 80ms);
}

TEST(RttEstimator, AnAbsurdFirstSampleLeavesNoEstimate) {
  RttEstimator rtt;
  rtt.Sample(10min);
  EXPECT_FALSE(rtt.HasSample());
  rtt.Sample(30ms);
  EXPECT_EQ(rtt.Smoothed(), 30ms);
}

TEST(WindowBudget, TakesNoMoreThanIsLeft) {
  WindowBudget budget(100);
  EXPECT_EQ(budget.Take(60), 60u);
  EXPECT_EQ(budget.Take(60), 40u);
  EXPECT_EQ(budget.Take(1), 0u);
  budget.Give(10);
  EXPECT_EQ(budget.Left(), 10u);
}

TEST(RecvWindow, BytesBeyondTheCreditAreAViolationThatChangesNothing) {
  WindowBudget budget;
  RttEstimator rtt;
  {
    RecvWindow w(budget, rtt);
    EXPECT_FALSE(w.Received(kInitialWindow + 1));
    EXPECT_EQ(w.Queued(), 0u);
    EXPECT_TRUE(w.Received(kInitialWindow));
    EXPECT_EQ(w.Queued(), kInitialWindow);
    EXPECT_FALSE(w.Received(1));
  }
  {
    // After a grant the credit is what was granted back, not a window more.
    RecvWindow w(budget, rtt);
    ASSERT_TRUE(w.Received(kInitialWindow));
    auto grant = w.Consumed(kHalf);
    ASSERT_EQ(grant, kHalf);
    EXPECT_TRUE(w.Received(kHalf));
    EXPECT_FALSE(w.Received(1));
  }
}

TEST(RecvWindow, GrantsOnceHalfTheWindowIsWrittenAndNotBefore) {
  WindowBudget budget;
  RttEstimator rtt;
  RecvWindow w(budget, rtt);
  ASSERT_TRUE(w.Received(kInitialWindow));
  // Small writes add up; nothing is granted until half the window is out.
  for (std::uint32_t i = 0; i < kHalf / 1024 - 1; ++i) EXPECT_EQ(w.Consumed(1024), std::nullopt);
  EXPECT_EQ(w.Consumed(1023), std::nullopt);
  EXPECT_EQ(w.Consumed(10), kHalf + 9);
  EXPECT_EQ(w.Queued(), kInitialWindow - kHalf - 9);
  // A new batch begins with the grant.
  ASSERT_TRUE(w.Received(kHalf + 9));
  EXPECT_EQ(w.Consumed(kHalf - 1), std::nullopt);
  EXPECT_EQ(w.Consumed(1), kHalf);
  EXPECT_EQ(w.Queued(), kInitialWindow - kHalf);
  EXPECT_EQ(w.Window(), kInitialWindow);
}

// Feeds `w` one window's worth after another, each written out at once at
// `now`, sending only what was granted; returns the window after every grant.
std::vector<std::uint32_t> DrainFast(RecvWindow& w, int grants, Clock::time_point now) {
  std::uint64_t credit = w.Window();
  std::vector<std::uint32_t> windows;
  while (static_cast<int>(windows.size()) < grants) {
    const std::uint64_t chunk = std::min<std::uint64_t>(credit, 64 * 1024);
    EXPECT_GT(chunk, 0u);
    if (chunk == 0) break;
    EXPECT_TRUE(w.Received(chunk));
    credit -= chunk;
    if (auto grant = w.Consumed(chunk, now)) {
      credit += *grant;
      windows.push_back(w.Window());
    }
    now += 10us;
  }
  return windows;
}

TEST(RecvWindow, NoGrowthWithoutARoundTrip) {
  WindowBudget budget;
  RttEstimator rtt;
  RecvWindow w(budget, rtt);
  for (std::uint32_t window : DrainFast(w, 20, Clock::now())) EXPECT_EQ(window, kInitialWindow);
  EXPECT_EQ(budget.Left(), kTunnelWindowBudget);
}

TEST(RecvWindow, AFastDrainDoublesTheWindowUpToTheLargestAndNoFurther) {
  WindowBudget budget;
  RttEstimator rtt;
  rtt.Sample(20ms);
  {
    RecvWindow w(budget, rtt);
    const auto windows = DrainFast(w, 40, Clock::now());
    // Doubling at each grant: 512 KiB, 1, 2, 4, 8, 16 MiB, then it stays.
    std::vector<std::uint32_t> expected;
    for (std::uint32_t v = 2 * kInitialWindow; v <= kMaxStreamWindow; v *= 2) expected.push_back(v);
    expected.resize(windows.size(), kMaxStreamWindow);
    EXPECT_EQ(windows, expected);
    EXPECT_EQ(budget.Left(), kTunnelWindowBudget - (kMaxStreamWindow - kInitialWindow));
  }
  EXPECT_EQ(budget.Left(), kTunnelWindowBudget);
}

TEST(RecvWindow, ASlowDrainKeepsTheWindow) {
  WindowBudget budget;
  RttEstimator rtt;
  rtt.Sample(20ms);
  RecvWindow w(budget, rtt);
  auto now = Clock::now();
  ASSERT_TRUE(w.Received(kInitialWindow));
  ASSERT_EQ(w.Consumed(1, now), std::nullopt);
  // Half the window in a little over two round trips: the program, not
  // the window, sets the pace.
  EXPECT_EQ(w.Consumed(kHalf - 1, now + 41ms), kHalf);
  EXPECT_EQ(w.Window(), kInitialWindow);
  // Half the window in a little under two round trips since the last grant.
  EXPECT_EQ(w.Consumed(kHalf, now + 41ms + 39ms), kHalf * 3);
  EXPECT_EQ(w.Window(), 2 * kInitialWindow);
}

TEST(RecvWindow, GrowthEndsWithTheBudgetAndTheBudgetReturnsWithTheWindows) {
  constexpr std::uint64_t kBudget = kInitialWindow * 3 + 100;
  WindowBudget budget(kBudget);
  RttEstimator rtt;
  rtt.Sample(20ms);
  auto first = std::make_unique<RecvWindow>(budget, rtt);
  // 512 KiB, 1 MiB, then the 100 bytes left, then no more.
  const auto windows = DrainFast(*first, 5, Clock::now());
  EXPECT_EQ(windows, (std::vector<std::uint32_t>{2 * kInitialWindow, 4 * kInitialWindow,
                                                 4 * kInitialWindow + 100, 4 * kInitialWindow + 100,
                                                 4 * kInitialWindow + 100}));
  EXPECT_EQ(budget.Left(), 0u);
  {
    // A second stream keeps its initial window, which costs no budget.
    RecvWindow second(budget, rtt);
    for (std::uint32_t window : DrainFast(second, 5, Clock::now())) EXPECT_EQ(window, kInitialWindow);
  }
  first.reset();
  EXPECT_EQ(budget.Left(), kBudget);
}

TEST(SendCredit, SpendGrantAndSaturation) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SendCredit credit(ex);
    EXPECT_EQ(credit.Available(), kInitialWindow);
    credit.Spend(kInitialWindow - 1);
    EXPECT_EQ(credit.Available(), 1u);
    credit.Grant(0);
    EXPECT_EQ(credit.Available(), 1u);
    credit.Grant(kMaxSendCredit - 2);
    EXPECT_EQ(credit.Available(), kMaxSendCredit - 1);
    credit.Grant(5);
    EXPECT_EQ(credit.Available(), kMaxSendCredit);
    credit.Grant(~std::uint64_t{0});
    EXPECT_EQ(credit.Available(), kMaxSendCredit);
    co_return;
  });
}

TEST(SendCredit, WaitReturnsAtOnceWithCreditAndSleepsWithout) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SendCredit credit(ex, 10);
    auto first = co_await (credit.WaitForCredit() || Sleep(1s));
    EXPECT_EQ(first.index(), 0u);
    credit.Spend(10);
    // Out of credit the wait loses, and a grant of nothing changes that.
    credit.Grant(0);
    auto none = co_await (credit.WaitForCredit() || Sleep(20ms));
    EXPECT_EQ(none.index(), 1u);
    SendCredit empty(ex, 0);
    auto neither = co_await (empty.WaitForCredit() || Sleep(20ms));
    EXPECT_EQ(neither.index(), 1u);
  });
}

TEST(SendCredit, AGrantAndACloseWakeTheWaiter) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::vector<bool> cases = {false, true};
    for (bool byClose : cases) {
      SendCredit credit(ex, 0);
      asio::co_spawn(
          ex,
          [&credit, &byClose]() -> asio::awaitable<void> {
            co_await Sleep(10ms);
            if (byClose)
              credit.Close();
            else
              credit.Grant(7);
          },
          asio::detached);
      auto woken = co_await (credit.WaitForCredit() || Sleep(5s));
      EXPECT_EQ(woken.index(), 0u) << "byClose " << byClose;
      EXPECT_EQ(credit.Closed(), byClose);
      EXPECT_EQ(credit.Available(), byClose ? 0u : 7u);
      if (byClose) {
        // Closed for good: a later wait returns at once.
        auto again = co_await (credit.WaitForCredit() || Sleep(1s));
        EXPECT_EQ(again.index(), 0u);
      } else {
        // Spent down to nothing, the next wait sleeps again.
        credit.Spend(7);
        auto again = co_await (credit.WaitForCredit() || Sleep(20ms));
        EXPECT_EQ(again.index(), 1u);
      }
    }
  });
}

// A sender with unbounded data and a receiver whose program writes out
// `rate` bytes per millisecond, a fixed round trip apart, exchanging only
// DATA and CREDIT. The window must grow to cover bandwidth × round trip
// (the program then sets the pace) and stop growing once it does.
TEST(FlowControlSimulation, TheWindowConvergesToCoverTheBandwidthDelayProduct) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr auto kStep = 1ms;
    constexpr auto kOneWay = 20ms;
    constexpr std::uint64_t kRate = 16 * 1024;  // bytes per step
    constexpr std::uint64_t kBdp = kRate * ((2 * kOneWay) / kStep);
    constexpr int kSteps = 4000;
    constexpr int kMeasured = 1000;  // the last steps, after the growth

    WindowBudget budget;
    RttEstimator rtt;
    rtt.Sample(2 * kOneWay);
    RecvWindow recv(budget, rtt);
    SendCredit send(ex);
    std::deque<std::pair<Clock::time_point, std::uint64_t>> data, credits;
    auto now = Clock::time_point{} + 1h;
    std::uint64_t written = 0, writtenBefore = 0;
    bool violated = false;
    for (int step = 0; step < kSteps; ++step, now += kStep) {
      while (!credits.empty() && credits.front().first <= now) {
        send.Grant(credits.front().second);
        credits.pop_front();
      }
      if (send.Available() > 0) {
        data.emplace_back(now + kOneWay, send.Available());
        send.Spend(send.Available());
      }
      while (!data.empty() && data.front().first <= now) {
        violated |= !recv.Received(data.front().second);
        data.pop_front();
      }
      EXPECT_LE(recv.Queued(), recv.Window());
      if (step == kSteps - kMeasured) writtenBefore = written;
      const std::uint64_t n = std::min(kRate, recv.Queued());
      written += n;
      if (auto grant = recv.Consumed(n, now)) credits.emplace_back(now + kOneWay, *grant);
    }
    EXPECT_FALSE(violated);
    EXPECT_GE(recv.Window(), kBdp);
    // A program-bound stream stops growing within a few doublings of it.
    EXPECT_LE(recv.Window(), 8 * kBdp);
    // The program, not the window, is the bound: every step writes in full.
    EXPECT_EQ(written - writtenBefore, kRate * kMeasured);
    co_return;
  });
}

}  // namespace
}  // namespace burrow::tunnel
