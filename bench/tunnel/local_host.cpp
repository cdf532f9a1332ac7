/*
 * Answers questions about the local machine: loopback ports, the path of the burrow binary and the
 * usable cores. The port helpers each open a short-lived IPv4 socket and close it before
 * returning, so no port stays reserved between calls.
 */
#include "local_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tunnel_bench {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Port 0 lets the kernel choose; getsockname then writes its choice back into the same struct.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool LoopbackAccepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string DefaultBurrowBin() {
#ifdef BURROW_DEFAULT_BIN
  if (std::filesystem::exists(BURROW_DEFAULT_BIN)) return BURROW_DEFAULT_BIN;
#endif
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // For a program at /b/bench/tool this gives /b/src/burrow.
  return (self.parent_path().parent_path() / "src" / "burrow").string();
}

int CoreCount() {
  cpu_set_t set;
  // The affinity mask respects limits such as taskset; the count of online cores is only the
  // fallback.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace tunnel_bench
