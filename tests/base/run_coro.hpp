#pragma once

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

namespace burrow::testing {

// Runs the coroutine `f(executor)` on a fresh io_context; an exception it
// throws fails the test, and so does not finishing within `limit`.
template <class F>
void RunCoro(F f, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await f(io.get_executor());
        finished = true;
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "the test's coroutine did not finish in time";
}

// Lets the loop run other work for `d`.
inline boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace burrow::testing
