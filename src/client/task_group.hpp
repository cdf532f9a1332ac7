#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/event.hpp"

namespace burrow::client {

namespace asio = boost::asio;

// Tasks that end together. The end of any member stops the group; a stop
// ends the members in stages, lowest stage first, each by its own stop or,
// when it has none, by a terminal cancellation of its task. A stage waits
// for its stops, not for its members' ends. Used from one executor.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  using Body = std::function<asio::awaitable<void>()>;
  // `drain` is the Stop's: let what the member carries end first.
  using StopFn = std::function<asio::awaitable<void>(bool drain)>;

  explicit TaskGroup(asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Adds a member. It starts on a later turn of the loop, so that every
  // member added in one turn has its stop in place before any of them can
  // end. One added during a stop is stopped by it unless the stop has passed
  // its stage. An exception that ends a member is logged as an error.
  void Spawn(int stage, Body body, StopFn stop);

  // The first call runs the stops, stage by stage and in the order added
  // within a stage; every other call waits until that run is over.
  asio::awaitable<void> Stop(bool drain);

  // Until every member has ended and the stop is over.
  asio::awaitable<void> Wait();

  std::size_t Live() const { return live_; }
  // Whether a stop has begun: a member that ends now was ended by it.
  bool Stopping() const { return stopping_; }

 private:
  struct Member {
    StopFn stop;
    asio::cancellation_signal* cancel;
    bool running = true;
  };

  static asio::awaitable<void> run(std::shared_ptr<TaskGroup> self, Body body);
  static asio::awaitable<void> ended(std::shared_ptr<TaskGroup> self);

  asio::any_io_executor ex_;
  // Equal stages keep the order they were added in.
  std::multimap<int, Member> members_;
  // A list: the members' tasks hold slots of these.
  std::list<asio::cancellation_signal> cancels_;
  std::size_t live_ = 0;
  bool stopping_ = false;
  Event stopped_;
  Event allEnded_;
};

}  // namespace burrow::client
