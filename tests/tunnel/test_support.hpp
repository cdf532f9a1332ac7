#pragma once

// Pieces both the client and the server tests use: a capture of the log
// lines, and a bounded wait for a condition.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"

namespace burrow::tunnel::testsupport {

namespace asio = boost::asio;

class LogCapture final : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  bool IsTerminal() const override { return false; }

  std::size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return countLocked(needle);
  }
  // Count once it reached `want`, or when `limit` passed: a line may be
  // logged on another loop just after the event that the test awaited.
  std::size_t WaitCount(std::string_view needle, std::size_t want,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return countLocked(needle) >= want; });
    return countLocked(needle);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::size_t countLocked(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Sends the process's log lines to a capture while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : capture_(std::make_shared<LogCapture>()) {
    log::ResetFormatForTest();
    previous_ = log::SetOutput(capture_);
  }
  ~ScopedLogCapture() {
    log::SetOutput(previous_);
    log::ResetFormatForTest();
  }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<log::Output> previous_;
};

// Polls `cond` (which may look at state of other threads) until it holds;
// false when `limit` passed first.
inline asio::awaitable<bool> Eventually(std::function<bool()> cond,
                                        std::chrono::steady_clock::duration limit =
                                            std::chrono::seconds(10)) {
  constexpr auto kStep = std::chrono::milliseconds(5);
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(kStep);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace burrow::tunnel::testsupport
