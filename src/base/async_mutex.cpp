#include "base/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>

namespace burrow {

// A queued Lock(). It sleeps on a timer that never expires; Unlock() wakes
// it by cancelling the timer after marking it granted, and a cancelled
// wait finds it not granted.
struct AsyncMutex::Waiter {
  Waiter(AsyncMutex& m, const asio::any_io_executor& ex)
      : mutex(m), timer(ex, asio::steady_timer::time_point::max()) {}
  ~Waiter() {
    // Leaving without the lock (cancelled, or unwound) drops out of the queue.
    if (!granted) std::erase(mutex.waiters_, this);
  }

  AsyncMutex& mutex;
  asio::steady_timer timer;
  bool granted = false;
};

asio::awaitable<bool> AsyncMutex::Lock() {
  if (TryLock()) co_return true;
  Waiter w(*this, co_await asio::this_coro::executor);
  waiters_.push_back(&w);
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return w.granted;
}

void AsyncMutex::Unlock() {
  assert(locked_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace burrow
