/*
 * Runs four loopback services inside the benchmark process: one sends a requested amount of
 * pattern data, one receives and checks it, one echoes, and one answers HTTP requests. Start sets
 * up a listener for each on a port chosen by the system, spawns their accept loops and only then
 * starts the threads that run them. Each accepted socket moves into a detached session coroutine
 * that owns it, so an I/O error ends that session and closes its socket without being reported.
 * Destruction stops the event loop and joins the threads.
 */
#include "targets.hpp"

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
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "pattern.hpp"
#include "wire.hpp"

namespace tunnel_bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Bound on one request head of the HTTP target.
constexpr std::size_t kMaxHttpHead = 16 * 1024;

// Reads until the peer closes; the bulk targets let the client close first.
asio::awaitable<void> drain(tcp::socket& s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
  }
}

// The client sends an 8-byte count and gets that many pattern bytes back, starting at offset 0. A
// count of zero sends nothing and goes straight to the drain.
asio::awaitable<void> sourceSession(tcp::socket s) {
  std::array<std::uint8_t, 8> head;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kUse);
  if (ec) co_return;
  const std::uint64_t total = DecodeCount(head);
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t len = std::min<std::uint64_t>(kChunkBytes, total - sent);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(PatternAt(sent), len), kUse);
    if (wec) co_return;
    sent += wn;
  }
  // The side that closes first is the one left with the connection in TIME_WAIT, so waiting here
  // keeps that on the client's end.
  co_await drain(s);
}

asio::awaitable<void> sinkSession(tcp::socket s) {
  std::array<std::uint8_t, 8> head;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kUse);
  if (ec) co_return;
  const std::uint64_t total = DecodeCount(head);
  std::vector<std::uint8_t> buf(kChunkBytes);
  std::uint64_t got = 0;
  bool intact = true;
  while (got < total) {
    // Never asks for more than the announced total, so got cannot pass it and the loop ends
    // exactly there.
    const std::size_t want = std::min<std::uint64_t>(buf.size(), total - got);
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf.data(), want), kUse);
    if (rec) co_return;
    // A read may return fewer bytes than asked, so only rn are compared. On a mismatch got is not
    // advanced: if 4096 bytes matched and a following read of 1000 differs, the answer is 4096.
    if (std::memcmp(buf.data(), PatternAt(got), rn) != 0) {
      intact = false;
      break;
    }
    got += rn;
  }
  // On a mismatch the count tells how far the stream was intact, to the chunk.
  const auto ack = EncodeCount(intact ? total : got);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ack), kUse);
  if (wec) co_return;
  // After a mismatch the client may still be sending; reading on lets its writes finish instead of
  // stalling on a full socket buffer.
  co_await drain(s);
}

asio::awaitable<void> echoSession(tcp::socket s) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUse);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    if (wec) co_return;
  }
}

// The leading line break ties the match to the start of a header line, so "Proxy-Connection:
// close" does not count.
bool wantsClose(std::string_view head) {
  return burrow::ascii::ToLower(head).find("\r\nconnection: close") != std::string::npos;
}

asio::awaitable<void> httpSession(tcp::socket s) {
  // Built once, on first use, and only read afterwards, so sessions on different threads can send
  // from it at the same time.
  static const std::string response = [] {
    std::string r =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
        std::to_string(kHttpBodyBytes) + "\r\n\r\n";
    r.append(kHttpBodyBytes, 'b');
    return r;
  }();
  std::string in;
  for (;;) {
    // A head that does not end within the limit comes back as an error and ends the session.
    auto [ec, n] = co_await asio::async_read_until(
        s, asio::dynamic_buffer(in, kMaxHttpHead), "\r\n\r\n", kUse);
    if (ec) co_return;
    // The read may have taken in bytes beyond the blank line, the start of a next request. Only
    // the first n belong to this head, so only they are searched and erased.
    const bool close = wantsClose(std::string_view(in).substr(0, n));
    in.erase(0, n);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(response), kUse);
    if (wec || close) co_return;
  }
}

using Session = asio::awaitable<void> (*)(tcp::socket);

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Session session) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kUse);
    // An aborted accept means the acceptor is being closed, which ends the loop; other errors
    // concern one attempt, and the loop goes on accepting.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), session(std::move(sock)), asio::detached);
  }
}

// Every session is a coroutine of its own socket and shares nothing
// writable, so one loop may run on several threads.
class LoopbackTargets final : public Targets {
 public:
  explicit LoopbackTargets(int threads) : io_(threads), threadCount_(threads) {}

  std::string Listen() {
    const std::array<Session, 4> sessions = {sourceSession, sinkSession, echoSession,
                                             httpSession};
    std::array<std::uint16_t*, 4> ports = {&ports_.source, &ports_.sink, &ports_.echo,
                                           &ports_.http};
    // The accept loops hold references into the vector.
    acceptors_.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      boost::system::error_code ec;
      auto& acc = acceptors_.emplace_back(io_);
      const tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
      acc.open(ep.protocol(), ec);
      if (!ec) acc.bind(ep, ec);
      if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return "target listen: " + ec.message();
      *ports[i] = acc.local_endpoint().port();
      asio::co_spawn(io_, acceptLoop(acc, sessions[i]), asio::detached);
    }
    // Started last, so that the ports and acceptors are complete before any coroutine runs. An
    // early return above leaves no thread to join.
    for (int i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { io_.run(); });
    return {};
  }

  // Joining must come before the members are destroyed, because the threads run sessions and
  // accept loops that use them. Stopping does not wait for sessions to finish their transfers.
  ~LoopbackTargets() override {
    io_.stop();
    for (auto& th : threads_) th.join();
  }

  const TargetPorts& Ports() const override { return ports_; }

 private:
  // Declared before the acceptors, so destroyed after them: they must not outlive their context.
  asio::io_context io_;
  int threadCount_;
  std::vector<tcp::acceptor> acceptors_;
  TargetPorts ports_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Targets> Targets::Start(std::string& err, int threads) {
  auto targets = std::make_unique<LoopbackTargets>(std::max(threads, 1));
  err = targets->Listen();
  if (!err.empty()) return nullptr;
  return targets;
}

}  // namespace tunnel_bench
