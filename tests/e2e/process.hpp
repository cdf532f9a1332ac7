#pragma once

// Runs the programs of the end-to-end tests: burrow ($BURROW_BIN) in the
// background (Process: collects its output while it runs, sends it signals
// and waits for its end; standard output can be a pseudo-terminal; a
// process still running when its handle goes away is killed by its id and
// reaped), and any program to completion (RunToEnd, RunBurrow).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "e2e/free_port.hpp"

extern char** environ;

namespace burrow::testing {

using namespace std::chrono_literals;

inline std::string BurrowBin() {
  const char* bin = std::getenv("BURROW_BIN");
  return bin ? bin : "";
}

// A child's environment: this process's, or a copy of it without the proxy
// variables, for children whose HTTP client must not take a proxy of the
// machine's.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(bool withoutProxies) {
    if (!withoutProxies) return;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      const std::string name = ascii::ToLower(std::string_view(entry).substr(0, entry.find('=')));
      if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy")
        continue;
      entries_.push_back(std::move(entry));
    }
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// A child's argument vector: `args` as strings, `view` as exec wants it.
struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) view.push_back(s.data());
    view.push_back(nullptr);
  }
  std::vector<std::string> args;
  std::vector<char*> view;
};

class Process {
 public:
  struct Options {
    bool stdoutPty = false;  // standard output on a pseudo-terminal
    unsigned short ptyRows = 24;
    unsigned short ptyCols = 160;
    bool withoutProxyEnv = false;  // see ChildEnvironment
    // The child's RLIMIT_NOFILE, soft and hard, when not 0: prlimit(1) sets
    // it in the child and then execs burrow, so nothing else is affected.
    unsigned fileLimit = 0;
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

    std::string bin = BurrowBin();
    std::vector<std::string> argvText{bin};
    if (opts.fileLimit != 0) {
      const std::string limit = std::to_string(opts.fileLimit);
      argvText = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, bin};
      bin = argvText[0];
    }
    argvText.insert(argvText.end(), args.begin(), args.end());
    Argv argv(std::move(argvText));
    ChildEnvironment env(opts.withoutProxyEnv);
    const int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.view.data(), env.get());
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

// Whether 127.0.0.1:`port` accepts a connection within `limit`.
inline bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  namespace asio = boost::asio;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct ProcessResult {
  std::string out;
  std::string err;
  int exitStatus = -1;  // -1 when the process did not exit normally
  bool timedOut = false;
};

// Runs `argv` (argv[0] looked up on PATH) to completion with /dev/null as
// standard input and pipes as standard output and error, so that burrow's
// logger writes its plain form. One still running after `timeout` is
// killed.
inline ProcessResult RunToEnd(std::vector<std::string> argvText, bool withoutProxyEnv,
                              std::chrono::milliseconds timeout) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  Argv argv(std::move(argvText));
  ChildEnvironment env(withoutProxyEnv);
  pid_t pid = -1;
  const int spawnErr =
      ::posix_spawnp(&pid, argv.view[0], &actions, nullptr, argv.view.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawnErr != 0) {
    ADD_FAILURE() << "cannot start " << argv.args[0] << ": " << std::strerror(spawnErr);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }

  // Both pipes are drained together so that neither can fill up and stall
  // the child.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

// burrow with `args`, to completion.
inline ProcessResult RunBurrow(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = 10s) {
  const std::string bin = BurrowBin();
  if (bin.empty()) {
    ADD_FAILURE() << "BURROW_BIN is not set";
    return {};
  }
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(std::move(argv), false, timeout);
}

}  // namespace burrow::testing
