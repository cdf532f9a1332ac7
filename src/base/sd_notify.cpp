/*
 * Sends one state datagram to the Unix socket named in the environment, opening and closing a
 * socket for each call. An unset or empty variable counts as success; a bad address or a failed
 * system call comes back as an Error.
 */
#include "base/sd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace burrow {

Error SdNotify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const std::string_view path(name);
  // A path socket, or one in the abstract namespace written with a leading "@".
  if (path.front() != '/' && path.front() != '@')
    return Error::New("notify socket: unsupported address \"" + std::string(path) + "\"");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path needs room for its closing NUL, an abstract name does not: with Linux's 108 bytes, 107
  // against 108.
  if (path.size() > sizeof addr.sun_path - (path.front() == '/' ? 1 : 0))
    return Error::New("notify socket: address too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';
  // Counts just the name's bytes, since trailing zeros would become part of an abstract name.
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("notify socket: ") + std::strerror(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), addrLen);
  } while (sent < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  const int sendErr = errno;
  ::close(fd);
  if (sent < 0) return Error::New(std::string("notify socket: ") + std::strerror(sendErr));
  return {};
}

}  // namespace burrow
