/*
 * Runs coroutines that share one fate. Spawn starts each member, and its completion handler spawns
 * ended, which calls Stop and then counts the member out; Wait sleeps until that count is zero.
 * The members, the count and the stopping flag have no lock, so every call belongs on the group's
 * executor.
 */
#include "client/task_group.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"

namespace burrow::client {

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(ex), stopped_(ex), allEnded_(ex) {}

void TaskGroup::Spawn(int stage, Body body, StopFn stop) {
  asio::cancellation_signal& cancel = cancels_.emplace_back();
  // List elements and map nodes stay where they are when others are added, so the handler may keep
  // a reference to the member.
  Member& member = members_.emplace(stage, Member{std::move(stop), &cancel})->second;
  ++live_;
  allEnded_.Reset();
  asio::co_spawn(ex_, run(shared_from_this(), std::move(body)),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [self = shared_from_this(), &member](std::exception_ptr e) {
                       member.running = false;
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           log::Error(ex.what());
                         } catch (...) {
                         }
                       }
                       // Apart from the member's task: its cancellation
                       // must not reach the wait for the stop.
                       asio::co_spawn(self->ex_, ended(self), asio::detached);
                     }));
}

asio::awaitable<void> TaskGroup::run(std::shared_ptr<TaskGroup> self, Body body) {
  co_await asio::post(self->ex_, asio::use_awaitable);
  co_await body();
}

asio::awaitable<void> TaskGroup::ended(std::shared_ptr<TaskGroup> self) {
  co_await self->Stop(false);
  // Counted out only after the stop is over, so Wait cannot return in the middle of one.
  if (--self->live_ == 0) self->allEnded_.Set();
}

asio::awaitable<void> TaskGroup::Stop(bool drain) {
  auto self = shared_from_this();
  if (stopping_) {
    co_await stopped_.Wait();
    co_return;
  }
  stopping_ = true;
  for (auto& [stage, member] : members_) {
    // A member's own stop is called even when its task has already ended; only the cancellation
    // looks at running.
    if (member.stop)
      co_await member.stop(drain);
    else if (member.running)
      member.cancel->emit(asio::cancellation_type::terminal);
  }
  stopped_.Set();
}

asio::awaitable<void> TaskGroup::Wait() {
  auto self = shared_from_this();
  if (live_ > 0) co_await allEnded_.Wait();
}

}  // namespace burrow::client
