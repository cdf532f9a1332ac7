#include "base/context.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

namespace burrow {

const Error ContextCanceled = Error::New("context canceled");
const Error ContextDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  explicit State(asio::any_io_executor ex) : executor(ex), timer(ex) {}

  asio::any_io_executor executor;
  // Waiters sleep on this timer; it is cancelled when the context ends and
  // expires at the deadline, if there is one.
  asio::steady_timer timer;
  bool can_end = true;
  bool has_deadline = false;
  std::chrono::steady_clock::time_point deadline{};
  Error err;
  std::vector<std::weak_ptr<State>> children;

  bool Expired() const { return has_deadline && std::chrono::steady_clock::now() >= deadline; }

  void End(const Error& why) {
    if (err) return;
    err = why;
    timer.cancel();
    auto kids = std::move(children);
    for (auto& w : kids)
      if (auto c = w.lock()) c->End(why);
  }

  // Ends the context when the deadline has passed but nobody looked yet.
  void Refresh() {
    if (!err && Expired()) End(ContextDeadlineExceeded);
  }

  void AddChild(const std::shared_ptr<State>& child) {
    Refresh();
    if (err) {
      child->End(err);
      return;
    }
    std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    children.push_back(child);
  }
};

Context Context::Background(asio::any_io_executor ex) {
  auto s = std::make_shared<State>(ex);
  s->can_end = false;
  s->timer.expires_at(asio::steady_timer::time_point::max());
  return Context(std::move(s));
}

Context Context::WithCancel(asio::any_io_executor ex) {
  auto s = std::make_shared<State>(ex);
  s->timer.expires_at(asio::steady_timer::time_point::max());
  return Context(std::move(s));
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>(parent.s_->executor);
  s->timer.expires_at(asio::steady_timer::time_point::max());
  if (parent.s_->has_deadline) {
    s->has_deadline = true;
    s->deadline = parent.s_->deadline;
    s->timer.expires_at(s->deadline);
  }
  if (parent.s_->can_end) parent.s_->AddChild(s);
  return Context(std::move(s));
}

Context Context::WithTimeout(asio::any_io_executor ex, std::chrono::steady_clock::duration d) {
  auto s = std::make_shared<State>(ex);
  s->has_deadline = true;
  s->deadline = std::chrono::steady_clock::now() + d;
  s->timer.expires_at(s->deadline);
  return Context(std::move(s));
}

Context Context::WithTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  Context c = WithCancel(parent);
  const auto deadline = std::chrono::steady_clock::now() + d;
  if (!c.s_->has_deadline || deadline < c.s_->deadline) {
    c.s_->has_deadline = true;
    c.s_->deadline = deadline;
    if (!c.s_->err) c.s_->timer.expires_at(deadline);
  }
  return c;
}

void Context::Cancel() const {
  if (!s_->can_end) return;
  asio::dispatch(s_->executor, [s = s_] { s->End(ContextCanceled); });
}

bool Context::Done() const {
  s_->Refresh();
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  s_->Refresh();
  return s_->err;
}

bool Context::CanEnd() const { return s_->can_end; }

asio::any_io_executor Context::get_executor() const { return s_->executor; }

asio::awaitable<void> Context::Wait() const {
  auto s = s_;
  for (;;) {
    s->Refresh();
    if (s->err) co_return;
    co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The timer fires at the deadline; a cancel wakes us with aborted. A
    // race with our own per-operation cancellation leaves err empty, and the
    // awaiting operator discards the result anyway.
    if (s->err) co_return;
    if (s->Expired()) {
      s->End(ContextDeadlineExceeded);
      co_return;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<bool> WithContext(const Context& ctx, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx.CanEnd()) {
    co_await std::move(op);
    co_return true;
  }
  if (ctx.Done()) co_return false;
  auto r = co_await (std::move(op) || ctx.Wait());
  co_return r.index() == 0;
}

}  // namespace burrow
