/*
 * Drives SignalQueue, a queue of fixed capacity, through RunCoro on a single-threaded event loop.
 * Sending is a plain call that reports whether the signal was taken; receiving is awaited and
 * suspends while the queue is empty. The scripted cases check order, dropping and the reuse of
 * room. The later tests cover waiting, several receivers and cancellation, with short sleeps that
 * give the spawned coroutines their turn.
 */
#include "base/signal_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// A script of sends ("+v") and receives ("-v", expecting v) on a queue with
// room for two; a send marked "+v!" must be dropped. No step waits.
struct Script {
  const char* name;
  std::vector<std::string> steps;
};

class SignalQueueScript : public ::testing::TestWithParam<Script> {};

TEST_P(SignalQueueScript, KeepsOrderAndDropsWhenFull) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SignalQueue<std::string, 2> q(ex);
    for (const std::string& step : GetParam().steps) {
      SCOPED_TRACE(step);
      if (step[0] == '+') {
        const bool dropped = step.back() == '!';
        // Cuts off the sign and, for a send that must be dropped, the mark: "+c!" has size 3, so
        // substr(1, 1) gives "c".
        const std::string v = step.substr(1, step.size() - 1 - (dropped ? 1 : 0));
        EXPECT_EQ(q.TrySend(v), !dropped);
      } else {
        // Receiving from an empty queue would suspend with no sender left to wake it, and the test
        // would end only at RunCoro's time limit.
        if (q.Empty()) {
          ADD_FAILURE() << "nothing to receive";
          co_return;
        }
        EXPECT_EQ(co_await q.Receive(), step.substr(1));
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SignalQueueScript,
    ::testing::Values(Script{"OneInOneOut", {"+a", "-a"}},
                      Script{"FirstOfTwoStaysFirst", {"+first", "+second", "-first"}},
                      Script{"ThirdIsDropped", {"+a", "+b", "+c!", "-a", "-b"}},
                      Script{"RoomComesBack", {"+a", "+b", "-a", "+c", "+d!", "-b", "-c"}},
                      Script{"WrapsAround", {"+a", "-a", "+b", "+c", "-b", "+d", "-c", "-d", "+e", "-e"}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(SignalQueue, ReceiveWaitsForTheNextSignal) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SignalQueue<int, 1> q(ex);
    asio::co_spawn(
        ex,
        [&q]() -> asio::awaitable<void> {
          // The delay lets the test reach Receive on the empty queue first, so the send has to
          // wake a waiting receiver.
          co_await Sleep(5ms);
          q.TrySend(7);
        },
        asio::detached);
    EXPECT_EQ(co_await q.Receive(), 7);
    EXPECT_TRUE(q.Empty());
  });
}

TEST(SignalQueue, EachSignalGoesToOneReceiver) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SignalQueue<int, 2> q(ex);
    std::vector<int> got;
    auto receiver = [&]() -> asio::awaitable<void> { got.push_back(co_await q.Receive()); };
    asio::co_spawn(ex, receiver, asio::detached);
    asio::co_spawn(ex, receiver, asio::detached);
    co_await Sleep(5ms);
    q.TrySend(1);
    co_await Sleep(5ms);
    // One signal must not end both waits: the second receiver stays suspended until 2 is sent.
    EXPECT_EQ(got, std::vector<int>{1});
    q.TrySend(2);
    co_await Sleep(5ms);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(q.Empty());
  });
}

TEST(SignalQueue, ReceiveThatLosesARaceTakesNothing) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    SignalQueue<int, 2> q(ex);
    auto lost = co_await (q.Receive() || Sleep(5ms));
    EXPECT_EQ(lost.index(), 1u);
    EXPECT_TRUE(q.Empty());

    // Woken by a signal but cancelled before it resumes: the signal stays
    // for the next receiver.
    asio::cancellation_signal cancel;
    int taken = -1;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { taken = co_await q.Receive(); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await Sleep(5ms);
    EXPECT_TRUE(q.TrySend(3));
    // No co_await stands between the send and the cancel, so the woken receiver has had no chance
    // to run and take the 3.
    cancel.emit(asio::cancellation_type::terminal);
    co_await Sleep(5ms);
    // The cancelled Receive returns a default int instead of throwing; an exception would have
    // left taken at -1.
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(co_await q.Receive(), 3);
  });
}

}  // namespace
}  // namespace burrow
