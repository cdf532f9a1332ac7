/*
 * Carries one local HTTP exchange: the request body is decoded from the socket while the response
 * goes back through a small buffer. Writers that may wait take `mu` before touching either;
 * TryWrite gives up when it is held. They share `writeErr`, the failure that sticks, and
 * `wroteAny`, which decides whether a whole answer may still be sent. Buffered bytes leave when a
 * later write overflows the buffer or on Flush, so a response needs a last Flush before the close.
 * The free functions write an answer straight to the socket.
 */
#include "tunnel/local_http_conn.hpp"

#include <chrono>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "base/context.hpp"
#include "base/coro.hpp"

namespace burrow::tunnel::httpproxy {

namespace {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long and how much an answered connection may still send before it is
// closed.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kMaxDrainSize = 256 * 1024;

// Reads and drops what the local program still sends, until it ends its
// stream or the bound is reached.
asio::awaitable<void> drain(tcp::socket& sock) {
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < kMaxDrainSize;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
    // The end of the stream arrives as an error too, as does the cancellation when the linger
    // timer fires first.
    if (ec) co_return;
    total += n;
  }
}

}  // namespace

LocalConn::LocalConn(tcp::socket s) : sock(std::move(s)) {
  parser.header_limit(kMaxRequestHeadSize);
  // The body is streamed, never held: any length passes.
  parser.body_limit(boost::none);
}

asio::awaitable<Error> LocalConn::Write(std::string_view bytes) {
  if (const bool locked = co_await mu.Lock(); !locked) co_return ContextCanceled;
  AsyncMutex::Guard guard(mu);
  co_return co_await writeLocked(bytes);
}

asio::awaitable<Error> LocalConn::Flush() {
  if (const bool locked = co_await mu.Lock(); !locked) co_return ContextCanceled;
  AsyncMutex::Guard guard(mu);
  co_return co_await sendLocked({});
}

std::size_t LocalConn::TryWrite(std::string_view bytes, Error& err) {
  if (writeErr) {
    err = writeErr;
    return 0;
  }
  // Nothing below suspends, so no other task on this loop can take the turn after this check.
  if (bytes.empty() || mu.Locked()) return 0;
  // With 4000 of 4096 bytes buffered, 96 more fit; 97 return 0 and are left to Write.
  if (bytes.size() <= out.size() - outLen) {
    wroteAny = true;
    std::memcpy(out.data() + outLen, bytes.data(), bytes.size());
    outLen += bytes.size();
    return bytes.size();
  }
  // Buffered bytes go first: that takes the writer's turn.
  if (outLen > 0) return 0;
  boost::system::error_code ec;
  // In blocking mode write_some could stall the whole loop.
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  std::size_t n = 0;
  if (!ec) n = sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) {
    writeErr = Error::FromCode(ec);
    err = writeErr;
    return 0;
  }
  if (n > 0) wroteAny = true;
  return n;
}

asio::awaitable<bool> LocalConn::AnswerIfUnanswered(std::string_view response) {
  if (const bool locked = co_await mu.Lock(); !locked) co_return false;
  AsyncMutex::Guard guard(mu);
  // Checked under the lock, because the write waited for may have begun the response or failed.
  if (wroteAny || writeErr) co_return false;
  wroteAny = true;
  co_return !co_await sendLocked(response);
}

asio::awaitable<std::pair<std::size_t, Error>> LocalConn::ReadBody(std::span<std::uint8_t> p) {
  if (parser.is_done()) co_return std::pair{std::size_t{0}, Error{}};
  if (continueDue) {
    // Cleared before the first suspension, so the interim reply is tried once.
    continueDue = false;
    if (const bool locked = co_await mu.Lock(); !locked)
      co_return std::pair{std::size_t{0}, ContextCanceled};
    AsyncMutex::Guard guard(mu);
    // Bypasses `out` and leaves `wroteAny` unset: an interim reply is no answer, so a final one
    // may still follow.
    if (!wroteAny && !writeErr) {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
      if (ec) writeErr = Error::FromCode(ec);
    }
  }
  for (;;) {
    auto& body = parser.get().body();
    body.data = p.data();
    body.size = p.size();
    auto [ec, n] = co_await http::async_read_some(sock, buffer, parser, kTuple);
    // The parser leaves the unused space in `body.size`: 1000 left of 4096 means 3096 bytes were
    // decoded.
    const std::size_t got = p.size() - body.size;
    // Reports a full `p`, which is no failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::pair{got, Error::FromCode(ec)};
    // A read may bring framing and no body bytes; returning 0 then would look like the end of the
    // body, so the loop reads on.
    if (got > 0 || parser.is_done()) co_return std::pair{got, Error{}};
  }
}

void LocalConn::Close() {
  boost::system::error_code ignored;
  sock.close(ignored);
}

void LocalConn::TunnelLost(std::string_view failure, Error why) {
  if (!sock.is_open() || writeErr) return;
  boost::system::error_code ec;
  // A write of the request task's own in progress: the answer is its to
  // give, after this.
  if (!wroteAny && !mu.Locked()) {
    wroteAny = true;
    sock.non_blocking(true, ec);
    std::size_t at = 0;
    while (!ec && at < failure.size()) at += sock.write_some(asio::buffer(failure.substr(at)), ec);
    // A partly taken answer counts as unsent and is cut by the reset below.
    failureSent = !ec && at == failure.size();
  }
  if (!failureSent) {
    // A zero linger makes the close send a reset and drop unsent data, where a normal close would
    // look like the end of a whole response.
    sock.set_option(asio::socket_base::linger(true, 0), ec);
    Close();
  }
  writeErr = std::move(why);
}

// The caller holds `mu`. An exact fit stays buffered; one byte more sends the buffer and `bytes`
// together.
asio::awaitable<Error> LocalConn::writeLocked(std::string_view bytes) {
  if (writeErr) co_return writeErr;
  if (bytes.empty()) co_return Error{};
  wroteAny = true;
  if (bytes.size() <= out.size() - outLen) {
    std::memcpy(out.data() + outLen, bytes.data(), bytes.size());
    outLen += bytes.size();
    co_return Error{};
  }
  co_return co_await sendLocked(bytes);
}

asio::awaitable<Error> LocalConn::sendLocked(std::string_view more) {
  if (writeErr) co_return writeErr;
  if (outLen == 0 && more.empty()) co_return Error{};
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(out.data(), outLen),
                                               asio::buffer(more.data(), more.size())};
  // The write refers to `out` without copying it, so the held lock must keep TryWrite from
  // changing it meanwhile.
  auto [ec, n] = co_await asio::async_write(sock, bufs, kTuple);
  // Emptied on failure too, since the error that sticks rules out a retry.
  outLen = 0;
  if (ec) writeErr = Error::FromCode(ec);
  co_return writeErr;
}

std::string statusBody(statusText status) {
  return fmt::format("{} {}", status.code, status.reason);
}

// Content-Length counts the body even when `headOnly` leaves it out, as a HEAD answer reports the
// size a GET would get.
std::string plainResponse(unsigned version, statusText status, std::string_view body,
                          bool headOnly) {
  std::string r = fmt::format(
      "HTTP/1.{} {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      version == 10 ? 0 : 1, status.code, status.reason, body.size());
  if (!headOnly) r += body;
  return r;
}

// `response` is taken by value so that it lives in the coroutine until the write ends; `c` must be
// kept alive by the caller.
asio::awaitable<void> answerAndClose(LocalConn& c, std::string response) {
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(response), kTuple);
  if (!ec) {
    co_await closeAnswered(c);
    co_return;
  }
  c.Close();
}

asio::awaitable<void> closeAnswered(LocalConn& c) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  // Ends the sending side alone: the program sees the answer's end while its remaining bytes can
  // still be read.
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer linger(c.sock.get_executor(), kLingerTime);
  // Whichever finishes first cancels the other, so a silent program holds the connection for 500
  // ms at most.
  co_await (drain(c.sock) || linger.async_wait(kTuple));
  c.Close();
}

asio::awaitable<void> ResponseWriter::RefuseNonProxy() {
  const auto& head = c_->parser.get();
  co_await answerAndClose(*c_, plainResponse(head.version(), kForbidden, kNonProxyText,
                                             head.method() == http::verb::head));
}

}  // namespace burrow::tunnel::httpproxy
