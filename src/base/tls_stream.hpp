#pragma once

// A TLS stream over a Beast TCP stream that moves whole tunnel messages per
// socket call: records are encrypted into a ring of a few of them and sent
// with one write, and a read takes whatever the socket holds up to the
// ring's size. A stream with 16 KiB per socket call spends more on the
// kernel than on the cipher at tunnel rates.
//
// It offers what the HTTP server and the WebSocket code use: handshake,
// read_some and write_some (one read and one write may be in flight at
// once), shutdown, next_layer and the SSL handle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

#include "base/tls_engine.hpp"

namespace burrow {

namespace beast = boost::beast;

namespace tls_detail {

using error_code = boost::system::error_code;

// The end of the socket is an error unless the peer said close_notify
// first: otherwise a cut connection would pass for a complete stream.
inline error_code AtSocketEnd(TlsEngine& engine, error_code ec) {
  if (ec != asio::error::eof) return ec;
  if ((::SSL_get_shutdown(engine.native_handle()) & SSL_RECEIVED_SHUTDOWN) == 0)
    return asio::ssl::error::stream_truncated;
  return ec;
}

// What the operations share; on the heap, so that a stream moved while
// idle keeps the addresses its next operations use.
struct Core {
  template <class Arg>
  Core(Arg&& next_arg, asio::ssl::context& ctx) : next(std::forward<Arg>(next_arg)), engine(ctx) {}
  beast::tcp_stream next;
  TlsEngine engine;
  // One operation at a time reads the socket: two reads would split its
  // bytes between them. Another that needs input waits for that read.
  bool reading = false;
  asio::steady_timer readDone{next.get_executor()};
};

// An operation that completes without waiting on the socket still
// completes through the executor, never inside its initiating call.
#define BURROW_TLS_COMPLETE(...)                                        \
  do {                                                                  \
    if (!waited_) {                                                     \
      BOOST_ASIO_CORO_YIELD asio::post(next_.get_executor(), std::move(self)); \
    }                                                                   \
    self.complete(__VA_ARGS__);                                         \
  } while (false)

// Feeds the engine from the socket, then goes round the loop again; when
// another operation is reading, waits for its read instead, whose bytes
// reach the engine all the same. Two macros: each may yield once.
#define BURROW_TLS_AWAIT_READER()                                                    \
  if (core_.reading) {                                                               \
    core_.readDone.expires_at(asio::steady_timer::time_point::max());                \
    BOOST_ASIO_CORO_YIELD core_.readDone.async_wait(std::move(self));                \
    waited_ = true;                                                                  \
    continue;                                                                        \
  }

#define BURROW_TLS_FILL()                                                            \
  in_ = engine_.InputSpace();                                                        \
  if (in_.empty()) {                                                                 \
    result_ = {TlsEngine::Want::kNothing, 0, asio::error::no_buffer_space};          \
    break;                                                                           \
  }                                                                                  \
  core_.reading = true;                                                              \
  BOOST_ASIO_CORO_YIELD next_.async_read_some(asio::buffer(in_.data(), in_.size()),  \
                                              std::move(self));                      \
  core_.reading = false;                                                             \
  core_.readDone.cancel();                                                           \
  waited_ = true;                                                                    \
  if (ec) {                                                                          \
    result_ = {TlsEngine::Want::kNothing, 0, AtSocketEnd(engine_, ec)};              \
    break;                                                                           \
  }                                                                                  \
  engine_.CommitInput(n);

template <class MutableBuffers>
class ReadOp {
 public:
  ReadOp(Core& core, const MutableBuffers& buffers)
      : core_(core), next_(core.next), engine_(core.engine), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(coro_) {
      for (;;) {
        result_ = engine_.Read(buffers_);
        if (result_.ec || result_.want != TlsEngine::Want::kInput) break;
        BURROW_TLS_AWAIT_READER()
        BURROW_TLS_FILL()
      }
      BURROW_TLS_COMPLETE(result_.ec, result_.bytes);
    }
  }

 private:
  Core& core_;
  beast::tcp_stream& next_;
  TlsEngine& engine_;
  MutableBuffers buffers_;
  asio::coroutine coro_;
  std::span<std::uint8_t> in_;
  TlsEngine::Result result_;
  bool waited_ = false;
};

// Sends all the engine holds; `result_` keeps the first error.
#define BURROW_TLS_FLUSH()                                                           \
  for (;;) {                                                                         \
    out_ = engine_.Output();                                                         \
    if (out_.empty()) break;                                                         \
    BOOST_ASIO_CORO_YIELD next_.async_write_some(asio::buffer(out_.data(), out_.size()), \
                                                 std::move(self));                   \
    waited_ = true;                                                                  \
    if (ec) {                                                                        \
      result_ = {TlsEngine::Want::kNothing, 0, ec};                                  \
      break;                                                                         \
    }                                                                                \
    engine_.ConsumeOutput(n);                                                        \
  }

template <class ConstBuffers>
class WriteOp {
 public:
  WriteOp(Core& core, const ConstBuffers& buffers)
      : next_(core.next), engine_(core.engine), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(coro_) {
      result_ = engine_.Write(buffers_);
      // Also what a read left behind (a key update's answer, say).
      BURROW_TLS_FLUSH();
      BURROW_TLS_COMPLETE(result_.ec, result_.ec ? 0 : result_.bytes);
    }
  }

 private:
  beast::tcp_stream& next_;
  TlsEngine& engine_;
  ConstBuffers buffers_;
  asio::coroutine coro_;
  std::span<const std::uint8_t> out_;
  TlsEngine::Result result_;
  bool waited_ = false;
};

// The handshake and the shutdown: call the engine, send what it wrote (an
// alert before an error, too), feed it the peer's answer, until done.
template <class Step>
class ExchangeOp {
 public:
  ExchangeOp(Core& core, Step step)
      : core_(core), next_(core.next), engine_(core.engine), step_(step) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(coro_) {
      for (;;) {
        result_ = step_(engine_);
        BURROW_TLS_FLUSH();
        if (result_.ec || result_.want != TlsEngine::Want::kInput) break;
        // A shutdown while a read waits leaves the peer's close_notify to
        // that read, which would otherwise see the peer's last data taken.
        if (core_.reading) break;
        BURROW_TLS_FILL()
      }
      BURROW_TLS_COMPLETE(result_.ec);
    }
  }

 private:
  Core& core_;
  beast::tcp_stream& next_;
  TlsEngine& engine_;
  Step step_;
  asio::coroutine coro_;
  std::span<const std::uint8_t> out_;
  std::span<std::uint8_t> in_;
  TlsEngine::Result result_;
  bool waited_ = false;
};

#undef BURROW_TLS_AWAIT_READER
#undef BURROW_TLS_FILL
#undef BURROW_TLS_FLUSH
#undef BURROW_TLS_COMPLETE

}  // namespace tls_detail

class TlsStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // `next` builds the TCP stream: an executor, a socket or a stream.
  template <class Arg>
  TlsStream(Arg&& next, asio::ssl::context& ctx)
      : s_(std::make_unique<tls_detail::Core>(std::forward<Arg>(next), ctx)) {}

  executor_type get_executor() noexcept { return s_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return s_->next; }
  const next_layer_type& next_layer() const noexcept { return s_->next; }
  SSL* native_handle() noexcept { return s_->engine.native_handle(); }

  void set_verify_mode(asio::ssl::verify_mode mode) {
    ::SSL_set_verify(native_handle(), mode, ::SSL_get_verify_callback(native_handle()));
  }

  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type type, Token&& token) {
    auto step = [type](TlsEngine& e) { return e.Handshake(type); };
    return asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::ExchangeOp<decltype(step)>(*s_, step), token, s_->next);
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    auto step = [](TlsEngine& e) { return e.Shutdown(); };
    return asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::ExchangeOp<decltype(step)>(*s_, step), token, s_->next);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::ReadOp<MutableBuffers>(*s_, buffers), token, s_->next);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::WriteOp<ConstBuffers>(*s_, buffers), token, s_->next);
  }

 private:
  std::unique_ptr<tls_detail::Core> s_;
};

// The WebSocket's closing handshake ends the TLS session too.
template <class TeardownHandler>
void async_teardown(beast::role_type, TlsStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace burrow
