#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/event.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

// Counts running tasks; Wait() returns once the count is zero. All users
// run on one executor.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex);
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n);
  void Done() { Add(-1); }
  std::int64_t Count() const { return count_; }

  // Obeys per-operation cancellation.
  asio::awaitable<void> Wait();

 private:
  std::int64_t count_ = 0;
  // Set when the count falls to zero, reset when it rises.
  Event zero_;
};

}  // namespace burrow::tunnel
