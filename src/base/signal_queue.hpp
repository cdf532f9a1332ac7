#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/affinity.hpp"
#include "base/coro.hpp"

namespace burrow {

namespace asio = boost::asio;

// Signals from senders that never wait to a coroutine that does. The room
// is fixed at N: a signal that finds it full is dropped, so a sender such
// as the tunnel's read loop is never held up by a receiver that is slow or
// gone. It lives on one executor and every call runs there. It costs one
// timer; sending and receiving allocate nothing.
template <class T, std::size_t N>
class SignalQueue {
  static_assert(N > 0, "a signal queue needs room");

 public:
  explicit SignalQueue(const asio::any_io_executor& ex)
      : wake_(ex, asio::steady_timer::time_point::max()) {}
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // False when the room was full and `v` was dropped.
  bool TrySend(T v) {
    AssertOnExecutorOf(wake_);
    if (count_ == N) return false;
    slots_[(head_ + count_) % N] = std::move(v);
    ++count_;
    // Cheap without a receiver: the timer knows it has no waiters.
    wake_.cancel();
    return true;
  }

  // Takes the oldest signal, waiting for one if none is there. A wait that
  // is cancelled first (per-operation cancellation, so that it can lose a
  // race joined with `||`) takes nothing and returns T{}.
  asio::awaitable<T> Receive() {
    AssertOnExecutorOf(wake_);
    while (count_ == 0) {
      co_await wake_.async_wait(kTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return T{};
    }
    T v = std::move(slots_[head_]);
    head_ = (head_ + 1) % N;
    --count_;
    co_return v;
  }

  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

 private:
  // Never expires; cancelling it wakes the receivers, which look again.
  asio::steady_timer wake_;
  std::array<T, N> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace burrow
