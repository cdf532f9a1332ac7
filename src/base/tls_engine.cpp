/*
 * Runs TLS purely in memory: the SSL object works on one end of a BIO pair, and the caller moves
 * ciphertext at the other. Incoming bytes are placed in InputSpace() and announced with
 * CommitInput() before the next SSL call; what that call produces is taken from Output() and
 * released with ConsumeOutput(). Each operation clears OpenSSL's per-thread error queue first,
 * because failure() reads it to explain a failed call.
 */
#include "base/tls_engine.hpp"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace burrow {

TlsEngine::TlsEngine(asio::ssl::context& ctx) {
  ssl_ = ::SSL_new(ctx.native_handle());
  if (!ssl_) throw std::runtime_error("tls: SSL_new failed");
  // Whole records are written or none, and idle connections give their
  // record buffers back.
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
  // A renegotiation would make a read wait for a write of its own.
  ::SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  BIO* internal = nullptr;
  // The destructor does not run when a constructor throws, so the failure branch frees ssl_
  // itself.
  if (::BIO_new_bio_pair(&internal, kRingBytes, &network_, kRingBytes) != 1) {
    ::SSL_free(ssl_);
    throw std::runtime_error("tls: BIO_new_bio_pair failed");
  }
  ::SSL_set_bio(ssl_, internal, internal);
}

TlsEngine::~TlsEngine() {
  ::SSL_free(ssl_);
  ::BIO_free(network_);
}

TlsEngine::Result TlsEngine::failure(int ret) {
  // Must come before the queue is emptied, because SSL_get_error() looks at the queue as well as
  // at `ret`.
  const int code = ::SSL_get_error(ssl_, ret);
  const unsigned long sys = ::ERR_get_error();
  ::ERR_clear_error();
  Result r;
  switch (code) {
    case SSL_ERROR_WANT_READ:
      r.want = Want::kInput;
      break;
    case SSL_ERROR_ZERO_RETURN:
      r.ec = asio::error::eof;
      break;
    case SSL_ERROR_SSL:
      r.ec = {static_cast<int>(sys), asio::error::get_ssl_category()};
      break;
    case SSL_ERROR_SYSCALL:
      // An empty queue gives code 0, which would read as success, so a fixed error takes its
      // place.
      r.ec = sys ? boost::system::error_code(static_cast<int>(sys), asio::error::get_ssl_category())
                 : boost::system::error_code(asio::ssl::error::unspecified_system_error);
      break;
    default:
      // The outgoing ring is full: writes are bounded below its size and
      // drained before they complete, so this is a fault, not a wait.
      r.ec = asio::error::no_buffer_space;
      break;
  }
  return r;
}

TlsEngine::Result TlsEngine::Handshake(asio::ssl::stream_base::handshake_type type) {
  ::ERR_clear_error();
  // The role is set only before the first step. Later calls resume the same handshake, and setting
  // the role again would start it over.
  if (!::SSL_is_init_finished(ssl_) && ::SSL_in_before(ssl_)) {
    if (type == asio::ssl::stream_base::client)
      ::SSL_set_connect_state(ssl_);
    else
      ::SSL_set_accept_state(ssl_);
  }
  const int ret = ::SSL_do_handshake(ssl_);
  if (ret == 1) return {};
  return failure(ret);
}

TlsEngine::Result TlsEngine::readInto(asio::mutable_buffer b) {
  Result r;
  auto* at = static_cast<char*>(b.data());
  std::size_t left = b.size();
  // Successful calls leave the error queue alone; one clearing serves all.
  ::ERR_clear_error();
  while (left > 0) {
    std::size_t n = 0;
    const int ret = ::SSL_read_ex(ssl_, at, left, &n);
    if (ret != 1) {
      Result f = failure(ret);
      // Plaintext already delivered is reported along with the stop: if one record of 16384 bytes
      // was read into a 20000-byte buffer and no more input is there, the result is 16384 bytes
      // with kInput.
      f.bytes = r.bytes;
      return f;
    }
    r.bytes += n;
    at += n;
    left -= n;
  }
  return r;
}

TlsEngine::Result TlsEngine::writeFrom(asio::const_buffer b) {
  // With partial writes on, each call takes one record.
  Result r;
  const auto* at = static_cast<const char*>(b.data());
  ::ERR_clear_error();
  while (r.bytes < b.size()) {
    std::size_t n = 0;
    // A full 48 KiB write takes three rounds of 16 KiB, the largest record's plaintext.
    const int ret = ::SSL_write_ex(ssl_, at + r.bytes, b.size() - r.bytes, &n);
    if (ret != 1) {
      Result f = failure(ret);
      f.bytes = r.bytes;
      return f;
    }
    r.bytes += n;
  }
  return r;
}

TlsEngine::Result TlsEngine::Shutdown() {
  ::ERR_clear_error();
  const int ret = ::SSL_shutdown(ssl_);
  if (ret == 1) return {};
  // 0 is no failure: our close_notify is written and the peer's has not been seen. Calling again
  // after more input looks for it.
  if (ret == 0) return {Want::kInput, 0, {}};
  return failure(ret);
}

std::span<std::uint8_t> TlsEngine::InputSpace() {
  char* p = nullptr;
  // Gives only the contiguous room, which can be less than all free space where the ring wraps.
  // Nothing is taken until CommitInput().
  const auto n = ::BIO_nwrite0(network_, &p);
  if (n <= 0) return {};
  return {reinterpret_cast<std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

// The bytes are already in the ring, so this only moves its write position; `n` must not exceed
// the span last handed out.
void TlsEngine::CommitInput(std::size_t n) {
  char* p = nullptr;
  ::BIO_nwrite(network_, &p, static_cast<int>(n));
}

std::span<const std::uint8_t> TlsEngine::Output() {
  char* p = nullptr;
  // Also one contiguous piece; after a wrap the rest shows up once this piece is consumed.
  const auto n = ::BIO_nread0(network_, &p);
  if (n <= 0) return {};
  return {reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
}

// Takes the count the socket accepted: after 10000 of 40000 bytes, the next Output() starts at
// byte 10000.
void TlsEngine::ConsumeOutput(std::size_t n) {
  char* p = nullptr;
  ::BIO_nread(network_, &p, static_cast<int>(n));
}

}  // namespace burrow
