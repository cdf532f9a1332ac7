// The session's task group: stops stage by stage, one stop however often
// it is asked for, and the end of one member ending them all.

#include "client/task_group.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/event.hpp"
#include "base/run_coro.hpp"
#include "tunnel/test_support.hpp"

namespace burrow::client {
namespace {

using namespace std::chrono_literals;
using testing::RunCoro;
using tunnel::testsupport::Eventually;
using tunnel::testsupport::ScopedLogCapture;
using Trace = std::vector<std::string>;

// The timer lives in the coroutine's frame, so it lasts as long as the wait. as_tuple turns a
// cancelled wait into a result, which is dropped here, so a cancelled sleep ends early instead of
// throwing.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A member that runs until `gate` is set.
TaskGroup::Body waitFor(std::shared_ptr<Event> gate) {
  // The coroutine reads `gate` through the closure and not through a copy in its own frame, so the
  // closure has to stay alive until the member ends.
  return [gate]() -> asio::awaitable<void> { co_await gate->Wait(); };
}

// A stop that writes down its start (with the drain) and, after a pause that
// a later stage must not overtake, its end; then lets its member go.
TaskGroup::StopFn slowRelease(std::shared_ptr<Trace> trace, std::string name,
                              std::shared_ptr<Event> gate) {
  return [trace, name, gate](bool drain) -> asio::awaitable<void> {
    trace->push_back(name + (drain ? " drain" : ""));
    // If the group started the next stop without awaiting this one, the next name would land
    // between this name and its "done", and the expected traces would not match.
    co_await sleepFor(2ms);
    trace->push_back(name + " done");
    // Set last, so that the member is still waiting while both entries are written.
    gate->Set();
  };
}

// A stop that writes down its name (with the drain) and lets its member go.
TaskGroup::StopFn release(std::shared_ptr<Trace> trace, std::string name,
                          std::shared_ptr<Event> gate) {
  // It never suspends: the entry and the release happen in one step. The co_return is what makes
  // the lambda a coroutine.
  return [trace, name, gate](bool drain) -> asio::awaitable<void> {
    trace->push_back(name + (drain ? " drain" : ""));
    gate->Set();
    co_return;
  };
}

// The members are added out of stage order, and two share stage 0. Stages 2, 0, 1, 0, 3 must
// therefore stop as 0, 0, 1, 2, 3, with "listener" before "second listener" because it was added
// first.
TEST(TaskGroup, StopsRunStageByStageInTheOrderAdded) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto group = std::make_shared<TaskGroup>(ex);
    auto trace = std::make_shared<Trace>();
    struct Member {
      int stage;
      const char* name;
    };
    const std::vector<Member> members = {
        {2, "http"}, {0, "listener"}, {1, "relays"}, {0, "second listener"}, {3, "tunnel"}};
    for (const Member& m : members) {
      auto gate = std::make_shared<Event>(ex);
      group->Spawn(m.stage, waitFor(gate), slowRelease(trace, m.name, gate));
    }
    // Gives the members a turn to start and block on their gates, so that the stop meets running
    // members.
    co_await sleepFor(1ms);
    EXPECT_EQ(group->Live(), members.size());

    co_await group->Stop(true);
    // Checked before Wait: when Stop returns, each stop has already run to its "done" entry, and
    // each was given the drain flag passed to Stop.
    EXPECT_EQ(*trace, (Trace{"listener drain", "listener done", "second listener drain",
                             "second listener done", "relays drain", "relays done", "http drain",
                             "http done", "tunnel drain", "tunnel done"}));
    co_await group->Wait();
    EXPECT_EQ(group->Live(), 0u);
  });
}

// Nobody calls Stop here. The member in stage 1 ends by itself, and that alone must start the
// staged stop, whether it returns or throws.
TEST(TaskGroup, AMemberThatEndsStopsTheOthers) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "it throws" : "it returns");
    ScopedLogCapture logs;
    RunCoro([throws](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto group = std::make_shared<TaskGroup>(ex);
      auto trace = std::make_shared<Trace>();
      auto ownGate = std::make_shared<Event>(ex);
      auto otherGate = std::make_shared<Event>(ex);
      group->Spawn(
          1,
          [throws]() -> asio::awaitable<void> {
            co_await sleepFor(1ms);
            if (throws) throw std::runtime_error("member failed");
          },
          release(trace, "ended first", ownGate));
      // Its gate is set only by its own stop, so Wait below can return only if the end of the
      // other member set that stop going.
      group->Spawn(0, waitFor(otherGate), release(trace, "other", otherGate));
      co_await group->Wait();
      // Every stop, its own too, without the drain.
      EXPECT_EQ(*trace, (Trace{"other", "ended first"}));
      EXPECT_EQ(group->Live(), 0u);
    });
    // The exception ends up as one error line in the log and does not come out of Wait. A plain
    // return logs no such line.
    EXPECT_EQ(logs->Count("level=error msg=\"member failed\""), throws ? 1u : 0u) << logs->All();
  }
}

// Two callers ask for a stop that cannot finish until `hold` is set. This separates asking for a
// stop from seeing it complete.
TEST(TaskGroup, StopRunsOnceAndEveryCallerWaitsForIt) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto group = std::make_shared<TaskGroup>(ex);
    auto trace = std::make_shared<Trace>();
    auto gate = std::make_shared<Event>(ex);
    auto hold = std::make_shared<Event>(ex);
    // Its stop goes on until the test lets it.
    group->Spawn(0, waitFor(gate), [trace, gate, hold](bool drain) -> asio::awaitable<void> {
      trace->push_back(drain ? "stop drain" : "stop");
      co_await hold->Wait();
      gate->Set();
    });
    // Shared, because the detached coroutines below write to it on their own schedule. Each one
    // sets only its own slot.
    auto done = std::make_shared<std::vector<bool>>(2, false);
    for (std::size_t i = 0; i < 2; ++i) {
      asio::co_spawn(
          ex,
          [group, done, i]() -> asio::awaitable<void> {
            // The first caller asks for the drain and the second does not, so the trace shows
            // whose wish was followed.
            co_await group->Stop(i == 0);
            (*done)[i] = true;
          },
          asio::detached);
    }
    // Long enough for both callers to enter Stop. As `hold` is still unset, a slot that is already
    // true would mean a caller was let go too early.
    co_await sleepFor(5ms);
    EXPECT_EQ(*done, (std::vector<bool>{false, false}));
    hold->Set();
    const std::function<bool()> bothDone = [done] { return (*done)[0] && (*done)[1]; };
    EXPECT_TRUE(co_await Eventually(bothDone, 5s));
    // Once, as the first caller asked.
    EXPECT_EQ(*trace, Trace{"stop drain"});

    // A stop asked for after the group has ended must come back without running the member's stop
    // again, so the trace keeps its single entry.
    co_await group->Stop(false);
    co_await group->Wait();
    EXPECT_EQ(*trace, Trace{"stop drain"});
  });
}

TEST(TaskGroup, AMemberWithoutAStopIsCancelledInItsStage) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto group = std::make_shared<TaskGroup>(ex);
    auto trace = std::make_shared<Trace>();
    auto earlierGate = std::make_shared<Event>(ex);
    auto laterGate = std::make_shared<Event>(ex);
    auto seen = std::make_shared<std::string>();
    group->Spawn(
        1,
        [seen, trace]() -> asio::awaitable<void> {
          // An hour is far beyond the test's run, so only a cancellation can end this wait.
          // as_tuple hands it over as an error code, which lets the body note when it came.
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          *seen = ec.message() + " after " + std::to_string(trace->size()) + " steps";
        },
        {});
    group->Spawn(0, waitFor(earlierGate), slowRelease(trace, "earlier", earlierGate));
    group->Spawn(2, waitFor(laterGate), slowRelease(trace, "later", laterGate));
    co_await sleepFor(1ms);
    co_await group->Stop(false);
    co_await group->Wait();
    // The cancelled member counted three entries: the two of "earlier" from stage 0 and the first
    // of "later" from stage 2, whose 2ms pause was still running when the member resumed.
    EXPECT_EQ(*trace, (Trace{"earlier", "earlier done", "later", "later done"}));
    // Between the stages around it: the later stop had begun, not ended.
    EXPECT_EQ(*seen, "Operation canceled after 3 steps");
  });
}

// Both Spawn calls happen without a co_await between them, so no other coroutine on this executor
// gets a turn before the second member and its stop are registered.
TEST(TaskGroup, MembersAddedInOneTurnAllHaveTheirStopsInPlace) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto group = std::make_shared<TaskGroup>(ex);
    auto trace = std::make_shared<Trace>();
    auto started = std::make_shared<bool>(false);
    auto firstGate = std::make_shared<Event>(ex);
    auto laterGate = std::make_shared<Event>(ex);
    // Ends as soon as it runs, before the member after it could start.
    group->Spawn(
        0,
        [started]() -> asio::awaitable<void> {
          *started = true;
          co_return;
        },
        release(trace, "first", firstGate));
    // Shows that Spawn only schedules the body. Were it run inside Spawn, the first member could
    // end and start the stop before the second was added.
    EXPECT_FALSE(*started);
    group->Spawn(1, waitFor(laterGate), release(trace, "added after it", laterGate));
    // The first suspension in this test, and so the point where the members get to run.
    co_await group->Wait();
    EXPECT_TRUE(*started);
    EXPECT_EQ(*trace, (Trace{"first", "added after it"}));
  });
}

}  // namespace
}  // namespace burrow::client
