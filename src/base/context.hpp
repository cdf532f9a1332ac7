#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"

namespace burrow {

namespace asio = boost::asio;

// The errors a context ends with.
extern const Error ContextCanceled;          // "context canceled"
extern const Error ContextDeadlineExceeded;  // "context deadline exceeded"

// A cancellation context: a shared handle that ends once, by Cancel(), by its
// deadline passing, or by its parent ending. Operations are raced against it
// with WithContext(). A context belongs to one executor; Cancel() may be
// called from any thread and takes effect on that executor, while asking
// whether it ended and waiting for it happen there (debug builds check).
class Context {
  struct State;

 public:
  // A context that never ends.
  static Context Background(asio::any_io_executor ex);
  static Context WithCancel(asio::any_io_executor ex);
  static Context WithCancel(const Context& parent);
  static Context WithTimeout(asio::any_io_executor ex, std::chrono::steady_clock::duration d);
  static Context WithTimeout(const Context& parent, std::chrono::steady_clock::duration d);

  void Cancel() const;
  bool Done() const;
  // ContextCanceled or ContextDeadlineExceeded once ended, otherwise empty.
  Error Err() const;
  // False for Background(): racing against it is pointless.
  bool CanEnd() const;

  // Completes once the context has ended.
  asio::awaitable<void> Wait() const;

  asio::any_io_executor get_executor() const;

  // Calls `fn(arg)` once, on the context's executor, if the context ends
  // while the hook exists; at once if it has already ended. Create and
  // destroy it on that executor. It allocates nothing and needs no task
  // racing the guarded operation, which is what makes it cheap enough for
  // every message.
  class EndHook {
   public:
    EndHook(const Context& ctx, void (*fn)(void*), void* arg);
    ~EndHook();
    EndHook(const EndHook&) = delete;
    EndHook& operator=(const EndHook&) = delete;

    // Whether `fn` has been called.
    bool Fired() const { return fired_; }

   private:
    friend struct State;
    void Fire();

    std::shared_ptr<State> s_;
    void (*fn_)(void*);
    void* arg_;
    EndHook* prev_ = nullptr;
    EndHook* next_ = nullptr;
    bool linked_ = false;
    bool fired_ = false;
  };

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs `op` unless `ctx` ends first; the loser is cancelled. Returns the
// op's result, or nullopt when the context ended first.
template <class T>
asio::awaitable<std::optional<T>> WithContext(const Context& ctx, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx.CanEnd()) co_return co_await std::move(op);
  if (ctx.Done()) co_return std::nullopt;
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// As above for an operation without a result; true when it completed.
asio::awaitable<bool> WithContext(const Context& ctx, asio::awaitable<void> op);

}  // namespace burrow
