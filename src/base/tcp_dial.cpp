#include "base/tcp_dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/coro.hpp"
#include "base/host_port.hpp"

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
  asio::steady_timer* wake = nullptr;
};

void RunLookup(const std::shared_ptr<LookupState>& st, const std::string& host,
               const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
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
    if (st->wake) st->wake->cancel();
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

void CancelTimer(void* timer) { static_cast<asio::steady_timer*>(timer)->cancel(); }
void CancelSocket(void* sock) {
  boost::system::error_code ignored;
  static_cast<tcp::socket*>(sock)->cancel(ignored);
}

// Resolves off the event loop; gives up when `ctx` ends even when the
// lookup itself hangs on. Fills `r` on failure.
asio::awaitable<bool> Lookup(const Context& ctx, const std::string& host, const std::string& port,
                             std::vector<tcp::endpoint>& out, TcpDialResult& r) {
  auto st = std::make_shared<LookupState>();
  st->executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(st->executor, asio::steady_timer::time_point::max());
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

  const Context::EndHook ended(ctx, CancelTimer, &wake);
  if (!ended.Fired()) {
    asio::post(ResolverPool(), [st, host, port] { RunLookup(st, host, port); });
    co_await wake.async_wait(kTuple);
  }

  r.failed = TcpDialResult::Failed::kLookup;
  std::lock_guard lock(st->mu);
  if (!st->done) {
    r.ended = true;
    r.ec = asio::error::timed_out;
    r.lookupText = "i/o timeout";
  } else if (st->gai_error != 0) {
    r.ec = LookupCode(st->gai_error, st->sys_error);
    r.lookupText = st->gai_error == EAI_SYSTEM ? std::strerror(st->sys_error) : ::gai_strerror(st->gai_error);
  } else if (st->endpoints.empty()) {
    r.ec = asio::error::host_not_found;
    r.lookupText = "no such host";
  } else {
    r.failed = TcpDialResult::Failed::kNothing;
    out = std::move(st->endpoints);
    co_return true;
  }
  co_return false;
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<TcpDialResult> ResolveAndConnect(Context ctx, std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  TcpDialResult r{.socket = tcp::socket(ex), .failed = {}, .ended = false, .ec = {}, .lookupText = {}, .endpoint = {}};

  std::vector<tcp::endpoint> endpoints;
  // Literal addresses need no resolver.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  const std::optional<std::uint16_t> numPort = NumericPort(port);
  if (!ec && numPort) {
    endpoints.emplace_back(ip, *numPort);
  } else if (!co_await Lookup(ctx, host, port, endpoints, r)) {
    co_return r;
  }

  for (const auto& ep : endpoints) {
    r.endpoint = ep;
    r.failed = TcpDialResult::Failed::kConnect;
    if (r.socket.is_open()) r.socket.close(ec);
    if (ctx.Done()) {
      r.ended = true;
      r.ec = asio::error::timed_out;
      break;
    }
    const Context::EndHook ended(ctx, CancelSocket, &r.socket);
    auto [cec] = co_await r.socket.async_connect(ep, kTuple);
    if (ended.Fired()) {
      r.ended = true;
      r.ec = asio::error::timed_out;
      break;
    }
    r.ec = cec;
    if (cec) continue;
    r.failed = TcpDialResult::Failed::kNothing;
    r.socket.set_option(tcp::no_delay(true), ec);
    co_return r;
  }
  if (r.socket.is_open()) r.socket.close(ec);
  co_return r;
}

asio::awaitable<std::pair<tcp::socket, Error>> DialTcp(std::string_view addr,
                                                       std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port))
    co_return std::pair{tcp::socket(ex), Error::Wrap("dial tcp: ", err)};
  if (host.empty()) host = "localhost";

  const Context ctx = Context::WithTimeout(ex, timeout);
  // Whole results, not structured bindings (docs/coroutines.md).
  TcpDialResult r = co_await ResolveAndConnect(ctx, host, port);
  ctx.Cancel();
  Error err;
  switch (r.failed) {
    case TcpDialResult::Failed::kNothing:
      break;
    case TcpDialResult::Failed::kLookup: {
      std::string text = "dial tcp: lookup " + host + ": " + r.lookupText;
      err = r.ended ? Error::FromCode(r.ec, std::move(text)) : Error::New(std::move(text));
      break;
    }
    case TcpDialResult::Failed::kConnect:
      err = Error::FromCode(r.ec, "dial tcp " + EndpointText(r.endpoint) +
                                      (r.ended ? ": i/o timeout" : ": connect: " + r.ec.message()));
      break;
  }
  co_return std::pair{std::move(r.socket), std::move(err)};
}

}  // namespace burrow
