/*
 * Measures one figure over one path and returns its values, or an error text. Measure runs one
 * coroutine on an event loop of its own and blocks until that coroutine ends or the time limit
 * stops the loop. The coroutine opens its connections through openStream, straight or through
 * SOCKS5, and then moves checked pattern bytes or 64-byte echoes. The loop runs on a single
 * thread, so concurrent workers share counters and results without locks, as long as they do not
 * suspend in the middle of an update. Running out of time usually gives a figure marked as cut,
 * not an error; helpers return an empty string for success.
 */
#include "wan_figures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/pattern.hpp"
#include "tunnel/socks5_dial.hpp"
#include "tunnel/wire.hpp"

namespace wan_bench {

namespace {

using Clock = std::chrono::steady_clock;
using tunnel_bench::kChunkBytes;
using tunnel_bench::PatternAt;
// Operations return their error code as a value instead of throwing, so a socket closed by a timer
// shows up as an ordinary ec that each figure can judge.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Size of the echoed messages of the connection and round-trip figures.
constexpr std::size_t kMessageBytes = 64;
// Read buffer of each of the concurrent streams.
constexpr std::size_t kStreamBufferBytes = 64 * 1024;
// Round trips before the timed ones, so that the path is warm.
constexpr int kRttWarmup = 10;
// One connection that takes longer than this counts as failed; with 1 %
// loss a lost SYN alone costs a second.
constexpr auto kOperationTimeout = std::chrono::seconds(10);
// Beyond its own time a figure gets this long to wind down before it is
// abandoned as timed out (an open or a last operation still pending).
constexpr auto kWindDown = std::chrono::seconds(15);

constexpr double kMiB = 1024.0 * 1024.0;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The value below which a fraction `q` of the samples lie.
double percentile(std::vector<double> v, double q) {
  // The nearest rank is used, without interpolation: of 10 samples q = 0.5 gives rank 5 and so
  // v[4], q = 0.99 gives rank 10 and so v[9]. No samples give 0.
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
  // Serves as a signal, not as a clock: it does not expire by itself, and the last worker wakes
  // this frame by cancelling it.
  asio::steady_timer allDone(ex, Clock::time_point::max());
  int left = count;
  for (int i = 0; i < count; ++i) {
    // make stays in this frame, so what a worker's lambda captured remains valid while the worker
    // runs. A worker that throws counts as ended and its exception is dropped, so failures have to
    // be reported through captured variables.
    asio::co_spawn(ex, make(i), [&](std::exception_ptr) {
      if (--left == 0) allDone.cancel();
    });
  }
  // Cancelling a timer on which nobody waits yet wakes nobody, so the wait is left out when all
  // workers have ended already or count is 0.
  if (left > 0) co_await allDone.async_wait(kUse);
}

// At its time, marks the figure as cut and closes the sockets, so that
// every operation pending on them ends. Destruction disarms it; a handler
// that was already queued then finds no sockets.
class Cutoff {
 public:
  // The pointers must stay valid while this object lives: declare it after the sockets, and do not
  // let their vector grow.
  Cutoff(const asio::any_io_executor& ex, Clock::time_point at, std::vector<tcp::socket*> socks)
      : state_(std::make_shared<State>()), timer_(ex, at) {
    state_->socks = std::move(socks);
    // The handler holds its own reference to the state, because it may still run after the Cutoff
    // is gone.
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || state->socks.empty()) return;
      // Set before the sockets are closed, so a coroutine that wakes with the resulting error
      // already finds Fired() true and can tell it from a real failure.
      state->fired = true;
      for (tcp::socket* s : state->socks) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }
  ~Cutoff() {
    state_->socks.clear();
    timer_.cancel();
  }
  Cutoff(const Cutoff&) = delete;
  Cutoff& operator=(const Cutoff&) = delete;
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    std::vector<tcp::socket*> socks;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Connects s to the given target port and returns an empty string or the error. Both ways leave a
// stream on which the figures speak the target's protocol, so they need not know which one was
// used.
asio::awaitable<std::string> openStream(tcp::socket& s, const Path& path, std::uint16_t port) {
  if (path.socks) {
    tunnel_bench::Route route;
    route.socks = path.socks;
    co_return co_await tunnel_bench::OpenStream(s, route, port);
  }
  const tcp::endpoint target(path.serverHost, port);
  if (auto [ec] = co_await s.async_connect(target, kUse); ec) {
    co_return ioError("connect to target", ec);
  }
  boost::system::error_code ignored;
  // Without this the system may hold back small writes to join them, which would add to the times
  // of the 64-byte echoes. A failure to set it does not stop the figure.
  s.set_option(tcp::no_delay(true), ignored);
  co_return std::string();
}

// Asks the source for `total` bytes and reads and checks them, counting
// into `got` as they arrive.
asio::awaitable<std::string> pull(tcp::socket& s, std::uint64_t total,
                                  std::vector<std::uint8_t>& buf, std::uint64_t& got) {
  // The request is the total as 8 bytes, highest first: 1 GiB is 00 00 00 00 40 00 00 00.
  const auto head = tunnel_bench::EncodeCount(total);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), kUse); ec) {
    co_return ioError("request", ec);
  }
  while (got < total) {
    // The last read is limited to what is missing, so got ends exactly at total.
    const std::size_t want = std::min<std::uint64_t>(buf.size(), total - got);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), kUse);
    if (ec) co_return ioError("read after " + std::to_string(got) + " bytes", ec);
    // Compared before got moves on, so got counts checked bytes only, also when the stream is cut
    // in the middle.
    if (std::memcmp(buf.data(), PatternAt(got), n) != 0) {
      co_return "corrupt data near offset " + std::to_string(got);
    }
    got += n;
  }
  co_return std::string();
}

// The pointers hold until the vector grows or is destroyed, so all sockets must be in it first.
std::vector<tcp::socket*> pointersTo(std::vector<tcp::socket>& socks) {
  std::vector<tcp::socket*> out;
  for (auto& s : socks) out.push_back(&s);
  return out;
}

asio::awaitable<FigureResult> down(const Path& path, const TargetPorts& t, const Limits& z) {
  FigureResult r;
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::socket> socks;
  socks.emplace_back(ex);
  if (r.error = co_await openStream(socks[0], path, t.source); !r.error.empty()) co_return r;
  std::vector<std::uint8_t> buf(kChunkBytes);
  // The clock starts after the connection is open, so the handshake does not lower the rate.
  const auto t0 = Clock::now();
  Cutoff cutoff(ex, t0 + z.figureTime, pointersTo(socks));
  r.error = co_await pull(socks[0], z.bulkBytes, buf, r.bytes);
  const double secs = secondsSince(t0);
  // An error after the cutoff comes from closing the socket and is dropped. r.bytes was counted
  // along the way, so 600 MiB in 15 s still give 40 MiB/s, marked as cut.
  if (!r.error.empty() && cutoff.Fired()) {
    r.error.clear();
    r.cut = true;
  }
  if (r.error.empty()) r.values[Value::DownMiBs] = static_cast<double>(r.bytes) / kMiB / secs;
  co_return r;
}

// Writes pattern bytes to the sink while reading its counts: the rate is
// what the sink took, up to its last count, over the time to that count.
asio::awaitable<FigureResult> up(const Path& path, const TargetPorts& t, const Limits& z) {
  FigureResult r;
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::socket> socks;
  socks.emplace_back(ex);
  tcp::socket& s = socks[0];
  if (r.error = co_await openStream(s, path, t.sink); !r.error.empty()) co_return r;
  const auto t0 = Clock::now();
  auto ackedAt = t0;
  Cutoff cutoff(ex, t0 + z.figureTime, pointersTo(socks));
  // Keeps the first error. Once one worker has failed, or the cutoff has closed the socket, the
  // other's error is a mere consequence and is ignored.
  auto fail = [&](std::string err) {
    if (cutoff.Fired() || !r.error.empty()) return;
    r.error = std::move(err);
    boost::system::error_code ignored;
    s.close(ignored);  // ends the other side's pending operation
  };
  // Worker 0 writes and worker 1 reads the counts at the same time on one socket. The figure ends
  // when both have ended, so a failure on one side must also release the other.
  co_await joinAll(2, [&](int i) -> asio::awaitable<void> {
    if (i == 0) {
      for (std::uint64_t sent = 0; sent < z.bulkBytes;) {
        const std::size_t len = std::min<std::uint64_t>(kChunkBytes, z.bulkBytes - sent);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(PatternAt(sent), len), kUse);
        if (ec) {
          fail(ioError("write after " + std::to_string(sent) + " bytes", ec));
          co_return;
        }
        sent += n;
      }
      co_return;
    }
    while (r.bytes < z.bulkBytes) {
      std::array<std::uint8_t, 8> count;
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(count), kUse);
      if (ec) {
        fail(ioError("sink count", ec));
        co_return;
      }
      const std::uint64_t c = tunnel_bench::DecodeCount(count);
      // The flag bit shares the 8 bytes with the offset, so it is tested before the number is
      // taken as a count and masked out for the message.
      if ((c & kSinkCorrupt) != 0) {
        fail("sink found corrupt data near offset " + std::to_string(c & ~kSinkCorrupt));
        co_return;
      }
      // Replaces and does not add: each count is the total so far, and the loop ends when it
      // reaches bulkBytes.
      r.bytes = c;
      ackedAt = Clock::now();
    }
  });
  if (r.error.empty() && cutoff.Fired()) r.cut = true;
  // Without a count there is no time to divide by, so a cut figure with no bytes becomes an error.
  if (r.error.empty() && r.bytes == 0) r.error = "the sink took nothing in the figure's time";
  if (r.error.empty()) {
    // If the last count says 296 MiB at 14.8 s the rate is 20 MiB/s, whatever was written after it
    // and is still under way.
    r.values[Value::UpMiBs] = static_cast<double>(r.bytes) / kMiB /
                              std::chrono::duration<double>(ackedAt - t0).count();
  }
  co_return r;
}

asio::awaitable<FigureResult> streams(const Path& path, const TargetPorts& t, const Limits& z) {
  FigureResult r;
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::socket> socks;
  // All sockets are created before workers and the cutoff refer to them, since a growing vector
  // would move them.
  for (int i = 0; i < z.streams; ++i) socks.emplace_back(ex);
  // All streams are open before the clock starts.
  co_await joinAll(z.streams, [&](int i) -> asio::awaitable<void> {
    auto err = co_await openStream(socks[i], path, t.source);
    if (!err.empty() && r.error.empty()) r.error = err;
  });
  if (!r.error.empty()) co_return r;
  const auto t0 = Clock::now();
  Cutoff cutoff(ex, t0 + z.figureTime, pointersTo(socks));
  std::vector<std::uint64_t> got(socks.size(), 0);
  co_await joinAll(z.streams, [&](int i) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(kStreamBufferBytes);
    // Each stream counts into its own slot, so a cut or failed one still adds the bytes it
    // received to the sum.
    auto err = co_await pull(socks[i], z.streamBytes, buf, got[i]);
    if (!err.empty() && !cutoff.Fired() && r.error.empty()) r.error = err;
  });
  // Taken when the last stream has ended, so the rate is that of all streams together over the
  // slowest one's time.
  const double secs = secondsSince(t0);
  for (auto g : got) r.bytes += g;
  r.cut = cutoff.Fired();
  if (r.error.empty()) r.values[Value::StreamsMiBs] = static_cast<double>(r.bytes) / kMiB / secs;
  co_return r;
}

// Counts every failure but keeps the text of the first. With timedOut the error is only the effect
// of the deadline closing the socket, so the text says so.
void countFailure(FigureResult& r, const std::string& err, bool timedOut) {
  if (r.failures++ == 0) r.firstFailure = timedOut ? "timed out (" + err + ")" : err;
}

// Each connection: connect, SOCKS5 handshake, one 64-byte message out; the
// time to the first byte of its echo is the figure, then the rest of the
// echo is read and checked and the connection closed.
asio::awaitable<FigureResult> conns(const Path& path, const TargetPorts& t, const Limits& z) {
  FigureResult r;
  std::vector<double> ttfbMs;
  int next = 0;
  const auto t0 = Clock::now();
  const auto until = t0 + z.figureTime;
  co_await joinAll(z.connParallel, [&](int) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (next < z.conns && Clock::now() < until) {
      // The number is taken before the worker suspends, so no two workers get the same connection.
      // It also picks the pattern offset of the message.
      const std::uint64_t seq = static_cast<std::uint64_t>(next++);
      const auto start = Clock::now();
      tcp::socket s(ex);
      // Armed before the connection is opened, so the timeout covers the handshake and the echo as
      // one operation.
      tunnel_bench::SocketDeadline deadline(s, kOperationTimeout);
      std::array<std::uint8_t, kMessageBytes> out;
      std::memcpy(out.data(), PatternAt(seq), out.size());
      std::array<std::uint8_t, kMessageBytes> in;
      auto err = co_await openStream(s, path, t.echo);
      Clock::time_point first;
      if (err.empty()) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kUse);
        if (ec) err = ioError("echo write", ec);
      }
      if (err.empty()) {
        // Returns with whatever came first, so the time is taken at the first bytes. If 20 of the
        // 64 have arrived, the read below fetches the other 44.
        auto [ec, n] = co_await s.async_read_some(asio::buffer(in), kUse);
        first = Clock::now();
        if (ec) err = ioError("echo read", ec);
        if (err.empty() && n < in.size()) {
          auto [rec, rn] = co_await asio::async_read(s, asio::buffer(in.data() + n, in.size() - n),
                                                     kUse);
          if (rec) err = ioError("echo read", rec);
        }
        if (err.empty() && in != out) err = "echo came back changed";
      }
      boost::system::error_code ignored;
      s.close(ignored);
      if (!err.empty()) {
        countFailure(r, err, deadline.Fired());
        continue;
      }
      ttfbMs.push_back(msBetween(start, first));
    }
  });
  const double secs = secondsSince(t0);
  // Single failures leave the figure standing; it fails only when no connection succeeded at all.
  if (ttfbMs.empty()) {
    r.error = r.firstFailure.empty() ? "no connection in the figure's time" : r.firstFailure;
    co_return r;
  }
  // Cut means that some connections were not started in time. Failed ones were started and count
  // as failures, and the rate below leaves them out: 990 good ones in 11 s give 90 per second.
  r.cut = next < z.conns;
  r.values[Value::ConnRate] = static_cast<double>(ttfbMs.size()) / secs;
  r.values[Value::TtfbP50Ms] = percentile(ttfbMs, 0.50);
  r.values[Value::TtfbP99Ms] = percentile(ttfbMs, 0.99);
  co_return r;
}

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

// All rounds use one connection, one after another, so opening it is not part of the times. A
// failed round ends the figure with an error, even after good ones.
asio::awaitable<FigureResult> rtt(const Path& path, const TargetPorts& t, const Limits& z) {
  FigureResult r;
  tcp::socket s(co_await asio::this_coro::executor);
  if (r.error = co_await openStream(s, path, t.echo); !r.error.empty()) co_return r;
  for (int i = 0; i < kRttWarmup; ++i) {
    if (r.error = co_await echoOnce(s, i); !r.error.empty()) co_return r;
  }
  std::vector<double> ms;
  const auto until = Clock::now() + z.figureTime;
  // The time is looked at between rounds only; a round that hangs is ended by the limit in
  // Measure.
  for (int i = 0; i < z.rttRounds && Clock::now() < until; ++i) {
    const auto start = Clock::now();
    if (r.error = co_await echoOnce(s, i); !r.error.empty()) co_return r;
    ms.push_back(msBetween(start, Clock::now()));
  }
  r.cut = static_cast<int>(ms.size()) < z.rttRounds;
  r.values[Value::RttP50Ms] = percentile(ms, 0.50);
  r.values[Value::RttP99Ms] = percentile(ms, 0.99);
  co_return r;
}

// The parameters are references kept across suspensions. They stay valid because Measure does not
// return before the loop has stopped.
asio::awaitable<FigureResult> run(Figure f, const Path& path, const TargetPorts& t,
                                  const Limits& z) {
  switch (f) {
    case Figure::Down: co_return co_await down(path, t, z);
    case Figure::Up: co_return co_await up(path, t, z);
    case Figure::Streams: co_return co_await streams(path, t, z);
    case Figure::Conns: co_return co_await conns(path, t, z);
    case Figure::Rtt: co_return co_await rtt(path, t, z);
  }
  FigureResult unknown;
  unknown.error = "unknown figure";
  co_return unknown;
}

}  // namespace

// The order here is the order of measuring when --figures is not given.
const std::vector<Figure>& AllFigures() {
  static const std::vector<Figure> all = {Figure::Down, Figure::Up, Figure::Streams,
                                          Figure::Conns, Figure::Rtt};
  return all;
}

// These names are also what --figures accepts, so changing one changes the command line.
const char* FigureName(Figure f) {
  switch (f) {
    case Figure::Down: return "down";
    case Figure::Up: return "up";
    case Figure::Streams: return "streams";
    case Figure::Conns: return "conns";
    case Figure::Rtt: return "rtt";
  }
  return "?";
}

FigureResult Measure(Figure f, const Path& path, const TargetPorts& targets,
                     const Limits& limits) {
  asio::io_context io(1);
  std::optional<FigureResult> result;
  // A figure of 15 s is abandoned after 30 s, counted from here and so including the opening of
  // its connections.
  asio::steady_timer limit(io, limits.figureTime + kWindDown);
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) io.stop();
  });
  asio::co_spawn(io, run(f, path, targets, limits),
                 [&](std::exception_ptr e, FigureResult r) {
                   if (e) r.error = "exception in figure";
                   result = std::move(r);
                   // Needed because the limit timer is still pending and would keep io.run() going
                   // until it expires.
                   io.stop();
                 });
  io.run();
  // The loop stopped without a result, so the limit came first. The coroutine is still suspended
  // and is destroyed together with io.
  if (!result) {
    FigureResult timedOut;
    timedOut.error = kTimedOut;
    return timedOut;
  }
  return *result;
}

}  // namespace wan_bench
