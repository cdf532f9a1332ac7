#pragma once

namespace burrow {

// Raises the soft limit of open files to the hard limit. Every proxied
// connection holds a descriptor, and the usual soft limit of 1024 would cap
// a tunnel far below what it must carry.
void RaiseOpenFileLimit();

}  // namespace burrow
