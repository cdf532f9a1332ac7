#include "base/context.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/affinity.hpp"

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
  // Hooks to fire on End, most recent first.
  EndHook* hooks = nullptr;
  // A timer wait is pending that ends the context at its deadline, for the
  // hooks' sake when nobody Wait()s.
  bool deadline_watched = false;

  bool Expired() const { return has_deadline && std::chrono::steady_clock::now() >= deadline; }

  void End(const Error& why) {
    if (err) return;
    err = why;
    timer.cancel();
    // A hook's function may destroy other hooks, so each is unlinked before
    // it fires.
    while (EndHook* h = hooks) {
      Unlink(h);
      h->Fire();
    }
    auto kids = std::move(children);
    for (auto& w : kids)
      if (auto c = w.lock()) c->End(why);
  }

  void Link(EndHook* h) {
    h->next_ = hooks;
    if (hooks) hooks->prev_ = h;
    hooks = h;
    h->linked_ = true;
  }

  void Unlink(EndHook* h) {
    if (h->prev_) h->prev_->next_ = h->next_;
    else hooks = h->next_;
    if (h->next_) h->next_->prev_ = h->prev_;
    h->prev_ = h->next_ = nullptr;
    h->linked_ = false;
  }

  void WatchDeadline() {
    if (!has_deadline || deadline_watched) return;
    deadline_watched = true;
    timer.async_wait([w = weak_from_this()](boost::system::error_code) {
      if (auto s = w.lock()) {
        s->deadline_watched = false;
        s->Refresh();
        if (!s->err && s->hooks) s->WatchDeadline();
      }
    });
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
  AssertOnExecutor(s_->executor);
  s_->Refresh();
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  AssertOnExecutor(s_->executor);
  s_->Refresh();
  return s_->err;
}

bool Context::CanEnd() const { return s_->can_end; }

asio::any_io_executor Context::get_executor() const { return s_->executor; }

asio::awaitable<void> Context::Wait() const {
  AssertOnExecutor(s_->executor);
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

Context::EndHook::EndHook(const Context& ctx, void (*fn)(void*), void* arg)
    : s_(ctx.s_), fn_(fn), arg_(arg) {
  AssertOnExecutor(s_->executor);
  if (!s_->can_end) return;
  s_->Refresh();
  if (s_->err) {
    Fire();
    return;
  }
  s_->Link(this);
  s_->WatchDeadline();
}

Context::EndHook::~EndHook() {
  AssertOnExecutor(s_->executor);
  if (!linked_) return;
  s_->Unlink(this);
  // No pending wait should keep the executor busy until a far deadline.
  if (!s_->hooks && s_->deadline_watched) s_->timer.cancel();
}

void Context::EndHook::Fire() {
  fired_ = true;
  fn_(arg_);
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
