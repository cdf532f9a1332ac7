#include "figures.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "pattern.hpp"
#include "wire.hpp"

namespace tunnel_bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Size of the echoed messages of the set-up and round-trip figures.
constexpr std::size_t kMessageBytes = 64;
// Read buffer of each of the concurrent streams.
constexpr std::size_t kStreamBufferBytes = 64 * 1024;
// Round trips before the timed ones, so that the path is warm.
constexpr int kRttWarmup = 100;
// One connection or HTTP request of a many-operation figure that takes longer
// than this counts as failed instead of stalling the figure.
constexpr auto kOperationTimeout = std::chrono::seconds(10);
// Bound on an HTTP response head.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
// The event loops (each on a thread of its own) that the figures of many
// streams, connections or requests spread over: with one, the benchmark's own
// client was the limit of those figures, about 1.9 GiB/s and 15000
// connections/s with no proxy at all.
constexpr std::size_t kLoops = 4;

constexpr double kMiB = 1024.0 * 1024.0;

FigureResult failedWith(std::string error) {
  FigureResult r;
  r.error = std::move(error);
  return r;
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The value below which a fraction `q` of the samples lie.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

std::string ioError(const std::string& what, const boost::system::error_code& ec) {
  return what + ": " + ec.message();
}

// Runs make(0) ... make(count-1) concurrently and returns when all ended.
// The workers outlive nothing they reference: this frame waits for them.
template <class MakeWorker>
asio::awaitable<void> joinAll(int count, MakeWorker make) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer allDone(ex, Clock::time_point::max());
  int left = count;
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(ex, make(i), [&](std::exception_ptr) {
      if (--left == 0) allDone.cancel();
    });
  }
  if (left > 0) co_await allDone.async_wait(kUse);
}

// Asks the source for `total` bytes and reads and checks them.
asio::awaitable<std::string> pull(tcp::socket& s, std::uint64_t total,
                                  std::vector<std::uint8_t>& buf) {
  const auto head = EncodeCount(total);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), kUse); ec) {
    co_return ioError("request", ec);
  }
  for (std::uint64_t got = 0; got < total;) {
    const std::size_t want = std::min<std::uint64_t>(buf.size(), total - got);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), kUse);
    if (ec) co_return ioError("read after " + std::to_string(got) + " bytes", ec);
    if (std::memcmp(buf.data(), PatternAt(got), n) != 0) {
      co_return "corrupt data near offset " + std::to_string(got);
    }
    got += n;
  }
  co_return std::string();
}

// Sends `total` pattern bytes to the sink and waits for its count.
asio::awaitable<std::string> push(tcp::socket& s, std::uint64_t total) {
  const auto head = EncodeCount(total);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), kUse); ec) {
    co_return ioError("request", ec);
  }
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t len = std::min<std::uint64_t>(kChunkBytes, total - sent);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(PatternAt(sent), len), kUse);
    if (ec) co_return ioError("write after " + std::to_string(sent) + " bytes", ec);
    sent += n;
  }
  std::array<std::uint8_t, 8> ack;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(ack), kUse); ec) {
    co_return ioError("sink count", ec);
  }
  if (const auto intact = DecodeCount(ack); intact != total) {
    co_return "sink found corrupt data near offset " + std::to_string(intact);
  }
  co_return std::string();
}

// One 64-byte message out and back, checked.
asio::awaitable<std::string> echoOnce(tcp::socket& s, std::uint64_t seq) {
  std::array<std::uint8_t, kMessageBytes> out;
  std::memcpy(out.data(), PatternAt(seq), out.size());
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kUse); ec) {
    co_return ioError("echo write", ec);
  }
  std::array<std::uint8_t, kMessageBytes> in;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), kUse); ec) {
    co_return ioError("echo read", ec);
  }
  if (in != out) co_return "echo came back changed";
  co_return std::string();
}

asio::awaitable<FigureResult> bulk(const Route& route, const TargetPorts& t, const Sizes& z,
                                   bool download) {
  FigureResult r;
  tcp::socket s(co_await asio::this_coro::executor);
  if (r.error = co_await OpenStream(s, route, download ? t.source : t.sink); !r.error.empty()) {
    co_return r;
  }
  std::vector<std::uint8_t> buf(kChunkBytes);
  const auto t0 = Clock::now();
  // Not a conditional expression (docs/coroutines.md).
  if (download) {
    r.error = co_await pull(s, z.bulkBytes, buf);
  } else {
    r.error = co_await push(s, z.bulkBytes);
  }
  const double secs = secondsSince(t0);
  if (r.error.empty()) {
    r.values[download ? Value::DownMiBs : Value::UpMiBs] =
        static_cast<double>(z.bulkBytes) / kMiB / secs;
  }
  co_return r;
}

// One loop's share of the concurrent streams: opens them all (the first
// phase), then pulls on each (the second); `error` is the first failure.
asio::awaitable<void> openStreams(std::vector<tcp::socket>& socks, const Route& route,
                                  const TargetPorts& t, std::string& error) {
  co_await joinAll(static_cast<int>(socks.size()), [&](int i) -> asio::awaitable<void> {
    auto err = co_await OpenStream(socks[i], route, t.source);
    if (!err.empty() && error.empty()) error = err;
  });
}

asio::awaitable<void> pullStreams(std::vector<tcp::socket>& socks, std::uint64_t bytes,
                                  std::string& error) {
  co_await joinAll(static_cast<int>(socks.size()), [&](int i) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kStreamBufferBytes);
    auto err = co_await pull(socks[i], bytes, buf);
    if (!err.empty() && error.empty()) error = err;
  });
}

// Runs make(loop) on each of `loops` event loops, every loop on a thread of
// its own, until all have ended or `until`; whether all ended in time.
template <class Make>
bool runOnLoops(std::vector<asio::io_context>& loops, Clock::time_point until, Make make) {
  std::vector<char> ended(loops.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    loops[i].restart();
    asio::co_spawn(loops[i], make(i), [&ended, i](std::exception_ptr) { ended[i] = 1; });
    threads.emplace_back([&loops, i, until] { loops[i].run_until(until); });
  }
  for (auto& th : threads) th.join();
  return std::ranges::all_of(ended, [](char e) { return e != 0; });
}

// The share of `total` that loop `i` of `n` takes.
int shareOf(int total, std::size_t i, std::size_t n) {
  const int base = total / static_cast<int>(n);
  return base + (static_cast<int>(i) < total % static_cast<int>(n) ? 1 : 0);
}

FigureResult streams(const Route& route, const TargetPorts& t, const Sizes& z,
                     Clock::time_point until) {
  FigureResult r;
  std::vector<asio::io_context> loops(kLoops);
  // Closed before their loops go.
  std::vector<std::vector<tcp::socket>> socks(kLoops);
  std::vector<std::string> errors(kLoops);
  for (std::size_t i = 0; i < socks.size(); ++i) {
    for (int k = 0; k < shareOf(z.streams, i, socks.size()); ++k) socks[i].emplace_back(loops[i]);
  }
  auto firstError = [&] {
    for (const auto& e : errors)
      if (!e.empty()) return e;
    return std::string();
  };
  // All streams are open before the clock starts.
  if (!runOnLoops(loops, until, [&](std::size_t i) {
        return openStreams(socks[i], route, t, errors[i]);
      })) {
    socks.clear();
    return failedWith(kTimedOut);
  }
  if (r.error = firstError(); !r.error.empty()) {
    socks.clear();
    return r;
  }
  const auto t0 = Clock::now();
  const bool done = runOnLoops(
      loops, until, [&](std::size_t i) { return pullStreams(socks[i], z.streamBytes, errors[i]); });
  const double secs = secondsSince(t0);
  socks.clear();
  if (!done) return failedWith(kTimedOut);
  r.error = firstError();
  if (r.error.empty()) {
    r.values[Value::StreamsMiBs] =
        static_cast<double>(z.streamBytes) * z.streams / kMiB / secs;
  }
  return r;
}

void countFailure(FigureResult& r, const std::string& err, bool timedOut) {
  if (r.failures++ == 0) r.firstFailure = timedOut ? "timed out (" + err + ")" : err;
}

// One loop's share of a many-operation figure: `parallel` workers take the
// operations' numbers from `next`, which the loops share, until `total`.
struct Share {
  int parallel = 0;
  std::atomic<int>* next = nullptr;
  int total = 0;
};

// What one loop's share gave: its failures and its operations' latencies.
struct ShareResult {
  FigureResult failures;
  std::vector<double> latencyMs;
};

// The shares of all loops as one: the failures added up, the latencies in
// one list.
ShareResult merged(std::vector<ShareResult>& parts) {
  ShareResult all;
  for (auto& p : parts) {
    if (all.failures.failures == 0) all.failures.firstFailure = p.failures.firstFailure;
    all.failures.failures += p.failures.failures;
    all.latencyMs.insert(all.latencyMs.end(), p.latencyMs.begin(), p.latencyMs.end());
  }
  return all;
}

// Runs `one(share, result)` on every loop, with the workers and operations
// split between them; the elapsed seconds, or nothing when time ran out.
template <class One>
std::optional<double> runShares(int parallel, int total, Clock::time_point until,
                                std::vector<ShareResult>& parts, One one) {
  std::vector<asio::io_context> loops(kLoops);
  std::atomic<int> next{0};
  parts.assign(loops.size(), {});
  const auto t0 = Clock::now();
  const bool done = runOnLoops(loops, until, [&](std::size_t i) {
    return one(Share{shareOf(parallel, i, loops.size()), &next, total}, parts[i]);
  });
  const double secs = secondsSince(t0);
  if (!done) return std::nullopt;
  return secs;
}

asio::awaitable<void> connsShare(const Route& route, const TargetPorts& t, Share share,
                                 ShareResult& out) {
  FigureResult& r = out.failures;
  std::vector<double>& latencyMs = out.latencyMs;
  co_await joinAll(share.parallel, [&](int) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int n = (*share.next)++; n < share.total; n = (*share.next)++) {
      const std::uint64_t seq = static_cast<std::uint64_t>(n);
      const auto start = Clock::now();
      tcp::socket s(ex);
      SocketDeadline deadline(s, kOperationTimeout);
      auto err = co_await OpenStream(s, route, t.echo);
      if (err.empty()) err = co_await echoOnce(s, seq);
      boost::system::error_code ignored;
      s.close(ignored);
      if (!err.empty()) {
        countFailure(r, err, deadline.Fired());
        continue;
      }
      latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
}

FigureResult conns(const Route& route, const TargetPorts& t, const Sizes& z,
                   Clock::time_point until) {
  std::vector<ShareResult> parts;
  const auto secs = runShares(z.connParallel, z.conns, until, parts,
                              [&](Share share, ShareResult& out) {
                                return connsShare(route, t, share, out);
                              });
  if (!secs) return failedWith(kTimedOut);
  ShareResult all = merged(parts);
  FigureResult r = std::move(all.failures);
  if (all.latencyMs.empty()) {
    r.error = r.firstFailure;
    return r;
  }
  r.values[Value::ConnRate] = static_cast<double>(all.latencyMs.size()) / *secs;
  r.values[Value::ConnP50Ms] = percentile(all.latencyMs, 0.50);
  r.values[Value::ConnP99Ms] = percentile(all.latencyMs, 0.99);
  return r;
}

asio::awaitable<FigureResult> rtt(const Route& route, const TargetPorts& t, const Sizes& z) {
  FigureResult r;
  tcp::socket s(co_await asio::this_coro::executor);
  if (r.error = co_await OpenStream(s, route, t.echo); !r.error.empty()) co_return r;
  for (int i = 0; i < kRttWarmup; ++i) {
    if (r.error = co_await echoOnce(s, i); !r.error.empty()) co_return r;
  }
  std::vector<double> latencyUs;
  latencyUs.reserve(z.rttRounds);
  for (int i = 0; i < z.rttRounds; ++i) {
    const auto start = Clock::now();
    if (r.error = co_await echoOnce(s, i); !r.error.empty()) co_return r;
    latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  r.values[Value::RttP50Us] = percentile(latencyUs, 0.50);
  r.values[Value::RttP99Us] = percentile(latencyUs, 0.99);
  co_return r;
}

// Content-Length of a response head, if it has one.
std::optional<std::size_t> contentLength(const std::string& head) {
  const std::string l = burrow::ascii::ToLower(head);
  const auto at = l.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(l.c_str() + at + 17, nullptr, 10));
}

// One request on a connection of its own, as a browser's proxied request
// would be: burrow's HTTP proxy closes the connection after each response.
asio::awaitable<std::string> httpOnce(tcp::socket& s, const Route& route,
                                      std::uint16_t port) {
  const tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  const std::string hostPort = "127.0.0.1:" + std::to_string(port);
  if (auto [ec] = co_await s.async_connect(route.http ? *route.http : target, kUse); ec) {
    co_return ioError("connect", ec);
  }
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  // Through a proxy the request names the absolute URL, as curl sends it.
  const std::string request =
      "GET " + (route.http ? "http://" + hostPort : std::string()) +
      "/bench HTTP/1.1\r\nHost: " + hostPort +
      "\r\nUser-Agent: tunnel_bench\r\nAccept: */*\r\n" +
      (route.http ? "Proxy-Connection: Keep-Alive\r\n" : "") + "\r\n";
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kUse); ec) {
    co_return ioError("request", ec);
  }
  std::string in;
  auto [ec, headLen] = co_await asio::async_read_until(
      s, asio::dynamic_buffer(in, kMaxResponseHead), "\r\n\r\n", kUse);
  if (ec) co_return ioError("response head", ec);
  const std::string head = in.substr(0, headLen);
  if (head.rfind("HTTP/1.", 0) != 0 || head.compare(8, 5, " 200 ") != 0) {
    co_return "response: " + head.substr(0, head.find('\r'));
  }
  std::size_t body = in.size() - headLen;
  if (const auto want = contentLength(head)) {
    if (body < *want) {
      in.resize(headLen + *want);
      auto [rec, rn] = co_await asio::async_read(
          s, asio::buffer(in.data() + headLen + body, *want - body), kUse);
      if (rec) co_return ioError("response body", rec);
      body += rn;
    }
  } else {
    // No length: the proxy ends the body by closing.
    std::array<char, 4096> buf;
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kUse);
      body += rn;
      if (rec == asio::error::eof) break;
      if (rec) co_return ioError("response body", rec);
    }
  }
  if (body != kHttpBodyBytes) co_return "response body of " + std::to_string(body) + " bytes";
  co_return std::string();
}

asio::awaitable<void> httpShare(const Route& route, const TargetPorts& t, Share share,
                                ShareResult& out) {
  FigureResult& r = out.failures;
  co_await joinAll(share.parallel, [&](int) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while ((*share.next)++ < share.total) {
      const auto start = Clock::now();
      tcp::socket s(ex);
      SocketDeadline deadline(s, kOperationTimeout);
      auto err = co_await httpOnce(s, route, t.http);
      boost::system::error_code ignored;
      s.close(ignored);
      if (!err.empty()) {
        countFailure(r, err, deadline.Fired());
        continue;
      }
      out.latencyMs.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
}

FigureResult http(const Route& route, const TargetPorts& t, const Sizes& z,
                  Clock::time_point until) {
  std::vector<ShareResult> parts;
  const auto secs = runShares(z.httpParallel, z.httpRequests, until, parts,
                              [&](Share share, ShareResult& out) {
                                return httpShare(route, t, share, out);
                              });
  if (!secs) return failedWith(kTimedOut);
  ShareResult all = merged(parts);
  FigureResult r = std::move(all.failures);
  if (all.latencyMs.empty()) {
    r.error = r.firstFailure;
    return r;
  }
  r.values[Value::HttpRate] = static_cast<double>(all.latencyMs.size()) / *secs;
  return r;
}

// The figures of one operation at a time, on one loop.
asio::awaitable<FigureResult> runOne(Figure f, const Route& route, const TargetPorts& t,
                                     const Sizes& z) {
  switch (f) {
    case Figure::Down: co_return co_await bulk(route, t, z, true);
    case Figure::Up: co_return co_await bulk(route, t, z, false);
    case Figure::Rtt: co_return co_await rtt(route, t, z);
    default: break;
  }
  co_return failedWith("not a figure of one operation");
}

}  // namespace

const std::vector<Figure>& AllFigures() {
  static const std::vector<Figure> all = {Figure::Down, Figure::Up,  Figure::Streams,
                                          Figure::Conns, Figure::Rtt, Figure::Http};
  return all;
}

const char* FigureName(Figure f) {
  switch (f) {
    case Figure::Down: return "down";
    case Figure::Up: return "up";
    case Figure::Streams: return "streams";
    case Figure::Conns: return "conns";
    case Figure::Rtt: return "rtt";
    case Figure::Http: return "http";
  }
  return "?";
}

bool Applies(Figure f, const Route& route) {
  return f != Figure::Http || route.http || !route.socks;
}

FigureResult Measure(Figure f, const Route& route, const TargetPorts& targets,
                     const Sizes& sizes, std::chrono::steady_clock::duration timeout) {
  const auto until = Clock::now() + timeout;
  switch (f) {
    case Figure::Streams: return streams(route, targets, sizes, until);
    case Figure::Conns: return conns(route, targets, sizes, until);
    case Figure::Http: return http(route, targets, sizes, until);
    default: break;
  }
  asio::io_context io(1);
  std::optional<FigureResult> result;
  asio::steady_timer limit(io, timeout);
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, runOne(f, route, targets, sizes),
                 [&](std::exception_ptr e, FigureResult r) {
                   if (e) r.error = "exception in figure";
                   result = std::move(r);
                   io.stop();
                 });
  io.run();
  if (!result) return failedWith(kTimedOut);
  return *result;
}

}  // namespace tunnel_bench
