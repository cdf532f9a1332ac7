#pragma once

#include <array>
#include <cstdint>

namespace tunnel_bench {

// The 8-byte big-endian counts of the bulk targets' protocol.
inline std::array<std::uint8_t, 8> EncodeCount(std::uint64_t n) {
  std::array<std::uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  return out;
}

inline std::uint64_t DecodeCount(const std::array<std::uint8_t, 8>& in) {
  std::uint64_t n = 0;
  for (std::uint8_t b : in) n = (n << 8) | b;
  return n;
}

}  // namespace tunnel_bench
