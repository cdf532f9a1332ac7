#pragma once

// Runs burrow ($BURROW_BIN) in the background for end-to-end tests:
// collects its output while it runs, sends it signals and waits for its
// end. Standard output can be a pseudo-terminal. A process still running
// when its handle goes away is killed (by its id) and reaped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/free_port.hpp"

extern char** environ;

namespace burrow::e2e {

using namespace std::chrono_literals;

inline std::string BurrowBin() {
  const char* bin = std::getenv("BURROW_BIN");
  return bin ? bin : "";
}

using burrow::testing::FreePort;

class Process {
 public:
  struct Options {
    bool stdoutPty = false;  // standard output on a pseudo-terminal
    unsigned short ptyRows = 24;
    unsigned short ptyCols = 160;
  };

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  bool Start(const std::vector<std::string>& args) { return Start(args, Options{}); }

  bool Start(const std::vector<std::string>& args, Options opts) {
    int outRead = -1, outWrite = -1, errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;
    std::string slaveName;
    if (opts.stdoutPty) {
      outRead = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (outRead < 0 || ::grantpt(outRead) != 0 || ::unlockpt(outRead) != 0) return false;
      slaveName = ::ptsname(outRead);
      winsize ws{};
      ws.ws_row = opts.ptyRows;
      ws.ws_col = opts.ptyCols;
      ::ioctl(outRead, TIOCSWINSZ, &ws);
    } else {
      int outPipe[2];
      if (::pipe2(outPipe, O_CLOEXEC) != 0) return false;
      outRead = outPipe[0];
      outWrite = outPipe[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (opts.stdoutPty)
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, slaveName.c_str(), O_RDWR | O_NOCTTY, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

    const std::string bin = BurrowBin();
    std::vector<std::string> argvText{bin};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (outWrite >= 0) ::close(outWrite);
    ::close(errPipe[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(outRead);
      ::close(errPipe[0]);
      return false;
    }
    readers_.emplace_back([this, fd = outRead] { drain(fd, out_); });
    readers_.emplace_back([this, fd = errPipe[0]] { drain(fd, err_); });
    return true;
  }

  pid_t Pid() const { return pid_; }

  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Standard output and error together, for failure messages.
  std::string All() const {
    std::lock_guard lock(mu_);
    return "--- stdout:\n" + out_ + "--- stderr:\n" + err_;
  }

  // True once `needle` has appeared on standard output or error.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
    });
  }

  void Signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status, or none when it did not exit normally in time.
  std::optional<int> Wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    finishReading();
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      finishReading();
      return false;
    }
    return true;
  }

 private:
  // Once the process has ended: what it wrote last may still be in the
  // pipes, so its output is whole only when the readers reach the end.
  void finishReading() {
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  void drain(int fd, std::string& sink) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end, or EIO once the pty's last writer is gone
      std::lock_guard lock(mu_);
      sink.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  void reap() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::vector<std::thread> readers_;
};

}  // namespace burrow::e2e
