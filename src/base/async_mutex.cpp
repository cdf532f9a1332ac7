#include "base/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cassert>

#include "base/event.hpp"

namespace burrow {

// A queued Lock(). Unlock() hands it the lock by setting its event; a
// cancelled wait finds the event not set.
struct AsyncMutex::Waiter {
  Waiter(AsyncMutex& m, const asio::any_io_executor& ex) : mutex(m), granted(ex) {}
  ~Waiter() {
    // Leaving without the lock (cancelled, or unwound) drops out of the queue.
    if (!granted.IsSet()) std::erase(mutex.waiters_, this);
  }

  AsyncMutex& mutex;
  Event granted;
};

asio::awaitable<bool> AsyncMutex::Lock() {
  if (TryLock()) co_return true;
  Waiter w(*this, co_await asio::this_coro::executor);
  waiters_.push_back(&w);
  co_await w.granted.Wait();
  co_return w.granted.IsSet();
}

void AsyncMutex::Unlock() {
  affinity_.Check();
  assert(locked_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted.Set();
}

}  // namespace burrow
