#pragma once

#include <cassert>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

namespace burrow {

namespace asio = boost::asio;

// Objects that live on one executor say so with these checks. Debug and
// sanitizer builds assert that the caller runs on the object's executor, so
// that work moved across threads fails loudly in the tests; release builds
// compile them to nothing.

// Whether the calling thread runs `ex`: an io_context executor, a strand of
// one, or a thread pool's. A stopped io_context counts as run by every
// thread, since it runs nothing more. Any other kind answers false, so that
// a new kind is added here rather than passing unchecked.
bool RunsInThisThread(const asio::any_io_executor& ex);

inline void AssertOnExecutor([[maybe_unused]] const asio::any_io_executor& ex) {
#ifndef NDEBUG
  assert(RunsInThisThread(ex) && "called off the object's executor");
#endif
}

// For an I/O object (timer, socket): its executor is only asked for in
// debug builds.
template <class IoObject>
inline void AssertOnExecutorOf([[maybe_unused]] IoObject& io) {
#ifndef NDEBUG
  assert(RunsInThisThread(io.get_executor()) && "called off the object's executor");
#endif
}

// For an object that is not told its executor: the first thread that uses
// it owns it, and every later use must come from that thread. Empty in
// release builds; hold it as [[no_unique_address]].
class ThreadAffinity {
 public:
  void Check() {
#ifndef NDEBUG
    const auto self = std::this_thread::get_id();
    if (owner_ == std::thread::id{}) owner_ = self;
    assert(owner_ == self && "used from a second thread");
#endif
  }

 private:
#ifndef NDEBUG
  std::thread::id owner_;
#endif
};

}  // namespace burrow
