/*
 * Lifts the soft descriptor limit as far as allowed, silently keeping the old one on failure.
 */
#include "base/file_limit.hpp"

#include <sys/resource.h>

namespace burrow {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace burrow
