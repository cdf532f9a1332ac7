#pragma once

// The binary frames of the wire extension (docs/extension.md): I/O-free
// encoding and decoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sortable_id.hpp"

namespace burrow::tunnel {

// The extension version this release speaks; announced in the version
// record as "burrow_ext".
inline constexpr std::uint64_t kExtVersion = 1;

enum class FrameKind : std::uint8_t {
  Data = 1,
  Open = 2,
  Credit = 3,
  Finish = 4,
  Ping = 5,
  Pong = 6,
};

// Why a stream ended, carried by FINISH.
enum class FinishReason : std::uint8_t {
  Ended = 0,
  Failed = 1,
  Refused = 2,
  NetUnreachable = 3,
  HostUnreachable = 4,
  TimedOut = 5,
  NotAllowed = 6,
  Reset = 7,
  FlowViolation = 8,
};

// OPEN flags.
inline constexpr std::uint8_t kOpenEarly = 0x01;     // the client answered its program
inline constexpr std::uint8_t kOpenWithData = 0x02;  // first bytes follow the address

// Bytes before any kind's own fields: the kind and the stream id.
inline constexpr std::size_t kFrameHeadBytes = 1 + SortableId::kSize;
// DATA's head: kind, id, tag.
inline constexpr std::size_t kDataHeadBytes = kFrameHeadBytes + 1;
// The longest address an OPEN can carry.
inline constexpr std::size_t kMaxOpenAddrBytes = 0xFFFF;

// One decoded frame. The views point into the decoded message.
struct FrameView {
  FrameKind kind{};
  SortableId id;
  // DATA: the tag. OPEN: the proxy type.
  std::uint8_t tag = 0;
  // OPEN: kOpenEarly, kOpenWithData.
  std::uint8_t flags = 0;
  // OPEN: the target address.
  std::string_view addr;
  // DATA: the payload. OPEN: the first bytes (empty without kOpenWithData).
  std::span<const std::uint8_t> payload;
  // CREDIT: the increment. PING, PONG: the token (64 bits).
  std::uint64_t value = 0;
  // FINISH.
  FinishReason reason = FinishReason::Ended;
};

// "malformed extension frame": too short for its kind, an unknown kind, or
// an address longer than the frame.
extern const Error ErrBadFrame;

// Decodes one binary message. Unknown flag bits and unknown reason codes
// are kept as they are; the caller decides.
Error DecodeFrame(std::span<const std::uint8_t> message, FrameView& out);
inline Error DecodeFrame(std::string_view message, FrameView& out) {
  return DecodeFrame(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), out);
}

// Encoders replace the content of `out` (reusing its capacity) with one
// whole binary message.
void EncodeDataFrame(std::string& out, const SortableId& id, std::uint8_t tag,
                     std::span<const std::uint8_t> payload);
// Writes DATA's head into `head`, which must hold kDataHeadBytes, so that
// a caller can read the payload right behind it.
void EncodeDataHead(std::uint8_t* head, const SortableId& id, std::uint8_t tag);
// `addr` longer than kMaxOpenAddrBytes is cut there (no host name is that
// long). `first` none: no kOpenWithData.
void EncodeOpenFrame(std::string& out, const SortableId& id, std::uint8_t proxyType,
                     bool early, std::string_view addr, const std::string* first);
void EncodeCreditFrame(std::string& out, const SortableId& id, std::uint32_t increment);
void EncodeFinishFrame(std::string& out, const SortableId& id, FinishReason reason);
void EncodePingFrame(std::string& out, FrameKind pingOrPong, std::uint64_t token);

// The reason for a dial's or a socket's error: refused, unreachable, timed
// out, reset; Failed for anything else.
FinishReason ReasonFor(const Error& err);
// The SOCKS5 reply code and the CONNECT status a failure reason maps to.
std::uint8_t Socks5ReplyFor(FinishReason reason);
int ConnectStatusFor(FinishReason reason);

}  // namespace burrow::tunnel
