/*
 * Asks the system whether a descriptor is a terminal and how large its window is.
 */
#include "base/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace burrow::terminal {

bool IsTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

WindowSize GetSize(int fd) {
  struct winsize ws {};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    WindowSize failed;
    // With a negative fd ioctl never ran, so errno would be left over from some earlier call.
    failed.err = Error::FromCode(
        boost::system::error_code(fd < 0 ? EBADF : errno, boost::system::system_category()));
    return failed;
  }
  WindowSize size;
  size.width = ws.ws_col;
  size.height = ws.ws_row;
  return size;
}

}  // namespace burrow::terminal
