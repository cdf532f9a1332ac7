#pragma once

#include <sys/types.h>

namespace soak {

// What one process holds now, read from /proc; -1 where it cannot be read
// (the process has gone).
struct ProcStats {
  int fds = -1;            // open descriptors (/proc/PID/fd)
  double rssMiB = -1;      // resident set (VmRSS)
  double cpuSeconds = -1;  // user + system so far
};

ProcStats ReadProcStats(pid_t pid);

}  // namespace soak
