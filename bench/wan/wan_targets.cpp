/*
 * Runs three TCP services on one background thread: a pattern source, a checking sink and an echo.
 * Start binds a listener for each, and each listener gets an accept loop that spawns one coroutine
 * per connection. All coroutines share the single thread and sessions share no data, so there are
 * no locks. The ports are filled in before the thread starts and are not written afterwards.
 */
#include "wan_targets.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/pattern.hpp"
#include "tunnel/wire.hpp"

namespace wan_bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using tunnel_bench::DecodeCount;
using tunnel_bench::EncodeCount;
using tunnel_bench::kChunkBytes;
using tunnel_bench::PatternAt;

namespace {

// Errors arrive as the first element of the result instead of being thrown, so a session ends with
// a plain co_return.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Reads until the peer closes: the client always closes first, because a
// tunnel may not carry a half-close.
asio::awaitable<void> drain(tcp::socket& s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
  }
}

asio::awaitable<void> sourceSession(tcp::socket s) {
  std::array<std::uint8_t, 8> head;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kUse);
  if (ec) co_return;
  const std::uint64_t total = DecodeCount(head);
  // A count of zero skips the loop and goes straight to waiting for the close; the last chunk is
  // cut to what remains.
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t len = std::min<std::uint64_t>(kChunkBytes, total - sent);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(PatternAt(sent), len), kUse);
    if (wec) co_return;
    sent += wn;
  }
  co_await drain(s);
}

asio::awaitable<void> sinkSession(tcp::socket s) {
  std::vector<std::uint8_t> buf(kChunkBytes);
  std::uint64_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
    // A read is at most one chunk, which PatternAt covers from any offset.
    if (std::memcmp(buf.data(), PatternAt(got), n) != 0) {
      // The count stops before the read that broke the pattern, so matching bytes at the start of
      // that read are left out.
      const auto bad = EncodeCount(got | kSinkCorrupt);
      co_await asio::async_write(s, asio::buffer(bad), kUse);
      co_return;
    }
    got += n;
    // At every multiple of the report size, so that a total that is one
    // gets its last count.
    if (got / kSinkReportBytes != (got - n) / kSinkReportBytes) {
      // Sends the actual total, not the multiple: going from 262000 to 263000 crosses 262144 and
      // reports 263000. A read that crosses several multiples sends one report. Reading waits for
      // this write, so a client has to take the counts to keep its upload moving.
      const auto count = EncodeCount(got);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(count), kUse);
      if (wec) co_return;
    }
  }
}

asio::awaitable<void> echoSession(tcp::socket s) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
    // The whole piece is written before the next read reuses the buffer, which also keeps the
    // bytes in order.
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    if (wec) co_return;
  }
}

using Session = asio::awaitable<void> (*)(tcp::socket);

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Session session) {
  for (;;) {
    // The whole result, not a structured binding: it owns the socket.
    auto accepted = co_await acceptor.async_accept(kUse);
    auto& ec = std::get<0>(accepted);
    // A cancelled accept ends the loop; after another error it goes on to the next connection.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    tcp::socket sock = std::move(std::get<1>(accepted));
    // Without this, small echo replies and sink counts could be held back to be merged with later
    // data. A failure to set it is ignored.
    sock.set_option(tcp::no_delay(true), ec);
    // The session's coroutine owns the socket, so the connection closes when the session returns.
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
  }
}

class NetworkTargets final : public Targets {
 public:
  std::string Listen(const asio::ip::address& address) {
    const std::array<Session, 3> sessions = {sourceSession, sinkSession, echoSession};
    // Same order as the sessions, as one index picks both.
    const std::array<std::uint16_t*, 3> ports = {&ports_.source, &ports_.sink, &ports_.echo};
    // The accept loops hold references into the vector.
    acceptors_.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      boost::system::error_code ec;
      auto& acc = acceptors_.emplace_back(io_);
      // Port 0 lets the system choose a free port, which can be read back once bind has succeeded.
      const tcp::endpoint ep(address, 0);
      acc.open(ep.protocol(), ec);
      if (!ec) acc.bind(ep, ec);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return "target listen on " + address.to_string() + ": " + ec.message();
      *ports[i] = acc.local_endpoint().port();
      asio::co_spawn(io_, acceptLoop(acc, sessions[i]), asio::detached);
    }
    // Started last, when the accept loops are already queued: run() would return at once with no
    // work. After an early error return there is no thread to join.
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  ~NetworkTargets() override {
    // Pending accepts would keep run() going, so it must be stopped before the join.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const TargetPorts& Ports() const override { return ports_; }

 private:
  // Declared before the acceptors so that it is destroyed after them, since they depend on it.
  asio::io_context io_{1};
  std::vector<tcp::acceptor> acceptors_;
  TargetPorts ports_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Targets> Targets::Start(const asio::ip::address& address, std::string& err) {
  auto targets = std::make_unique<NetworkTargets>();
  err = targets->Listen(address);
  // Dropping the object here also closes the listeners that had already been opened.
  if (!err.empty()) return nullptr;
  return targets;
}

}  // namespace wan_bench
