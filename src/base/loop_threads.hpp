#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace burrow {

namespace asio = boost::asio;

// Event loops of their own, each run by one thread of its own until the
// object goes. Handlers left on a loop then are dropped with it.
class LoopThreads {
 public:
  // Starts `count` loops (none for 0).
  explicit LoopThreads(std::size_t count);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  std::size_t Size() const { return loops_.size(); }
  asio::any_io_executor Executor(std::size_t i) const;

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace burrow
