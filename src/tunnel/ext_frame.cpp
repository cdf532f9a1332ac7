/*
 * Turns frames into binary messages and back, and maps errors to the codes a program is answered
 * with. A frame is a kind byte, the stream id and then the fields of its kind, numbers in
 * big-endian order. The encoders that fill a string start it with StartFrame and append their
 * fields; DecodeFrame checks the size for the kind before it reads them. ReasonFor reduces an
 * error to a FinishReason, which Socks5ReplyFor and ConnectStatusFor translate for the two proxy
 * protocols.
 */
#include "tunnel/ext_frame.hpp"

#include <cstring>

#include <boost/asio/error.hpp>

namespace burrow::tunnel {

const Error ErrBadFrame = Error::New("malformed extension frame");

namespace {

// Offsets behind the frame's head.
constexpr std::size_t kOpenAddrLenAt = kFrameHeadBytes + 2;
// Behind the head an OPEN has the proxy type, the flags, two bytes of address length, the address
// and then any first bytes.
constexpr std::size_t kOpenAddrAt = kOpenAddrLenAt + 2;
constexpr std::size_t kCreditBytes = kFrameHeadBytes + 4;
constexpr std::size_t kFinishBytes = kFrameHeadBytes + 1;
constexpr std::size_t kPingBytes = kFrameHeadBytes + 8;

// SOCKS5 reply codes a failure reason maps to.
constexpr std::uint8_t kSocksGeneralFailure = 0x01;
constexpr std::uint8_t kSocksNotAllowed = 0x02;
constexpr std::uint8_t kSocksNetUnreachable = 0x03;
constexpr std::uint8_t kSocksHostUnreachable = 0x04;
constexpr std::uint8_t kSocksRefused = 0x05;

// `n` is at most 8, the width of the result. The bytes 01 02 give 1 * 256 + 2 = 258.
std::uint64_t ReadBE(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void AppendBE(std::string& out, std::uint64_t v, std::size_t n) {
  // Tests i before lowering it, so the unsigned index ends cleanly after 0. 258 in two bytes goes
  // out as 01 02; bits above n bytes are dropped.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void StartFrame(std::string& out, FrameKind kind, const SortableId& id) {
  out.clear();
  out.push_back(static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

}  // namespace

Error DecodeFrame(std::span<const std::uint8_t> message, FrameView& out) {
  // Covers the kind byte and the id, which are read before the kind is known.
  if (message.size() < kFrameHeadBytes) return ErrBadFrame;
  const std::uint8_t* p = message.data();
  const std::size_t size = message.size();
  // Filled apart from `out`, which stays untouched when the message is refused.
  FrameView f;
  f.kind = static_cast<FrameKind>(p[0]);
  std::memcpy(f.id.bytes.data(), p + 1, SortableId::kSize);
  switch (f.kind) {
    case FrameKind::Data:
      if (size < kDataHeadBytes) return ErrBadFrame;
      f.tag = p[kFrameHeadBytes];
      f.payload = message.subspan(kDataHeadBytes);
      break;
    case FrameKind::Open: {
      if (size < kOpenAddrAt) return ErrBadFrame;
      f.tag = p[kFrameHeadBytes];
      f.flags = p[kFrameHeadBytes + 1];
      const std::size_t addrLen = ReadBE(p + kOpenAddrLenAt, 2);
      // Cannot wrap, as the size was checked against kOpenAddrAt above. An address that ends
      // exactly with the message passes.
      if (size - kOpenAddrAt < addrLen) return ErrBadFrame;
      f.addr = std::string_view(reinterpret_cast<const char*>(p + kOpenAddrAt), addrLen);
      // Without the flag, bytes behind the address are ignored.
      if (f.flags & kOpenWithData) f.payload = message.subspan(kOpenAddrAt + addrLen);
      break;
    }
    case FrameKind::Credit:
      if (size < kCreditBytes) return ErrBadFrame;
      f.value = ReadBE(p + kFrameHeadBytes, 4);
      break;
    case FrameKind::Finish:
      if (size < kFinishBytes) return ErrBadFrame;
      f.reason = static_cast<FinishReason>(p[kFrameHeadBytes]);
      break;
    case FrameKind::Ping:
    case FrameKind::Pong:
      if (size < kPingBytes) return ErrBadFrame;
      f.value = ReadBE(p + kFrameHeadBytes, 8);
      break;
    default:
      return ErrBadFrame;
  }
  out = f;
  return {};
}

// Must keep the same layout as EncodeDataFrame, since DecodeFrame reads both.
void EncodeDataHead(std::uint8_t* head, const SortableId& id, std::uint8_t tag) {
  head[0] = static_cast<std::uint8_t>(FrameKind::Data);
  std::memcpy(head + 1, id.bytes.data(), SortableId::kSize);
  head[kFrameHeadBytes] = tag;
}

void EncodeDataFrame(std::string& out, const SortableId& id, std::uint8_t tag,
                     std::span<const std::uint8_t> payload) {
  StartFrame(out, FrameKind::Data, id);
  out.push_back(static_cast<char>(tag));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

void EncodeOpenFrame(std::string& out, const SortableId& id, std::uint8_t proxyType, bool early,
                     std::string_view addr, const std::string* first) {
  // Keeps the length within its two-byte field; a larger one would lose its high bits and no
  // longer match the bytes that follow.
  if (addr.size() > kMaxOpenAddrBytes) addr = addr.substr(0, kMaxOpenAddrBytes);
  std::uint8_t flags = 0;
  if (early) flags |= kOpenEarly;
  // The pointer decides, not the content: an empty string still sets the flag.
  if (first != nullptr) flags |= kOpenWithData;
  StartFrame(out, FrameKind::Open, id);
  out.push_back(static_cast<char>(proxyType));
  out.push_back(static_cast<char>(flags));
  AppendBE(out, addr.size(), 2);
  out.append(addr);
  if (first != nullptr) out.append(*first);
}

void EncodeCreditFrame(std::string& out, const SortableId& id, std::uint32_t increment) {
  StartFrame(out, FrameKind::Credit, id);
  AppendBE(out, increment, 4);
}

void EncodeFinishFrame(std::string& out, const SortableId& id, FinishReason reason) {
  StartFrame(out, FrameKind::Finish, id);
  out.push_back(static_cast<char>(reason));
}

void EncodePingFrame(std::string& out, FrameKind pingOrPong, std::uint64_t token) {
  // A ping belongs to no stream, but a default id keeps the head the same size as in the other
  // kinds.
  StartFrame(out, pingOrPong, SortableId{});
  AppendBE(out, token, 8);
}

FinishReason ReasonFor(const Error& err) {
  namespace errc = boost::system::errc;
  const boost::system::error_code ec = err.Code();
  // An error that carries no code tells nothing about its cause.
  if (!ec) return FinishReason::Failed;
  // Every name lookup failure (no such host, no answer, a failing name
  // server) means the same to the program: the host cannot be reached.
  if (ec.category() == boost::asio::error::get_netdb_category()) return FinishReason::HostUnreachable;
  if (ec == errc::connection_refused) return FinishReason::Refused;
  if (ec == errc::network_unreachable) return FinishReason::NetUnreachable;
  if (ec == errc::host_unreachable) return FinishReason::HostUnreachable;
  // The dial's deadline ends it with timed_out as well.
  if (ec == errc::timed_out) return FinishReason::TimedOut;
  if (ec == errc::connection_reset) return FinishReason::Reset;
  return FinishReason::Failed;
}

std::uint8_t Socks5ReplyFor(FinishReason reason) {
  switch (reason) {
    case FinishReason::NotAllowed: return kSocksNotAllowed;
    case FinishReason::Refused: return kSocksRefused;
    case FinishReason::NetUnreachable: return kSocksNetUnreachable;
    // None of the reply codes above stands for a timeout, so it is told as an unreachable host.
    case FinishReason::HostUnreachable:
    case FinishReason::TimedOut: return kSocksHostUnreachable;
    // Also takes reason codes outside the enum, which DecodeFrame lets through.
    default: return kSocksGeneralFailure;
  }
}

int ConnectStatusFor(FinishReason reason) {
  switch (reason) {
    case FinishReason::TimedOut: return 504;
    case FinishReason::NotAllowed: return 403;
    default: return 502;
  }
}

}  // namespace burrow::tunnel
