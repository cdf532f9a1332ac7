#pragma once

// The I/O-free half of a TLS connection: one SSL object and the two byte
// rings between it and the network. Callers move ciphertext between the
// rings and a socket; nothing here touches a socket.

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace burrow {

namespace asio = boost::asio;

class TlsEngine {
 public:
  // Each ring holds this much ciphertext: a socket read takes up to that
  // much at once, and a write of the limit below never fills the outgoing
  // ring (it is drained before the write completes).
  static constexpr std::size_t kRingBytes = 64 * 1024;
  // Plaintext taken by one write: a few records, so that one socket write
  // carries a whole tunnel message instead of one record.
  static constexpr std::size_t kMaxWriteBytes = 48 * 1024;

  enum class Want {
    kNothing,  // done, or bytes produced
    kInput,    // more ciphertext from the peer is needed
  };
  struct Result {
    Want want = Want::kNothing;
    std::size_t bytes = 0;
    boost::system::error_code ec;
  };

  explicit TlsEngine(asio::ssl::context& ctx);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* native_handle() { return ssl_; }

  Result Handshake(asio::ssl::stream_base::handshake_type type);
  // Fills the buffers with as much plaintext as the incoming ring yields.
  // kInput with no bytes when none is there yet; eof after the peer's
  // close_notify.
  template <class MutableBuffers>
  Result Read(const MutableBuffers& buffers) {
    Result total;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      const Result r = readInto(b);
      total.bytes += r.bytes;
      if (r.ec && total.bytes == 0) total.ec = r.ec;
      if (r.ec || r.want == Want::kInput) {
        if (total.bytes == 0) total.want = r.want;
        return total;
      }
    }
    return total;
  }
  // Encrypts up to kMaxWriteBytes of the buffers into the outgoing ring.
  template <class ConstBuffers>
  Result Write(const ConstBuffers& buffers) {
    Result total;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() > kMaxWriteBytes - total.bytes) b = asio::buffer(b, kMaxWriteBytes - total.bytes);
      if (b.size() == 0) continue;
      const Result r = writeFrom(b);
      total.bytes += r.bytes;
      if (r.ec) {
        if (total.bytes == 0) total.ec = r.ec;
        return total;
      }
      if (r.bytes < b.size() || total.bytes == kMaxWriteBytes) return total;
    }
    return total;
  }
  // Sends close_notify; kInput while the peer's is still to come.
  Result Shutdown();

  // The network side of the rings.
  std::span<std::uint8_t> InputSpace();
  void CommitInput(std::size_t n);
  std::span<const std::uint8_t> Output();
  void ConsumeOutput(std::size_t n);

 private:
  Result readInto(asio::mutable_buffer b);
  Result writeFrom(asio::const_buffer b);
  Result failure(int ret);

  SSL* ssl_ = nullptr;
  BIO* network_ = nullptr;  // our end of the pair; SSL owns the other
};

}  // namespace burrow
