#pragma once

#include <cstddef>
#include <cstdint>

namespace tunnel_bench {

// Bulk streams carry the byte (offset % kPatternPeriod) at every offset, so
// either end checks each received chunk with one memcmp. A prime period keeps
// a shifted or repeated chunk from matching by accident.
inline constexpr std::size_t kPatternPeriod = 251;

// Largest chunk read or written in one call on a bulk stream.
inline constexpr std::size_t kChunkBytes = 256 * 1024;

// kChunkBytes of stream content starting at `offset`.
const std::uint8_t* PatternAt(std::uint64_t offset);

}  // namespace tunnel_bench
