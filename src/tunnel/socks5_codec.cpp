/*
 * Decodes the client's side of a SOCKS5 handshake from bytes already received and builds the
 * server's answers; it does no I/O and keeps no state between calls. The parsers expect a message
 * to start at the front of the span, so after an incomplete result the caller passes the same
 * bytes again with more behind them. On success, Size gives the bytes the message took, and what
 * follows them is left alone. A request that is turned down gives a status, which RefusalCode maps
 * to the code that Reply puts on the wire.
 */
#include "tunnel/socks5_codec.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace burrow::tunnel::socks5 {

const Error ErrNotSocks = Error::New("not a socks protocol");

namespace {

// Offsets of the request.
constexpr std::size_t kCommandAt = 1;
constexpr std::size_t kAddrTypeAt = 3;
constexpr std::size_t kAddrAt = 4;
constexpr std::size_t kPortSize = 2;
constexpr std::size_t kIPv4Size = 4;
constexpr std::size_t kIPv6Size = 16;

// Offsets of the greeting.
constexpr std::size_t kMethodCountAt = 1;
constexpr std::size_t kGreetingHead = 2;

void appendHex(std::string& out, unsigned group) { fmt::format_to(std::back_inserter(out), "{:x}", group); }

}  // namespace

bool IsGreeting(std::span<const std::uint8_t> data) {
  return data.size() >= kGreetingHead && data[0] == kVersion;
}

// True only while the version byte or nothing has arrived; from two bytes on, IsGreeting decides.
bool MayBeGreeting(std::span<const std::uint8_t> data) {
  return data.empty() || (data.size() < kGreetingHead && data[0] == kVersion);
}

bool ParseGreeting(std::span<const std::uint8_t> data, Greeting& out) {
  if (data.size() < kGreetingHead) return false;
  // The head plus one byte per offered method: 05 02 00 02 gives 2 + 2 = 4. A count of 0 is
  // accepted with size 2 and leaves NoAuth false.
  const std::size_t size = kGreetingHead + data[kMethodCountAt];
  if (data.size() < size) return false;
  const auto methods = data.subspan(kGreetingHead, size - kGreetingHead);
  out.Size = size;
  out.NoAuth = std::find(methods.begin(), methods.end(), kMethodNoAuth) != methods.end();
  return true;
}

std::array<std::uint8_t, 2> MethodSelection(bool noAuth) {
  return {kVersion, noAuth ? kMethodNoAuth : kMethodNoneAcceptable};
}

// The two statuses that refuse nothing give 0, which is also the success code, so call this only
// for a refusal.
std::uint8_t RefusalCode(RequestStatus status) {
  switch (status) {
    case RequestStatus::kIncomplete:
    case RequestStatus::kComplete:
      return 0;
    case RequestStatus::kCommandNotSupported:
      return kReplyCommandNotSupported;
    case RequestStatus::kAddressTypeNotSupported:
      return kReplyAddressTypeNotSupported;
    case RequestStatus::kEmptyHost:
      return kReplyHostUnreachable;
    case RequestStatus::kNotSocks:
      break;
  }
  return kReplyGeneralFailure;
}

std::array<std::uint8_t, 10> Reply(std::uint8_t code) {
  return {kVersion, code, 0x00, kAddrIPv4, 0, 0, 0, 0, 0, 0};
}

std::string FormatIPv6(std::span<const std::uint8_t, 16> addr) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{addr[2 * i]} << 8) | addr[2 * i + 1];

  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return fmt::format("{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);

  // The longest run of two or more zero groups becomes "::"; the first
  // one wins a tie.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own ++i steps over the last group of the run. For 2001:db8::1 the run starts at
      // 2 with length 5, so i goes to 6 and then to 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendHex(out, groups[i]);
  }
  return out;
}

RequestStatus ParseRequest(std::span<const std::uint8_t> data, Request& out) {
  // Each byte is judged once it is there, in wire order.
  if (data.empty()) return RequestStatus::kIncomplete;
  if (data[0] != kVersion) return RequestStatus::kNotSocks;
  if (data.size() <= kCommandAt) return RequestStatus::kIncomplete;
  if (data[kCommandAt] != kCommandConnect) return RequestStatus::kCommandNotSupported;
  // The reserved byte at offset 2 is waited for but not checked.
  if (data.size() <= kAddrTypeAt) return RequestStatus::kIncomplete;

  std::size_t addrSize = 0;
  switch (data[kAddrTypeAt]) {
    case kAddrIPv4:
      addrSize = kIPv4Size;
      break;
    case kAddrIPv6:
      addrSize = kIPv6Size;
      break;
    case kAddrDomain:
      if (data.size() <= kAddrAt) return RequestStatus::kIncomplete;
      // No name at all would leave the server's own host to dial.
      if (data[kAddrAt] == 0) return RequestStatus::kEmptyHost;
      // The length byte counts too: an 11-byte name gives 12, and a request of 4 + 12 + 2 = 18
      // bytes.
      addrSize = 1 + std::size_t{data[kAddrAt]};
      break;
    default:
      return RequestStatus::kAddressTypeNotSupported;
  }
  const std::size_t size = kAddrAt + addrSize + kPortSize;
  // Past this check the fixed offsets below are within the data. `out` is written only on
  // completion.
  if (data.size() < size) return RequestStatus::kIncomplete;

  std::string host;
  switch (data[kAddrTypeAt]) {
    case kAddrIPv4:
      host = fmt::format("{}.{}.{}.{}", data[4], data[5], data[6], data[7]);
      break;
    case kAddrIPv6:
      host = FormatIPv6(data.subspan<kAddrAt, kIPv6Size>());
      break;
    default:
      host.assign(reinterpret_cast<const char*>(data.data()) + kAddrAt + 1, data[kAddrAt]);
      break;
  }
  // High byte first: 01 bb is 443.
  const unsigned port = (unsigned{data[size - 2]} << 8) | data[size - 1];

  // Brackets depend on the text, not the address type: 2001:db8::1 becomes [2001:db8::1]:443,
  // while an IPv4-mapped address, already dotted by FormatIPv6, gets none.
  out.Address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                     : fmt::format("[{}]:{}", host, port);
  out.Size = size;
  return RequestStatus::kComplete;
}

}  // namespace burrow::tunnel::socks5
