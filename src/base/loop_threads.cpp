/*
 * Runs a fixed set of event loops, each on its own thread, from construction until destruction.
 * Executor hands out a loop by index, and work posted there runs on that loop's single thread.
 */
#include "base/loop_threads.hpp"

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/event_loop.hpp"
#include "base/logger.hpp"

namespace burrow {

struct LoopThreads::Loop {
  Loop() { SetUpEventLoop(ioc); }
  asio::io_context ioc{1};
  // Keeps the loop running while it has nothing to do.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

LoopThreads::LoopThreads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Must come before the thread starts: a loop without work would return at once and end its
    // thread.
    loop->guard.emplace(loop->ioc.get_executor());
    Loop* l = loop.get();
    loop->thread = std::thread([l] {
      // A handler that throws ends its own task, not the loop.
      for (;;) {
        try {
          RunEventLoop(l->ioc);
          return;
        } catch (const std::exception& e) {
          // An exception does not stop the io_context, so it can be run again without a restart.
          log::Error(std::string("event loop: ") + e.what());
        }
      }
    });
    loops_.push_back(std::move(loop));
  }
}

LoopThreads::~LoopThreads() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->ioc.stop();
  }
  // Joined only after every loop was told to stop, so they wind down together.
  for (auto& loop : loops_) loop->thread.join();
}

asio::any_io_executor LoopThreads::Executor(std::size_t i) const {
  return loops_.at(i)->ioc.get_executor();
}

}  // namespace burrow
