#include "base/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/event.hpp"

namespace burrow {

using tcp = asio::ip::tcp;

namespace {

// getaddrinfo blocks, so it runs on these threads; this many lookups can be
// in flight at once across the whole process. Asio's resolver would run it
// on a thread of its own too, but a cancelled lookup there still holds its
// caller until getaddrinfo returns; here the caller leaves at once.
constexpr std::size_t kResolverThreads = 16;

asio::thread_pool& ResolverPool() {
  // Never destroyed: a lookup still hanging at exit must not hold it up.
  static auto* pool = new asio::thread_pool(kResolverThreads);
  return *pool;
}

// Shared between the waiting coroutine and the lookup thread, which may
// finish long after the waiter gave up.
struct LookupState {
  std::mutex mu;
  bool waiting = true;  // under mu; cleared when the waiter leaves
  bool done = false;    // under mu
  int gai_error = 0;
  int sys_error = 0;
  std::vector<tcp::endpoint> endpoints;
  asio::any_io_executor executor;
  // Touched on the waiter's executor only.
  Event* wake = nullptr;
};

void RunLookup(const std::shared_ptr<LookupState>& st, const std::string& host,
               const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // No host at all, not an empty name: every interface when passive.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  const int sys = errno;
  std::vector<tcp::endpoint> eps;
  if (rc == 0) {
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
      eps.push_back(ep);
    }
    ::freeaddrinfo(res);
  }
  std::lock_guard lock(st->mu);
  if (!st->waiting) return;
  st->done = true;
  st->gai_error = rc;
  st->sys_error = sys;
  st->endpoints = std::move(eps);
  // The waiter is still in its frame, so its executor is alive.
  asio::post(st->executor, [st] {
    if (st->wake) st->wake->Set();
  });
}

// A getaddrinfo failure as Asio's resolver reports it.
boost::system::error_code LookupCode(int gai_error, int sys_error) {
  switch (gai_error) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    default: return {sys_error, asio::error::get_system_category()};
  }
}

void SetEvent(void* event) { static_cast<Event*>(event)->Set(); }

}  // namespace

asio::awaitable<Resolved> ResolveTcp(Context ctx, std::string host, std::string port, bool passive) {
  auto st = std::make_shared<LookupState>();
  st->executor = co_await asio::this_coro::executor;
  Event wake(st->executor);
  st->wake = &wake;
  // Runs also when the frame is destroyed with its io_context, so the
  // lookup thread never posts to a dead executor.
  struct Leave {
    LookupState* st;
    ~Leave() {
      std::lock_guard lock(st->mu);
      st->waiting = false;
      st->wake = nullptr;
    }
  } leave{st.get()};

  const Context::EndHook ended(ctx, SetEvent, &wake);
  if (!ended.Fired()) {
    asio::post(ResolverPool(), [st, host, port, passive] { RunLookup(st, host, port, passive); });
    co_await wake.Wait();
  }

  Resolved r;
  std::lock_guard lock(st->mu);
  if (!st->done) {
    r.ended = true;
    r.ec = asio::error::timed_out;
    r.text = "i/o timeout";
  } else if (st->gai_error != 0) {
    r.ec = LookupCode(st->gai_error, st->sys_error);
    r.text = st->gai_error == EAI_SYSTEM ? std::strerror(st->sys_error) : ::gai_strerror(st->gai_error);
  } else if (st->endpoints.empty()) {
    r.ec = asio::error::host_not_found;
    r.text = "no such host";
  } else {
    r.endpoints = std::move(st->endpoints);
  }
  co_return r;
}

}  // namespace burrow
