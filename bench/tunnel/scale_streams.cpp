#include "scale_streams.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "pattern.hpp"
#include "socks5_dial.hpp"

namespace tunnel_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The round trip that proves a new stream reaches the echo target.
constexpr std::size_t kEchoBytes = 64;
// One stream's connect, SOCKS5 handshake and echo; generous, because a
// stream may wait behind a whole wave in the proxy's accept queue.
constexpr auto kOpenTimeout = std::chrono::seconds(30);
// Small on purpose: ten thousand readers hold one buffer each.
constexpr std::size_t kReadChunk = 4096;
// Host parts of the streams' source addresses within 127.0.0.0/24: 127.0.0.1
// stays for everything else.
constexpr asio::ip::address_v4::uint_type kSourceNet = 0x7f000000;
constexpr asio::ip::address_v4::uint_type kFirstSourceHost = 2;
constexpr asio::ip::address_v4::uint_type kLastSourceHost = 254;

std::string ioError(const char* step, const boost::system::error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

// Counts the results of one phase; everything runs on the phase's one thread.
class Tally {
 public:
  void Succeeded() { ++outcome_.succeeded; }
  void Failed(int stream, const std::string& why) {
    if (outcome_.failures++ == 0) {
      outcome_.firstFailedStream = stream;
      outcome_.firstFailure = "stream " + std::to_string(stream) + ": " + why;
    }
  }
  PhaseOutcome& Outcome() { return outcome_; }

 private:
  PhaseOutcome outcome_;
};

// A socket closed by its deadline fails with "Operation canceled" or "Bad file
// descriptor"; say what really happened.
std::string withDeadline(const SocketDeadline& deadline, std::string why, Clock::duration after) {
  if (!deadline.Fired()) return why;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(after).count();
  return "deadline of " + std::to_string(secs) + " s passed (" + why + ")";
}

// Opens the socket on its source address. The port is left to connect, which
// may then use it toward other destinations as well.
std::string bindSource(tcp::socket& sock, const StreamPlan& plan, int stream) {
  const auto host = static_cast<asio::ip::address_v4::uint_type>(kFirstSourceHost +
                                                                 stream / plan.perSource);
  if (host > kLastSourceHost) return "no loopback source address left for this many streams";
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return ioError("socket", ec);
  const int on = 1;
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
    return std::string("IP_BIND_ADDRESS_NO_PORT: ") + std::strerror(errno);
  }
  sock.bind(tcp::endpoint(asio::ip::address_v4(kSourceNet | host), 0), ec);
  if (ec) return ioError("bind source address", ec);
  return {};
}

asio::awaitable<std::string> openAndEcho(tcp::socket& sock, const StreamPlan& plan, int stream) {
  if (auto err = bindSource(sock, plan, stream); !err.empty()) co_return err;
  Route route;
  route.socks = plan.proxies[stream / plan.perProxy];
  const std::size_t echo = std::min<std::size_t>(stream / plan.perEchoPort,
                                                 plan.echoPorts.size() - 1);
  if (auto err = co_await OpenStream(sock, route, plan.echoPorts[echo]); !err.empty()) {
    co_return err;
  }
  const std::uint8_t* sent = PatternAt(static_cast<std::uint64_t>(stream));
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(sent, kEchoBytes), kUse); ec) {
    co_return ioError("echo write", ec);
  }
  std::array<std::uint8_t, kEchoBytes> back;
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(back), kUse); ec) {
    co_return ioError("echo read", ec);
  }
  if (std::memcmp(back.data(), sent, kEchoBytes) != 0) co_return "echo came back altered";
  co_return std::string();
}

// Takes the next stream until none is left, so that `inFlight` of these
// workers keep that many connects going.
asio::awaitable<void> openWorker(std::vector<tcp::socket>& socks, const StreamPlan& plan, int& next,
                                 Tally& tally) {
  while (next < static_cast<int>(socks.size())) {
    const int stream = next++;
    tcp::socket& sock = socks[stream];
    const auto left = plan.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      tally.Failed(stream, "not opened: the run's time limit is near");
      continue;
    }
    const auto timeout = std::min<Clock::duration>(kOpenTimeout, left);
    std::string err;
    {
      SocketDeadline deadline(sock, timeout);
      err = co_await openAndEcho(sock, plan, stream);
      err = withDeadline(deadline, std::move(err), timeout);
    }
    if (err.empty()) {
      tally.Succeeded();
    } else {
      boost::system::error_code ignored;
      sock.close(ignored);
      tally.Failed(stream, err);
    }
  }
}

// Both halves of one stream's relay; the first failure closes the socket, so
// that the other half ends at once instead of at the deadline.
struct RelayState {
  tcp::socket& sock;
  std::uint64_t start;  // pattern offset of the stream's first byte
  std::uint64_t bytes;
  std::string error;

  void Fail(std::string why) {
    if (error.empty()) error = std::move(why);
    boost::system::error_code ignored;
    sock.close(ignored);
  }
};

asio::awaitable<void> sendPattern(RelayState& st) {
  for (std::uint64_t sent = 0; sent < st.bytes;) {
    const std::size_t len = std::min<std::uint64_t>(kChunkBytes, st.bytes - sent);
    auto [ec, n] =
        co_await asio::async_write(st.sock, asio::buffer(PatternAt(st.start + sent), len), kUse);
    if (ec) {
      st.Fail(ioError("relay write", ec));
      co_return;
    }
    sent += n;
  }
}

asio::awaitable<void> receivePattern(RelayState& st) {
  std::array<std::uint8_t, kReadChunk> buf;
  for (std::uint64_t got = 0; got < st.bytes;) {
    const std::size_t want = std::min<std::uint64_t>(buf.size(), st.bytes - got);
    auto [ec, n] = co_await st.sock.async_read_some(asio::buffer(buf.data(), want), kUse);
    if (ec) {
      st.Fail(ioError("relay read", ec) + " after " + std::to_string(got) + " of " +
              std::to_string(st.bytes) + " bytes");
      co_return;
    }
    const std::uint8_t* expected = PatternAt(st.start + got);
    if (std::memcmp(buf.data(), expected, n) != 0) {
      const auto at = std::mismatch(buf.data(), buf.data() + n, expected).first - buf.data();
      st.Fail("byte " + std::to_string(got + at) + " of " + std::to_string(st.bytes) +
              " came back altered");
      co_return;
    }
    got += n;
  }
}

asio::awaitable<void> relayStream(tcp::socket& sock, int stream, std::uint64_t bytes,
                                  Clock::duration timeout, Tally& tally) {
  using namespace asio::experimental::awaitable_operators;
  // Offsets of their own, so that bytes delivered to the wrong stream show.
  RelayState st{sock, static_cast<std::uint64_t>(stream), bytes, {}};
  {
    SocketDeadline deadline(sock, timeout);
    co_await (sendPattern(st) && receivePattern(st));
    if (!st.error.empty()) st.error = withDeadline(deadline, std::move(st.error), timeout);
  }
  if (st.error.empty()) {
    tally.Succeeded();
  } else {
    tally.Failed(stream, st.error);
  }
}

}  // namespace

PhaseOutcome StreamPool::Open(const StreamPlan& plan) {
  CloseAll();
  const std::size_t total = plan.proxies.size() * static_cast<std::size_t>(plan.perProxy);
  socks_.reserve(total);
  for (std::size_t i = 0; i < total; ++i) socks_.emplace_back(io_);

  Tally tally;
  int next = 0;
  const auto start = Clock::now();
  io_.restart();
  const int workers = std::min<int>(plan.inFlight, static_cast<int>(total));
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(io_, openWorker(socks_, plan, next, tally), asio::detached);
  }
  io_.run();
  tally.Outcome().seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tally.Outcome();
}

PhaseOutcome StreamPool::Relay(std::uint64_t bytes, Clock::time_point deadline) {
  Tally tally;
  const auto start = Clock::now();
  const auto timeout = std::max<Clock::duration>(deadline - start, Clock::duration::zero());
  io_.restart();
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    if (!socks_[i].is_open()) continue;
    asio::co_spawn(io_, relayStream(socks_[i], static_cast<int>(i), bytes, timeout, tally),
                   asio::detached);
  }
  io_.run();
  tally.Outcome().seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return tally.Outcome();
}

void StreamPool::CloseAll() {
  boost::system::error_code ignored;
  for (auto& s : socks_) s.close(ignored);
  socks_.clear();
}

}  // namespace tunnel_bench
