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

// Where an operation waits; the next call resumes it there.
enum class Wait { kNothing, kReader, kRead, kWrite, kPost };

// The socket steps that the operations share. A step that starts a wait
// hands `self` on and returns true: its caller must return at once, since
// the operation has moved along with `self`.
class Steps {
 public:
  explicit Steps(Core& core) : core_(core) {}

  TlsEngine& engine() { return core_.engine; }
  Wait wait() const { return wait_; }
  TlsEngine::Result result;

  // Another operation is reading the socket: wait for its read, whose
  // bytes reach the engine all the same.
  template <class Self>
  bool AwaitReader(Self& self) {
    if (!core_.reading) return false;
    core_.readDone.expires_at(asio::steady_timer::time_point::max());
    wait_ = Wait::kReader;
    core_.readDone.async_wait(std::move(self));
    return true;
  }
  void ReaderDone() { waited_ = true; }

  // Feeds the engine from the socket. False, with `result` set, when the
  // engine has no room.
  template <class Self>
  bool Fill(Self& self) {
    const std::span<std::uint8_t> in = core_.engine.InputSpace();
    if (in.empty()) {
      result = {TlsEngine::Want::kNothing, 0, asio::error::no_buffer_space};
      return false;
    }
    core_.reading = true;
    wait_ = Wait::kRead;
    core_.next.async_read_some(asio::buffer(in.data(), in.size()), std::move(self));
    return true;
  }
  // False, with `result` set, when the read failed.
  bool Filled(error_code ec, std::size_t n) {
    core_.reading = false;
    core_.readDone.cancel();
    waited_ = true;
    if (ec) {
      result = {TlsEngine::Want::kNothing, 0, AtSocketEnd(core_.engine, ec)};
      return false;
    }
    core_.engine.CommitInput(n);
    return true;
  }

  // Sends what the engine holds. False when it holds nothing.
  template <class Self>
  bool Flush(Self& self) {
    const std::span<const std::uint8_t> out = core_.engine.Output();
    if (out.empty()) return false;
    wait_ = Wait::kWrite;
    core_.next.async_write_some(asio::buffer(out.data(), out.size()), std::move(self));
    return true;
  }
  // False, with `result` set, when the write failed.
  bool Wrote(error_code ec, std::size_t n) {
    waited_ = true;
    if (ec) {
      result = {TlsEngine::Want::kNothing, 0, ec};
      return false;
    }
    core_.engine.ConsumeOutput(n);
    return true;
  }

  // An operation that completes without waiting on the socket still
  // completes through the executor, never inside its initiating call.
  // True when it went there.
  template <class Self>
  bool PostUnlessWaited(Self& self) {
    if (waited_) return false;
    wait_ = Wait::kPost;
    asio::post(core_.next.get_executor(), std::move(self));
    return true;
  }

 private:
  Core& core_;
  Wait wait_ = Wait::kNothing;
  bool waited_ = false;
};

template <class MutableBuffers>
class ReadOp {
 public:
  ReadOp(Core& core, const MutableBuffers& buffers) : s_(core), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (s_.wait()) {
      case Wait::kReader:
        s_.ReaderDone();
        break;
      case Wait::kRead:
        if (!s_.Filled(ec, n)) return Complete(self);
        break;
      case Wait::kPost:
        return Finish(self);
      default:
        break;
    }
    s_.result = s_.engine().Read(buffers_);
    if (s_.result.ec || s_.result.want != TlsEngine::Want::kInput) return Complete(self);
    if (s_.AwaitReader(self) || s_.Fill(self)) return;
    Complete(self);
  }

 private:
  template <class Self>
  void Complete(Self& self) {
    if (!s_.PostUnlessWaited(self)) Finish(self);
  }
  template <class Self>
  void Finish(Self& self) {
    self.complete(s_.result.ec, s_.result.bytes);
  }

  Steps s_;
  MutableBuffers buffers_;
};

template <class ConstBuffers>
class WriteOp {
 public:
  WriteOp(Core& core, const ConstBuffers& buffers) : s_(core), buffers_(buffers) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (s_.wait()) {
      case Wait::kNothing:
        s_.result = s_.engine().Write(buffers_);
        break;
      case Wait::kWrite:
        if (!s_.Wrote(ec, n)) return Complete(self);
        break;
      case Wait::kPost:
        return Finish(self);
      default:
        break;
    }
    // Also what a read left behind (a key update's answer, say).
    if (!s_.Flush(self)) Complete(self);
  }

 private:
  template <class Self>
  void Complete(Self& self) {
    if (!s_.PostUnlessWaited(self)) Finish(self);
  }
  template <class Self>
  void Finish(Self& self) {
    self.complete(s_.result.ec, s_.result.ec ? 0 : s_.result.bytes);
  }

  Steps s_;
  ConstBuffers buffers_;
};

// The handshake and the shutdown: call the engine, send what it wrote (an
// alert before an error, too), feed it the peer's answer, until done.
template <class Step>
class ExchangeOp {
 public:
  ExchangeOp(Core& core, Step step) : core_(core), s_(core), step_(step) {}

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (s_.wait()) {
      case Wait::kNothing:
        s_.result = step_(s_.engine());
        break;
      case Wait::kWrite:
        if (!s_.Wrote(ec, n)) return Complete(self);
        break;
      case Wait::kRead:
        if (!s_.Filled(ec, n)) return Complete(self);
        s_.result = step_(s_.engine());
        break;
      case Wait::kPost:
        return Finish(self);
      default:
        break;
    }
    if (s_.Flush(self)) return;
    if (s_.result.ec || s_.result.want != TlsEngine::Want::kInput) return Complete(self);
    // A shutdown while a read waits leaves the peer's close_notify to
    // that read, which would otherwise see the peer's last data taken.
    if (core_.reading) return Complete(self);
    if (!s_.Fill(self)) Complete(self);
  }

 private:
  template <class Self>
  void Complete(Self& self) {
    if (!s_.PostUnlessWaited(self)) Finish(self);
  }
  template <class Self>
  void Finish(Self& self) {
    self.complete(s_.result.ec);
  }

  Core& core_;
  Steps s_;
  Step step_;
};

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
