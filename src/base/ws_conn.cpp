#include "base/ws_conn.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/affinity.hpp"
#include "base/async_mutex.hpp"
#include "base/go_quote.hpp"
#include "base/log_text.hpp"
#include "base/ws_stream.hpp"

namespace burrow {

const Error WsConnClosed = Error::FromCode(websocket::error::closed, "websocket connection closed");
const Error WsPathDead = Error::New("the path to the peer is dead");

namespace {

// A close frame's reason is limited by the 125-byte control frame payload.
constexpr std::size_t kMaxCloseReasonBytes = 123;

// The liveness watch looks this many times per silence interval, so a dead
// path is noticed between 1 and 1.25 intervals after the last arrival.
constexpr int kLivenessChecksPerInterval = 4;
// TCP keep-alive probes before the kernel gives up; idle time and probe
// interval follow from the silence interval so that the probing ends well
// within it.
constexpr int kKeepAliveProbes = 3;

int WholeSecondsAtLeastOne(std::chrono::milliseconds d) {
  return static_cast<int>(std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// A message is read in steps that grow the buffer by at most this much, or
// by what has already arrived, whichever is more: memory follows the bytes
// that came, not the length a frame header announces (which may be up to
// the read limit, 512 MiB on the client).
constexpr std::size_t kReadStepBytes = 64 * 1024;

// A dynamic buffer that writes a message over the string's old contents,
// which hold the previous message: growing the string (which fills the new
// bytes with zeros) happens only for a message longer than that one. The
// caller trims the string to size() after the read.
class OverwritingStringBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit OverwritingStringBuffer(std::string& s) noexcept : s_(s) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return s_.max_size(); }
  std::size_t capacity() const noexcept { return s_.capacity(); }
  const_buffers_type data() const noexcept { return {s_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too long");
    if (s_.size() < size_ + n) s_.resize(size_ + n);
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& s_;
  std::size_t size_ = 0;
};

template <class Next>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Next>> {
 public:
  WsConnImpl(websocket::stream<Next>&& ws, WsCompressPolicy policy,
             std::shared_ptr<void> keep_alive)
      : ws_(std::move(ws)), policy_(policy), keep_alive_(std::move(keep_alive)), watch_(ws_.get_executor()) {
    // After the opening handshake only the close handshake is timed by
    // Beast; a silent peer is the liveness watch's business, which counts
    // only the time a Read waits (Beast's idle timer would also count the
    // time a caller spends on one message).
    ws_.set_option(websocket::stream_base::timeout{kCloseHandshakeTimeout,
                                                   websocket::stream_base::none(), false});
    // Pings, pongs and close frames are arrivals too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { MarkArrival(); });
  }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  asio::awaitable<Error> WriteText(Context ctx, std::string_view message) override {
    OneMessage filler(message);
    co_return co_await WriteTextInTurn(std::move(ctx), filler);
  }

  asio::awaitable<Error> WriteBinary(Context ctx, std::string_view message) override {
    OneMessage filler(message, true);
    co_return co_await WriteTextInTurn(std::move(ctx), filler);
  }

  asio::awaitable<Error> WriteTextInTurn(Context ctx, TurnFiller& filler) override {
    AssertOnExecutorOf(ws_);
    auto self = this->shared_from_this();
    if (Unusable()) co_return WsConnClosed;
    auto r = co_await RunOrAbort(ctx, WriteInTurn(filler), [this] { Abort(); });
    if (!r) co_return ctx.Err();
    co_return std::move(*r);
  }

  asio::awaitable<Error> Read(Context ctx, std::string& out, MessageKind& kind) override {
    AssertOnExecutorOf(ws_);
    auto self = this->shared_from_this();
    if (broken_) co_return WsConnClosed;
    // What one large message grew is given back before the wait for the
    // next, so an idle connection holds only a small buffer.
    if (out.capacity() > kRetainedReadBufferBytes) std::string().swap(out);
    // The silence a dead path is judged by starts now.
    MarkArrival();
    reading_ = true;
    auto r = co_await RunOrAbort(ctx, ReadMessage(out, kind), [this] { Abort(); });
    reading_ = false;
    if (!r) co_return ctx.Err();
    co_return std::move(*r);
  }

  void SetReadLimit(std::size_t bytes) override {
    AssertOnExecutorOf(ws_);
    ws_.read_message_max(bytes);
  }

  void SetLiveness(WsLiveness liveness) override {
    AssertOnExecutorOf(ws_);
    liveness_ = liveness;
    watch_.cancel();
    if (liveness.silence.count() <= 0 || aborted_) return;
    SetTcpLiveness(liveness.silence);
    ArmWatch();
  }

  asio::awaitable<Error> Close(std::uint16_t code, std::string reason) override {
    AssertOnExecutorOf(ws_);
    auto self = this->shared_from_this();
    if (Unusable()) co_return WsConnClosed;
    // Marked before waiting for the turn, so that writes queued behind the
    // close fail instead of following it.
    closing_ = true;
    if (!turn_.TryLock()) {
      const bool locked = co_await turn_.Lock();
      if (!locked) co_return WsConnClosed;
    }
    AsyncMutex::Guard turn(turn_);
    if (broken_) co_return WsConnClosed;
    Cork(false);
    if (reason.size() > kMaxCloseReasonBytes) reason.resize(kMaxCloseReasonBytes);
    const websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws_.async_close(why, asio::as_tuple(asio::use_awaitable));
    // With a read pending, either the read or the close takes the peer's
    // answering close frame; the other one ends "aborted".
    if (ec == asio::error::operation_aborted && ws_.reason().code != websocket::close_code::none)
      ec = {};
    Abort();
    co_return Error::FromCode(ec);
  }

  CloseStatus PeerClose() const override {
    const auto& cr = ws_.reason();
    return {static_cast<std::uint16_t>(cr.code), std::string(cr.reason.data(), cr.reason.size())};
  }

  void Abort() override {
    AssertOnExecutorOf(ws_);
    broken_ = true;
    if (aborted_) return;
    aborted_ = true;
    watch_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  using Clock = std::chrono::steady_clock;

  bool Unusable() const { return broken_ || closing_; }

  void MarkArrival() {
    lastArrival_ = Clock::now();
    pingSent_ = false;
  }

  void SetTcpLiveness(std::chrono::milliseconds silence) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ignored;
    using asio::detail::socket_option::integer;
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    sock.set_option(integer<IPPROTO_TCP, TCP_KEEPIDLE>(WholeSecondsAtLeastOne(silence / 3)), ignored);
    sock.set_option(integer<IPPROTO_TCP, TCP_KEEPINTVL>(WholeSecondsAtLeastOne(silence / 9)), ignored);
    sock.set_option(integer<IPPROTO_TCP, TCP_KEEPCNT>(kKeepAliveProbes), ignored);
    sock.set_option(integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(silence.count())), ignored);
  }

  void ArmWatch() {
    const auto tick = std::max(std::chrono::milliseconds(1), liveness_.silence / kLivenessChecksPerInterval);
    watch_.expires_after(tick);
    watch_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->OnWatch();
    });
  }

  void OnWatch() {
    if (aborted_ || liveness_.silence.count() <= 0) return;
    if (reading_) {
      const auto quiet = Clock::now() - lastArrival_;
      if (quiet >= liveness_.silence) {
        dead_ = true;
        Abort();
        return;
      }
      if (liveness_.ping && !pingSent_ && quiet >= liveness_.silence / 2) {
        pingSent_ = true;
        asio::co_spawn(ws_.get_executor(), Ping(this->shared_from_this()), asio::detached);
      }
    }
    ArmWatch();
  }

  // A ping takes its turn like a message, so writes never interleave.
  static asio::awaitable<void> Ping(std::shared_ptr<WsConnImpl> self) {
    co_await self->PingInTurn();
  }
  asio::awaitable<void> PingInTurn() {
    if (Unusable()) co_return;
    if (!turn_.TryLock()) {
      const bool locked = co_await turn_.Lock();
      if (!locked) co_return;
    }
    AsyncMutex::Guard turn(turn_);
    if (Unusable()) co_return;
    Cork(turn_.HasWaiters());
    auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (!turn_.HasWaiters()) Cork(false);
    if (ec) Abort();
  }

  Error DeadError() const {
    return Error::Wrap("nothing arrived for " + DurationText(liveness_.silence) + ": ", WsPathDead);
  }

  // Names the peer's close status, which is what a reader's log wants.
  Error ClosedError(boost::system::error_code ec) const {
    const CloseStatus st = PeerClose();
    if (st.reason.empty())
      return Error::FromCode(ec, fmt::format("websocket closed: status {}", st.code));
    return Error::FromCode(
        ec, fmt::format("websocket closed: status {}, reason {}", st.code, GoQuote(st.reason)));
  }

  // A message that is ready before the turn.
  class OneMessage final : public TurnFiller {
   public:
    explicit OneMessage(std::string_view m, bool binary = false) : message_(m), binary_(binary) {}
    std::optional<std::string_view> Fill() override { return message_; }
    bool Binary() const override { return binary_; }

   private:
    std::string_view message_;
    bool binary_;
  };

  asio::awaitable<Error> WriteInTurn(TurnFiller& filler) {
    if (!turn_.TryLock()) {
      const bool locked = co_await turn_.Lock();
      if (!locked) co_return WsConnClosed;
    }
    AsyncMutex::Guard turn(turn_);
    // Writes queued before a Close still go out ahead of it.
    if (broken_) co_return WsConnClosed;
    const std::optional<std::string_view> message = filler.Fill();
    if (!message) {
      if (!turn_.HasWaiters()) Cork(false);
      co_return Error{};
    }
    ws_.text(!filler.Binary());
    // Binary messages are the extension's frames: raw payload, which deflate
    // seldom shrinks, and a connection that deflates once keeps the
    // compressor's state (about 140 KiB) for its whole life.
    ws_.compress(!filler.Binary() && policy_.Compresses(message->size()));
    // With writers queued behind this one, partial segments are held back
    // so that their messages leave together; the last of the run lets go.
    Cork(turn_.HasWaiters());
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message->data(), message->size()),
                                            asio::as_tuple(asio::use_awaitable));
    if (!turn_.HasWaiters()) Cork(false);
    if (ec) {
      // A message cut short leaves nothing the peer could resynchronise on.
      Abort();
      co_return Error::FromCode(ec);
    }
    co_return Error{};
  }

  asio::awaitable<Error> ReadMessage(std::string& out, MessageKind& kind) {
    OverwritingStringBuffer buffer(out);
    boost::system::error_code ec;
    do {
      const std::size_t step = std::max(kReadStepBytes, buffer.size());
      auto [stepEc, n] = co_await ws_.async_read_some(buffer, step, asio::as_tuple(asio::use_awaitable));
      ec = stepEc;
      if (n > 0) MarkArrival();
    } while (!ec && !ws_.is_message_done());
    out.resize(buffer.size());
    if (ec && dead_) co_return DeadError();
    if (ec) {
      // Beast has already answered a close frame or sent 1009 for an
      // oversized message; what is left is only to stop every other user.
      Abort();
      if (ec == websocket::error::closed) co_return ClosedError(ec);
      // The close of this end took the peer's answer (see Close).
      if (ec == asio::error::operation_aborted && closing_) co_return WsConnClosed;
      co_return Error::FromCode(ec);
    }
    kind = ws_.got_text() ? MessageKind::Text : MessageKind::Binary;
    co_return Error{};
  }

  void Cork(bool on) {
    if (on == corked_) return;
    corked_ = on;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>(on), ignored);
  }

  websocket::stream<Next> ws_;
  bool corked_ = false;
  WsCompressPolicy policy_;
  std::shared_ptr<void> keep_alive_;
  AsyncMutex turn_;
  bool closing_ = false;  // Close() has been called
  bool broken_ = false;   // no further message can pass
  bool aborted_ = false;  // the socket is closed

  WsLiveness liveness_;
  asio::steady_timer watch_;
  Clock::time_point lastArrival_ = Clock::now();
  bool reading_ = false;   // a Read is waiting
  bool pingSent_ = false;  // since the last arrival
  bool dead_ = false;      // the watch dropped the connection
};

}  // namespace

std::shared_ptr<WsConn> MakeWsConn(PlainWsStream&& ws, WsCompressPolicy policy,
                                   std::shared_ptr<void> keep_alive) {
  return std::make_shared<WsConnImpl<beast::tcp_stream>>(std::move(ws), policy,
                                                         std::move(keep_alive));
}

std::shared_ptr<WsConn> MakeWsConn(TlsWsStream&& ws, WsCompressPolicy policy,
                                   std::shared_ptr<void> keep_alive) {
  return std::make_shared<WsConnImpl<TlsStream>>(std::move(ws), policy, std::move(keep_alive));
}

}  // namespace burrow
