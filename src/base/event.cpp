#include "base/event.hpp"

#include "base/affinity.hpp"
#include "base/coro.hpp"

namespace burrow {

Event::Event(const asio::any_io_executor& ex) : wake_(ex, asio::steady_timer::time_point::max()) {}

void Event::Set() {
  AssertOnExecutorOf(wake_);
  set_ = true;
  // Cheap without waiters: the timer knows it has none.
  wake_.cancel();
}

void Event::Reset() {
  AssertOnExecutorOf(wake_);
  set_ = false;
}

asio::awaitable<void> Event::Wait() {
  AssertOnExecutorOf(wake_);
  if (set_) co_return;
  co_await wake_.async_wait(kTuple);
}

}  // namespace burrow
