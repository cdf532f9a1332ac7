#include "tunnel/wait_group.hpp"

#include <boost/asio/this_coro.hpp>

namespace burrow::tunnel {

WaitGroup::WaitGroup(asio::any_io_executor ex) : zero_(ex) {}

void WaitGroup::Add(std::int64_t n) {
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    zero_.Set();
  } else {
    zero_.Reset();
  }
}

asio::awaitable<void> WaitGroup::Wait() {
  // A waiter woken at zero looks again: the count may have risen since.
  while (count_ > 0) {
    co_await zero_.Wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace burrow::tunnel
