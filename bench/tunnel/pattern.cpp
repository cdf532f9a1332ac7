/*
 * Fills a table with the repeating stream bytes once, so that PatternAt only has to return a
 * pointer into it.
 */
#include "pattern.hpp"

#include <array>

namespace tunnel_bench {

namespace {

struct Pattern {
  // The extra period keeps a full chunk readable from the last start, 250.
  std::array<std::uint8_t, kChunkBytes + kPatternPeriod> bytes;
  Pattern() {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i % kPatternPeriod);
    }
  }
};

const Pattern kPattern;

}  // namespace

const std::uint8_t* PatternAt(std::uint64_t offset) {
  return kPattern.bytes.data() + offset % kPatternPeriod;
}

}  // namespace tunnel_bench
