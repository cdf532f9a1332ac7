#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "processes.hpp"

namespace tunnel_bench {

// The hidden option that turns this program into the echo target's process.
inline constexpr const char* kServeEchoOption = "--serve-echo";

// The loopback echo target in a process of its own: ten thousand accepted
// sockets there and ten thousand SOCKS5 sockets here do not fit under one
// open-file limit. It listens on several ports, because the server's
// connects to one address and port share one range of ephemeral ports.
class EchoProcess {
 public:
  // Runs this program again with kServeEchoOption and waits until it has
  // printed its `ports` ports into `logPath`. Returns an error text.
  std::string Start(const std::string& logPath, int ports);

  const std::vector<std::uint16_t>& Ports() const { return ports_; }
  pid_t Pid() const { return child_.Pid(); }
  void Stop();

 private:
  ChildProcess child_;
  std::vector<std::uint16_t> ports_;
};

// The child's side: serves `ports` sets of targets on loopback, prints each
// echo port on standard output and runs until it is stopped. Returns an exit
// status only when the targets cannot start.
int ServeEcho(int ports);

}  // namespace tunnel_bench
