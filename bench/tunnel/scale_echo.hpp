#pragma once

#include <cstdint>
#include <string>

#include "processes.hpp"

namespace tunnel_bench {

// The hidden option that turns this program into the echo target's process.
inline constexpr const char* kServeEchoOption = "--serve-echo";

// The loopback echo target in a process of its own: ten thousand accepted
// sockets there and ten thousand SOCKS5 sockets here do not fit under one
// open-file limit.
class EchoProcess {
 public:
  // Runs this program again with kServeEchoOption and waits until it has
  // printed its port into `logPath`. Returns an error text.
  std::string Start(const std::string& logPath);

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return child_.Pid(); }
  void Stop();

 private:
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

// The child's side: serves the targets on loopback, prints the echo port on
// standard output and runs until it is stopped. Returns an exit status only
// when the targets cannot start.
int ServeEcho();

}  // namespace tunnel_bench
