/*
 * Read takes a snapshot of the listening IPv4 TCP sockets from the kernel's sock_diag netlink
 * interface and stores each socket's inode under its port. HeldBy matches those inodes against the
 * socket links in a process's /proc fd directory, which it reads live. Read must therefore come
 * before HeldBy, and again whenever a new listener may have appeared, since a port missing from
 * the snapshot counts as not held.
 */
#include "listeners.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tunnel_bench {

namespace {

// One receive of the dump; the kernel fills it with whole messages.
constexpr std::size_t kDumpChunk = 32 * 1024;
constexpr const char* kSocketLink = "socket:[";

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string sysError(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// The inode behind /proc/PID/fd/N when it is a socket, else 0.
ino_t socketInode(const std::filesystem::path& link) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(link, ec).string();
  // A socket link reads like socket:[12345]; strtoull starts after the prefix and stops at the
  // bracket, giving 12345.
  if (ec || target.rfind(kSocketLink, 0) != 0) return 0;
  return static_cast<ino_t>(std::strtoull(target.c_str() + std::strlen(kSocketLink), nullptr, 10));
}

}  // namespace

std::string LoopbackListeners::Read() {
  byPort_.clear();
  const Fd nl{socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return sysError("sock_diag socket");
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // The states field is a bit mask indexed by TCP state, so connected sockets on the same port
  // stay out of the dump.
  ask.req.idiag_states = 1u << TCP_LISTEN;
  if (send(nl.fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    return sysError("sock_diag request");
  }
  std::vector<char> buf(kDumpChunk);
  for (;;) {
    ssize_t len = recv(nl.fd, buf.data(), buf.size(), 0);
    if (len < 0) return sysError("sock_diag dump");
    // One datagram may carry several messages and the dump may span several datagrams, so only
    // NLMSG_DONE ends the read with success.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) return "sock_diag dump: error reply";
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const std::uint32_t addr = ntohl(m->id.idiag_src[0]);
      if (addr != INADDR_LOOPBACK && addr != INADDR_ANY) continue;
      // Several sockets can listen on one port, so none may replace another here.
      byPort_.emplace(ntohs(m->id.idiag_sport), static_cast<ino_t>(m->idiag_inode));
    }
  }
}

bool LoopbackListeners::HeldBy(pid_t pid, std::uint16_t port) const {
  const auto [first, last] = byPort_.equal_range(port);
  if (first == last) return false;
  // The process may end meanwhile: no iteration that throws.
  std::error_code ec;
  // If the directory cannot be opened, ec is set, the loop is skipped and the answer is false.
  std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
    const ino_t inode = socketInode(entry->path());
    if (inode == 0) continue;
    for (auto it = first; it != last; ++it) {
      if (it->second == inode) return true;
    }
  }
  return false;
}

}  // namespace tunnel_bench
