// Writing all of a buffer to a descriptor: through a pipe that fills up and
// is interrupted by signals, and with the failures that stop it early.

#include "base/fd_write.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace burrow {
namespace {

// More than a pipe holds, so the writer blocks and writes in parts.
constexpr std::size_t kBlockSize = 1 << 20;
constexpr int kInterruptions = 20;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() { closeEnd(fds[0]); }
  void CloseWrite() { closeEnd(fds[1]); }
  int ReadEnd() const { return fds[0]; }
  int WriteEnd() const { return fds[1]; }

 private:
  static void closeEnd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds[2] = {-1, -1};
};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A signal handler installed without SA_RESTART, so a blocked write ends
// early (EINTR or a short count); put back on destruction.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &sa, &old_), 0);
  }
  ~Interrupter() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(FdWrite, GoesOnAfterInterruptionsUntilAllIsWritten) {
  Interrupter interrupter;
  Pipe p;
  const std::string block = Pattern(kBlockSize);
  const pthread_t writer = ::pthread_self();
  std::string got;

  std::thread reader([&] {
    // Interrupt only once the writer is blocked on a full pipe.
    const int capacity = ::fcntl(p.ReadEnd(), F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int queued = 0; queued < capacity && std::chrono::steady_clock::now() < deadline;) {
      ::ioctl(p.ReadEnd(), FIONREAD, &queued);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < kInterruptions; ++i) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(p.ReadEnd(), buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });

  const FdWriteResult res = WriteAll(p.WriteEnd(), block);
  p.CloseWrite();
  reader.join();

  EXPECT_FALSE(res.ec) << res.ec.message();
  EXPECT_EQ(res.written, block.size());
  EXPECT_TRUE(got == block) << "read " << got.size() << " of " << block.size() << " bytes";
}

TEST(FdWrite, SaysHowFarItGotAndWhyItStopped) {
  // Without this a write to a pipe nobody reads ends the test process.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);

  struct Case {
    const char* name;
    // Returns the descriptor to write to and the bytes it takes before failing.
    std::function<std::pair<int, std::size_t>(Pipe&)> setUp;
    int wantErrno;
  } cases[] = {
      {"full non-blocking pipe",
       [](Pipe& p) {
         ::fcntl(p.WriteEnd(), F_SETFL, ::fcntl(p.WriteEnd(), F_GETFL) | O_NONBLOCK);
         const int capacity = ::fcntl(p.WriteEnd(), F_GETPIPE_SZ);
         return std::pair{p.WriteEnd(), static_cast<std::size_t>(capacity)};
       },
       EAGAIN},
      {"pipe without a reader",
       [](Pipe& p) {
         p.CloseRead();
         return std::pair{p.WriteEnd(), std::size_t{0}};
       },
       EPIPE},
      {"read end of a pipe", [](Pipe& p) { return std::pair{p.ReadEnd(), std::size_t{0}}; },
       EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    const auto [fd, accepted] = c.setUp(p);
    const FdWriteResult res = WriteAll(fd, Pattern(kBlockSize));
    EXPECT_EQ(res.written, accepted);
    EXPECT_EQ(res.ec, boost::system::error_code(c.wantErrno, boost::system::system_category()))
        << res.ec.message();
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace burrow
