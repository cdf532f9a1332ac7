#pragma once

// A `burrow server` process that runs while the test talks to it, and the
// small clients the server tests use.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "e2e/free_port.hpp"

extern char** environ;

namespace burrow::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args) {
    const char* bin = std::getenv("BURROW_BIN");
    if (!bin) {
      ADD_FAILURE() << "BURROW_BIN is not set";
      return;
    }
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<std::string> argvText{bin, "server"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, bin, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Reads the log until a line holds `needle`; false on timeout or exit.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (log_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || err_ < 0) return false;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return log_.find(needle) != std::string::npos;
      log_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the listener: the log line, then a successful connect.
  bool WaitReady(std::uint16_t port) {
    if (!WaitForLog("listening for incoming messages.")) return false;
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return true;
      ::usleep(10000);
    }
    return false;
  }

  const std::string& Log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
};

}  // namespace burrow::testing
