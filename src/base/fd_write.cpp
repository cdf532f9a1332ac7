/*
 * Writes a whole buffer by repeating write() from the offset reached so far. On failure `written`
 * still tells how many bytes went out before the error.
 */
#include "base/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace burrow {

FdWriteResult WriteAll(int fd, std::string_view bytes) {
  FdWriteResult res;
  while (res.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + res.written, bytes.size() - res.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      res.ec = boost::system::error_code(errno, boost::system::system_category());
      return res;
    }
    res.written += static_cast<std::size_t>(n);
  }
  return res;
}

}  // namespace burrow
