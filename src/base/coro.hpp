#pragma once

#include <exception>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow {

namespace asio = boost::asio;

// The completion token of awaited operations whose failure is expected:
// the error comes back as a value, never as an exception.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The completion handler of a co_spawn'ed task that nobody awaits: logs an
// exception that escaped the task as "<what>: <exception text>".
class LogTaskFailure {
 public:
  explicit constexpr LogTaskFailure(std::string_view what) : what_(what) {}
  void operator()(std::exception_ptr e) const;

 private:
  std::string_view what_;
};

}  // namespace burrow
