#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tunnel_bench {

// Which process listens on a loopback port. A port that accepts is not yet
// a started child's: another program may have bound it between the pick
// and the child's bind.
class LoopbackListeners {
 public:
  // The TCP sockets listening on 127.0.0.1 or on every address, read once
  // from the kernel. Returns an error text.
  std::string Read();

  // Whether process `pid` holds one of the sockets listening on `port`.
  bool HeldBy(pid_t pid, std::uint16_t port) const;

 private:
  std::multimap<std::uint16_t, ino_t> byPort_;
};

}  // namespace tunnel_bench
