#include "base/affinity.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace burrow {

namespace {

// False also when `ex` is not an Executor.
template <class Executor>
bool Runs(const asio::any_io_executor& ex) {
  const auto* e = ex.target<Executor>();
  return e && e->running_in_this_thread();
}

// The variant of an executor that keeps its context's run() going.
template <class Executor>
using Tracked = std::decay_t<decltype(asio::require(std::declval<Executor>(),
                                                    asio::execution::outstanding_work.tracked))>;

}  // namespace

bool RunsInThisThread(const asio::any_io_executor& ex) {
  using Io = asio::io_context::executor_type;
  using Pool = asio::thread_pool::executor_type;
  return Runs<Io>(ex) || Runs<Tracked<Io>>(ex) || Runs<asio::strand<Io>>(ex) ||
         Runs<asio::strand<asio::any_io_executor>>(ex) || Runs<Pool>(ex) ||
         Runs<Tracked<Pool>>(ex);
}

}  // namespace burrow
