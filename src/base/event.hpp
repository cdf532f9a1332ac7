#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace burrow {

namespace asio = boost::asio;

// A flag that coroutines wait for. Set() wakes every waiter at once, and the
// flag stays set until Reset(). It lives on one executor and every call runs
// there. It costs one timer; setting and waiting allocate nothing.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Setting twice is harmless.
  void Set();
  // Later Wait()s sleep again; a waiter that Set() already woke still
  // returns.
  void Reset();
  bool IsSet() const { return set_; }

  // Returns at once when set, otherwise once Set() is called or the wait is
  // cancelled (per-operation cancellation, so it can lose a race joined with
  // `||`). IsSet() tells the two apart.
  asio::awaitable<void> Wait();

  asio::any_io_executor get_executor() { return wake_.get_executor(); }

 private:
  // Never expires; cancelling it wakes the waiters.
  asio::steady_timer wake_;
  bool set_ = false;
};

}  // namespace burrow
