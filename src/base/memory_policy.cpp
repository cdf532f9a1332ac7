#include "base/memory_policy.hpp"

#include <malloc.h>

namespace burrow {

namespace {

// glibc's own default; setting it explicitly is what stops the drift.
constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace

void ReturnLargeBlocksToSystem() { ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

}  // namespace burrow
