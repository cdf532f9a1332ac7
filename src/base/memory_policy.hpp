#pragma once

namespace burrow {

// Makes freed large blocks go back to the system at once. Call first thing
// in main, before any thread starts.
//
// glibc serves blocks of 128 KiB and more from mmap and unmaps them on
// free, but raises that threshold (up to 32 MiB) after the first such free:
// from then on one large WebSocket message per connection leaves its memory
// in the allocator's per-thread arenas, and RSS follows the largest
// messages ever seen instead of what is in flight. A fixed threshold keeps
// glibc's default behaviour without that drift.
void ReturnLargeBlocksToSystem();

}  // namespace burrow
