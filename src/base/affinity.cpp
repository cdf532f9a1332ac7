#include "base/affinity.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace burrow {

namespace {

using Io = asio::io_context::executor_type;
using Pool = asio::thread_pool::executor_type;

// The variant of an executor that keeps its context's run() going.
template <class Executor>
using Tracked = std::decay_t<decltype(asio::require(std::declval<Executor>(),
                                                    asio::execution::outstanding_work.tracked))>;

// A stopped io_context runs nothing more, so the handlers and coroutines it
// still holds may be destroyed, and their objects touched, by whichever
// thread destroys it.
bool Stopped(const Io& e) { return e.context().stopped(); }
bool Stopped(const Tracked<Io>& e) { return e.context().stopped(); }
bool Stopped(const asio::any_io_executor& ex) {
  if (const auto* e = ex.target<Io>()) return Stopped(*e);
  if (const auto* e = ex.target<Tracked<Io>>()) return Stopped(*e);
  return false;
}
template <class Inner>
bool Stopped(const asio::strand<Inner>& s) {
  return Stopped(s.get_inner_executor());
}
bool Stopped(const Pool&) { return false; }
bool Stopped(const Tracked<Pool>&) { return false; }

// False also when `ex` is not an Executor.
template <class Executor>
bool Runs(const asio::any_io_executor& ex) {
  const auto* e = ex.target<Executor>();
  return e && (e->running_in_this_thread() || Stopped(*e));
}

}  // namespace

bool RunsInThisThread(const asio::any_io_executor& ex) {
  return Runs<Io>(ex) || Runs<Tracked<Io>>(ex) || Runs<asio::strand<Io>>(ex) ||
         Runs<asio::strand<asio::any_io_executor>>(ex) || Runs<Pool>(ex) || Runs<Tracked<Pool>>(ex);
}

}  // namespace burrow
