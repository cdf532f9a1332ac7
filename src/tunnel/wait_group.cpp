#include "tunnel/wait_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::tunnel {

WaitGroup::WaitGroup(asio::any_io_executor ex) : wake_(ex) {
  // Set once: re-arming the expiry would cancel the other waiters.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

void WaitGroup::Add(std::int64_t n) {
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    wake_.cancel();
  }
}

asio::awaitable<void> WaitGroup::Wait() {
  while (count_ > 0) {
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace burrow::tunnel
