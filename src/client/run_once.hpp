#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace burrow::client {

namespace asio = boost::asio;

// The session's run-once guard: the first caller of Do runs the action;
// every later caller waits until that run has finished and does nothing.
// All callers run on one executor.
class RunOnce {
 public:
  explicit RunOnce(asio::any_io_executor ex);
  RunOnce(const RunOnce&) = delete;
  RunOnce& operator=(const RunOnce&) = delete;

  asio::awaitable<void> Do(std::function<asio::awaitable<void>()> action);

  // True once an action has started.
  bool Started() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Running, Finished };
  State state_ = State::Idle;
  asio::steady_timer finished_;  // never expires; cancelled when the run ends
};

}  // namespace burrow::client
