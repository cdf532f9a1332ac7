/*
 * Lets one caller run the action and parks the others on a timer; the end of the run cancels the
 * timer, which wakes them.
 */
#include "client/run_once.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::client {

RunOnce::RunOnce(asio::any_io_executor ex) : finished_(ex) {
  finished_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> RunOnce::Do(std::function<asio::awaitable<void>()> action) {
  if (state_ == State::Idle) {
    state_ = State::Running;
    // A destructor does this, so that an action that throws also releases the waiters.
    struct Finish {
      RunOnce& self;
      ~Finish() {
        self.state_ = State::Finished;
        self.finished_.cancel();
      }
    } finish{*this};
    co_await action();
    co_return;
  }
  while (state_ != State::Finished)
    co_await finished_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace burrow::client
