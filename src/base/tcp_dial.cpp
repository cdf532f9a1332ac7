#include "base/tcp_dial.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/host_port.hpp"

namespace burrow {

using tcp = asio::ip::tcp;

namespace {

// getaddrinfo blocks, so it runs on these threads; this many lookups can be
// in flight at once across the whole process.
constexpr std::size_t kResolverThreads = 16;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

Error LookupError(const std::string& host, int gai_error, int sys_error) {
  std::string text = "dial tcp: lookup " + host + ": ";
  text += gai_error == EAI_SYSTEM ? std::strerror(sys_error) : ::gai_strerror(gai_error);
  return Error::New(std::move(text));
}

// Resolves off the event loop; gives up at `deadline` even when the lookup
// itself hangs on.
asio::awaitable<Error> Lookup(const std::string& host, const std::string& port,
                              std::chrono::steady_clock::time_point deadline,
                              std::vector<tcp::endpoint>& out) {
  auto st = std::make_shared<LookupState>();
  st->executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(st->executor, deadline);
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

  asio::post(ResolverPool(), [st, host, port] { RunLookup(st, host, port); });
  co_await wake.async_wait(kTuple);

  std::lock_guard lock(st->mu);
  if (!st->done) co_return Error::FromCode(asio::error::timed_out, "dial tcp: lookup " + host + ": i/o timeout");
  if (st->gai_error != 0) co_return LookupError(host, st->gai_error, st->sys_error);
  if (st->endpoints.empty()) co_return Error::New("dial tcp: lookup " + host + ": no such host");
  out = std::move(st->endpoints);
  co_return Error{};
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<std::pair<tcp::socket, Error>> DialTcp(std::string_view addr,
                                                       std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);

  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) co_return std::pair{std::move(sock), Error::Wrap("dial tcp: ", err)};

  std::vector<tcp::endpoint> endpoints;
  // Literal addresses need no resolver.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  const std::optional<std::uint16_t> numPort = NumericPort(port);
  if (!ec && numPort) {
    endpoints.emplace_back(ip, *numPort);
  } else {
    // No temporaries around the co_await: g++ 12 frees them too early.
    const std::string lookupHost = host.empty() ? std::string("localhost") : host;
    Error lookupErr = co_await Lookup(lookupHost, port, deadline, endpoints);
    if (lookupErr) co_return std::pair{std::move(sock), std::move(lookupErr)};
  }

  Error last;
  asio::steady_timer timer(ex);
  for (const auto& ep : endpoints) {
    if (sock.is_open()) sock.close(ec);
    if (std::chrono::steady_clock::now() >= deadline) {
      last = Error::FromCode(asio::error::timed_out, "dial tcp " + EndpointText(ep) + ": i/o timeout");
      break;
    }
    timer.expires_at(deadline);
    auto r = co_await (sock.async_connect(ep, kTuple) || timer.async_wait(kTuple));
    if (r.index() == 1) {
      last = Error::FromCode(asio::error::timed_out, "dial tcp " + EndpointText(ep) + ": i/o timeout");
      break;
    }
    auto [cec] = std::get<0>(r);
    if (cec) {
      last = Error::FromCode(cec, "dial tcp " + EndpointText(ep) + ": connect: " + cec.message());
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    co_return std::pair{std::move(sock), Error{}};
  }
  if (sock.is_open()) sock.close(ec);
  co_return std::pair{std::move(sock), last};
}

}  // namespace burrow
