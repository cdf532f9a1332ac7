/*
 * Waits until one of a transfer's sockets has finished its TCP connect, then runs the callback
 * once. Add duplicates the descriptor, notes the socket's device and inode and posts the start of
 * the wait. When the socket turns writable, onReady asks the kernel for its TCP state and waits
 * on, drops it, or ends the watch and reports. Handlers share ownership of their Watched and test
 * its live flag before they touch the DialWatch, which may be gone by then.
 */
#include "tunnel/dial_watch.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace burrow::tunnel {

namespace {

// Whether `fd` still names the socket of that identity: curl may have
// closed it, and the number may have gone to another file since.
bool namesSocket(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

enum class Dial { Connecting, Connected, Failed };

Dial dialOf(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Dial::Failed;
  switch (info.tcpi_state) {
    case TCP_SYN_SENT: return Dial::Connecting;
    case TCP_CLOSE: return Dial::Failed;
    // States past the handshake count too, such as a connection the peer has already begun to
    // close.
    default: return Dial::Connected;
  }
}

}  // namespace

DialWatch::DialWatch(const asio::any_io_executor& ex, Dialled dialled)
    : ex_(ex), dialled_(std::move(dialled)) {}

DialWatch::~DialWatch() { Close(); }

void DialWatch::Add(curl_socket_t fd) {
  if (closed_) return;
  dropAbandoned();
  // Unwatched when any of this fails: the connect bound still holds.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  auto w = std::make_shared<Watched>(ex_, fd);
  struct stat st {};
  boost::system::error_code ec;
  if (::fstat(copy, &st) == 0) w->dup.assign(copy, ec);
  // assign takes over the copy only when it succeeds; otherwise it still has to be closed here.
  if (!w->dup.is_open()) {
    ::close(copy);
    return;
  }
  w->dev = st.st_dev;
  w->ino = st.st_ino;
  watched_.push_back(w);
  asio::post(ex_, [this, w] {
    if (w->live) wait(w);
  });
}

void DialWatch::Close() {
  closed_ = true;
  for (auto& w : watched_) {
    w->live = false;
    boost::system::error_code ignored;
    w->dup.close(ignored);
  }
  watched_.clear();
}

void DialWatch::wait(const std::shared_ptr<Watched>& w) {
  w->dup.async_wait(asio::posix::descriptor_base::wait_write, [this, w](boost::system::error_code ec) {
    if (w->live) onReady(w, ec);
  });
}

void DialWatch::onReady(const std::shared_ptr<Watched>& w, boost::system::error_code ec) {
  if (ec || !namesSocket(w->curlFd, w->dev, w->ino)) {
    drop(w);
    return;
  }
  switch (dialOf(w->dup.native_handle())) {
    case Dial::Connecting:
      wait(w);
      return;
    case Dial::Failed:
      drop(w);
      return;
    case Dial::Connected:
      // Comes before the callback, so that handlers still pending for other sockets find live
      // false and cannot report a second time.
      Close();
      dialled_();
      return;
  }
}

void DialWatch::dropAbandoned() {
  // Collected first because drop erases from watched_, which would upset a loop over it.
  std::vector<std::shared_ptr<Watched>> gone;
  for (const auto& w : watched_)
    if (!namesSocket(w->curlFd, w->dev, w->ino)) gone.push_back(w);
  for (const auto& w : gone) drop(w);
}

void DialWatch::drop(const std::shared_ptr<Watched>& w) {
  // Cleared before the close, which completes a pending wait with an error; its handler then does
  // nothing.
  w->live = false;
  boost::system::error_code ignored;
  w->dup.close(ignored);
  watched_.erase(std::remove(watched_.begin(), watched_.end(), w), watched_.end());
}

}  // namespace burrow::tunnel
