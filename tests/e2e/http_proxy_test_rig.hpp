#pragma once

// What the HTTP proxy end-to-end tests share: a `burrow server` and a
// `burrow client` as processes on loopback, real clients (curl) run to
// completion, and loopback targets on an event loop of their own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "e2e/free_port.hpp"

extern char** environ;

namespace burrow::e2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using burrow::testing::FreePort;

inline std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The environment without proxy settings: the server's HTTP client and curl
// would otherwise send loopback requests to a proxy of the machine.
class CleanEnvironment {
 public:
  CleanEnvironment() {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy")
        continue;
      entries_.push_back(std::move(entry));
    }
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

inline std::string BurrowBin() {
  const char* bin = std::getenv("BURROW_BIN");
  return bin ? bin : "";
}

// A program that runs while the test talks to it. Its standard error is
// collected in the background; it is killed and reaped at the end.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    CleanEnvironment env;
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.get()) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    reader_ = std::thread([this, fd = errPipe[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        if (n > 0) {
          std::lock_guard lock(mu_);
          log_.append(buf, static_cast<std::size_t>(n));
        }
      }
      ::close(fd);
    });
  }

  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  pid_t Pid() const { return pid_; }

  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
};

inline bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct TunnelOptions {
  bool serverHttp = true;
  bool clientHttp = true;
};

// `burrow server` and a `burrow client` connected to it, each on its own
// free loopback port.
class Tunnel {
 public:
  explicit Tunnel(TunnelOptions opts = {})
      : serverPort(FreePort()), socksPort(FreePort()), httpPort(FreePort()) {
    server_ = std::make_unique<Process>(std::vector<std::string>{
        BurrowBin(), "server", "--addr", Loopback(serverPort),
        std::string("--http=") + (opts.serverHttp ? "true" : "false")});
    if (!server_->WaitForLog("listening for incoming messages.") || !WaitForPort(serverPort)) {
      ADD_FAILURE() << "the server did not start:\n" << server_->Log();
      return;
    }
    std::vector<std::string> args{BurrowBin(), "client", "--remote",
                                  "ws://" + Loopback(serverPort), "--addr", Loopback(socksPort)};
    if (opts.clientHttp) {
      args.push_back("--http");
      args.push_back("--http-addr");
      args.push_back(Loopback(httpPort));
    }
    client_ = std::make_unique<Process>(args);
    // The SOCKS5 port logs once it is bound; the HTTP port has no such line.
    if (!client_->WaitForLog("socks5 listen address") || !WaitForPort(socksPort) ||
        (opts.clientHttp && !WaitForPort(httpPort))) {
      ADD_FAILURE() << "the client did not start:\n" << client_->Log();
      return;
    }
    ready_ = true;
  }

  bool Ready() const { return ready_; }
  std::string ClientLog() const { return client_ ? client_->Log() : ""; }
  bool WaitForClientLog(const std::string& needle) const {
    return client_ && client_->WaitForLog(needle);
  }
  std::string ServerLog() const { return server_ ? server_->Log() : ""; }
  pid_t ServerPid() const { return server_ ? server_->Pid() : -1; }
  pid_t ClientPid() const { return client_ ? client_->Pid() : -1; }
  std::string HttpProxy() const { return "http://" + Loopback(httpPort); }
  std::string ConnectProxy() const { return "http://" + Loopback(socksPort); }

  const std::uint16_t serverPort;
  const std::uint16_t socksPort;
  const std::uint16_t httpPort;

 private:
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
  bool ready_ = false;
};

struct ProgramResult {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs a program to completion; one still running after `limit` is
// killed.
inline ProgramResult RunProgram(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
  ProgramResult result;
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
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  CleanEnvironment env;
  pid_t pid = -1;
  const int spawnErr = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.get());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawnErr != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawnErr);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << argv[0] << " did not finish in time";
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

// An event loop on a thread of its own, for the targets a test runs.
class BackgroundLoop {
 public:
  BackgroundLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~BackgroundLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `f` on the loop and returns its result, so that the test reads the
  // targets' state without racing them.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A directory for the files a test hands to curl; removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("burrow-http-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name, const std::string& content) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace burrow::e2e
