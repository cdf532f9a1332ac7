#pragma once

#include <deque>

#include <boost/asio/awaitable.hpp>

#include "base/affinity.hpp"

namespace burrow {

namespace asio = boost::asio;

// A FIFO lock for coroutines that suspend while holding it. All users must
// run on one executor (no thread safety of its own); it is not told which,
// so debug builds check that they all run on one thread. A waiting Lock()
// obeys per-operation cancellation, so a Lock() raced against something else
// leaves the queue when it loses.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool TryLock() noexcept {
    affinity_.Check();
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // True once the caller holds the lock; false when the wait was cancelled.
  asio::awaitable<bool> Lock();

  // Hands the lock to the longest waiter, or frees it.
  void Unlock();

  bool Locked() const noexcept { return locked_; }
  bool HasWaiters() const noexcept { return !waiters_.empty(); }

  // Releases a lock the caller already holds when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) noexcept : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Waiter;
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
  [[no_unique_address]] ThreadAffinity affinity_;
};

}  // namespace burrow
