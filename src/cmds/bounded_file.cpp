/*
 * Reads a small file into a string through the POSIX calls, in pieces of at most 4096 bytes, and
 * closes the descriptor whether or not reading failed.
 */
#include "cmds/bounded_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace burrow::cmds {

Error ReadBoundedFile(const std::string& path, std::size_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  out.clear();
  char buf[4096];
  Error err;
  while (!err) {
    // out holds at most limit bytes here, so with limit 4096 a full first read leaves want at 1,
    // and that one byte proves the file too large.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
    } else if (n == 0) {
      break;
    } else {
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > limit) err = Error::New(fmt::format("{}: larger than {} bytes", path, limit));
    }
  }
  ::close(fd);
  return err;
}

}  // namespace burrow::cmds
