#include "tunnel/socks5_codec.hpp"

#include <fmt/format.h>

namespace burrow::tunnel::socks5 {

const Error ErrNotSocks = Error::New("not a socks protocol");

namespace {

// Offsets of the request.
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

std::size_t GreetingSize(std::span<const std::uint8_t> data) {
  if (data.size() < kGreetingHead) return 0;
  const std::size_t size = kGreetingHead + data[kMethodCountAt];
  return data.size() >= size ? size : 0;
}

std::size_t RequestSize(std::span<const std::uint8_t> data) {
  if (data.size() <= kAddrTypeAt) return 0;
  switch (data[kAddrTypeAt]) {
    case kAddrIPv4:
      return kAddrAt + kIPv4Size + kPortSize;
    case kAddrIPv6:
      return kAddrAt + kIPv6Size + kPortSize;
    case kAddrDomain:
      if (data.size() <= kAddrAt) return 0;
      return kAddrAt + 1 + data[kAddrAt] + kPortSize;
    default:
      return kAddrAt + kPortSize;
  }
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
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendHex(out, groups[i]);
  }
  return out;
}

bool ParseRequest(std::span<const std::uint8_t> data, Request& out) {
  const std::size_t size = RequestSize(data);
  if (size == 0 || data.size() < size) return false;

  std::string host;
  switch (data[kAddrTypeAt]) {
    case kAddrIPv4:
      host = fmt::format("{}.{}.{}.{}", data[4], data[5], data[6], data[7]);
      break;
    case kAddrIPv6:
      host = FormatIPv6(data.subspan<kAddrAt, kIPv6Size>());
      break;
    case kAddrDomain:
      host.assign(reinterpret_cast<const char*>(data.data()) + kAddrAt + 1, data[kAddrAt]);
      break;
    default:
      break;
  }
  const unsigned port = (unsigned{data[size - 2]} << 8) | data[size - 1];

  out.Address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                     : fmt::format("[{}]:{}", host, port);
  out.Size = size;
  return true;
}

}  // namespace burrow::tunnel::socks5
