#pragma once

// What the HTTP proxy end-to-end tests share: a `burrow server` and a
// `burrow client` as processes on loopback, real clients (curl) run to
// completion, and loopback targets on an event loop of their own.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "e2e/process.hpp"

namespace burrow::e2e {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::FreePort;
using testing::Process;
using testing::WaitForPort;

inline std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct TunnelOptions {
  bool serverHttp = true;
  bool clientHttp = true;
  // Off: the program's CONNECT or SOCKS5 is answered after the server's
  // dial, so that a failure gets its answer.
  bool clientEarlyOpen = true;
};

// `burrow server` and a `burrow client` connected to it, each on its own
// free loopback port.
class Tunnel {
 public:
  explicit Tunnel(TunnelOptions opts = {})
      : serverPort(FreePort()), socksPort(FreePort()), httpPort(FreePort()) {
    const Process::Options noProxyEnv{.withoutProxyEnv = true};
    server_ = std::make_unique<Process>();
    if (!server_->Start({"server", "--addr", Loopback(serverPort),
                         std::string("--http=") + (opts.serverHttp ? "true" : "false")},
                        noProxyEnv) ||
        !server_->WaitFor("listening for incoming messages.") || !WaitForPort(serverPort)) {
      ADD_FAILURE() << "the server did not start:\n" << server_->All();
      return;
    }
    std::vector<std::string> args{"client", "--remote", "ws://" + Loopback(serverPort), "--addr",
                                  Loopback(socksPort)};
    if (!opts.clientEarlyOpen) args.push_back("--early-open=false");
    if (opts.clientHttp) {
      args.push_back("--http");
      args.push_back("--http-addr");
      args.push_back(Loopback(httpPort));
    }
    client_ = std::make_unique<Process>();
    // Each port logs once it is bound.
    if (!client_->Start(args, noProxyEnv) || !client_->WaitFor("socks5 listen address") ||
        !WaitForPort(socksPort) ||
        (opts.clientHttp && (!client_->WaitFor("http listen address") || !WaitForPort(httpPort)))) {
      ADD_FAILURE() << "the client did not start:\n" << client_->All();
      return;
    }
    ready_ = true;
  }

  bool Ready() const { return ready_; }
  std::string ClientLog() const { return client_ ? client_->Err() : ""; }
  bool WaitForClientLog(const std::string& needle) const {
    return client_ && client_->WaitFor(needle);
  }
  std::string ServerLog() const { return server_ ? server_->Err() : ""; }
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

using ProgramResult = testing::ProcessResult;

// Runs a program (curl, say) to completion without the machine's proxy
// variables; one still running after `limit` is killed.
inline ProgramResult RunProgram(std::vector<std::string> argv, std::chrono::milliseconds limit = 30s) {
  const std::string name = argv.empty() ? "" : argv[0];
  ProgramResult result = testing::RunToEnd(std::move(argv), true, limit);
  if (result.timedOut) ADD_FAILURE() << name << " did not finish in time";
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
