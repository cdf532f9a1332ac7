#pragma once

// Two test hosts in network namespaces for fault tests: the client's host
// (10.77.0.1) and the server's (10.77.0.2), joined by a veth pair, or by a
// path through vde_switch and wirefilter that adds delay and loss. Set-up and
// removal live in netns_rig.sh, which this fixture runs as a child that holds
// the rig while its standard input is open: when the test ends, even by a
// crash or SIGKILL, the pipe closes and the script removes every namespace,
// link, bridge, tap and process it made. Code runs in a namespace on a thread
// of its own (In): sockets it makes and processes it starts stay there.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"
#include "e2e/process.hpp"

namespace burrow::robustness {

using namespace std::chrono_literals;
using e2e::Fd;
using testing::Process;

inline constexpr const char* kClientHostAddr = "10.77.0.1";
inline constexpr const char* kServerHostAddr = "10.77.0.2";
// Inside their own namespaces every port is free.
inline constexpr std::uint16_t kServerPort = 1088;
inline constexpr std::uint16_t kSocksPort = 1080;
inline constexpr std::uint16_t kHttpPort = 1086;
// Set-up of a rig on a loaded machine: a few dozen ip commands.
inline constexpr auto kRigSetUp = 30s;

inline std::string RigScript() { return BURROW_NETNS_RIG; }

// Runs `fn` on a thread that has entered the network namespace `ns` and
// returns its result; an empty optional when the namespace cannot be entered.
template <class F>
auto In(const std::string& ns, F&& fn) {
  using R = std::invoke_result_t<F&>;
  constexpr bool kVoid = std::is_void_v<R>;
  std::optional<std::conditional_t<kVoid, bool, R>> result;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) return;
    if constexpr (kVoid) {
      fn();
      result = true;
    } else {
      result.emplace(fn());
    }
  });
  t.join();
  return result;
}

// A TCP connection from the calling thread's namespace to addr:port, with a
// receive timeout so that no test blocks for ever.
inline Fd DialTcp(const char* addr, std::uint16_t port, int timeoutSeconds = 10) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

class NetnsRig {
 public:
  struct Options {
    bool filtered = false;  // through vde_switch and wirefilter
    int delayMs = 0;        // each way, filtered only
    int lossPercent = 0;    // each way, filtered only
  };

  // Empty when this machine can run a rig, else why not: the only reasons
  // for a fault test to skip.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    const std::string probe = "bz" + std::to_string(::getpid()) + "z";
    const auto add = testing::RunToEnd({"ip", "netns", "add", probe}, false, 10s);
    if (add.exitStatus != 0) return "ip netns is not possible here: " + add.err;
    testing::RunToEnd({"ip", "netns", "del", probe}, false, 10s);
    return "";
  }

  NetnsRig() = default;
  NetnsRig(const NetnsRig&) = delete;
  NetnsRig& operator=(const NetnsRig&) = delete;
  ~NetnsRig() { Stop(); }

  // Sets the rig up; an error text, empty on success.
  std::string Start(Options opts) {
    static int serial = 0;
    tag_ = "bz" + std::to_string(::getpid()) + static_cast<char>('a' + serial++ % 25);
    testing::RunToEnd({"bash", RigScript(), "sweep"}, false, 30s);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    testing::Argv argv({"bash", RigScript(), tag_, opts.filtered ? "filtered" : "direct",
                        std::to_string(opts.delayMs), std::to_string(opts.lossPercent)});
    const int rc = ::posix_spawnp(&pid_, "bash", &actions, nullptr, argv.view.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    hold_ = Fd(in[1]);
    out_ = Fd(out[0]);
    if (rc != 0) {
      pid_ = -1;
      return "cannot run " + RigScript();
    }
    const std::string line = readLine(kRigSetUp);
    if (line != "ready") return "rig set-up failed: " + line;
    return "";
  }

  // Removes the rig; safe to call twice.
  void Stop() {
    if (pid_ < 0) return;
    hold_.reset();
    const std::string line = readLine(kRigSetUp);
    if (line != "down") ::kill(pid_, SIGTERM);  // its trap still removes the rig
    // Reaped within a bound: a script that hangs is killed, and the next
    // rig's sweep removes what it left.
    int st = 0;
    const auto until = std::chrono::steady_clock::now() + kRigSetUp;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    EXPECT_EQ(line, "down") << "rig " << tag_ << " did not come down cleanly";
  }

  std::string ClientNs() const { return tag_ + "c"; }
  std::string ServerNs() const { return tag_ + "s"; }

  // Runs `argv` (looked up on PATH) to its end in namespace `ns`.
  testing::ProcessResult Exec(const std::string& ns, std::vector<std::string> argv,
                              std::chrono::milliseconds timeout = 10s) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return testing::RunToEnd(std::move(argv), false, timeout);
  }

  // Applies nft commands (one string, commands separated by ";") in `ns`.
  bool Nft(const std::string& ns, const std::string& commands) const {
    const auto r = Exec(ns, {"nft", commands});
    EXPECT_EQ(r.exitStatus, 0) << "nft " << commands << ": " << r.err;
    return r.exitStatus == 0;
  }

 private:
  // The script's next line of output, or what it said before it ended.
  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const ssize_t n = ::read(out_.get(), &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return line.empty() ? "(no answer)" : line;
  }

  std::string tag_;
  pid_t pid_ = -1;
  Fd hold_;
  Fd out_;
};

// A burrow server on the server's host and a client on the client's host
// (SOCKS5 and HTTP proxy on the client host's 127.0.0.1), over ws.
class BurrowPair {
 public:
  explicit BurrowPair(NetnsRig& rig) : rig_(rig) {}

  // Starts both and waits until the client listens; an error text.
  std::string Start(std::vector<std::string> serverArgs = {},
                    std::vector<std::string> clientArgs = {}) {
    serverArgs.insert(serverArgs.begin(),
                      {"server", "--addr", std::string(kServerHostAddr) + ":" + std::to_string(kServerPort)});
    const auto started = In(rig_.ServerNs(), [&] { return server.Start(serverArgs); });
    if (!started || !*started) return "cannot start the server";
    if (!server.WaitFor(e2e::kServerListening) ||
        !WaitForPort(rig_.ClientNs(), kServerHostAddr, kServerPort))
      return "server not up:\n" + server.All();
    clientArgs.insert(clientArgs.begin(),
                      {"client", "--remote",
                       "ws://" + std::string(kServerHostAddr) + ":" + std::to_string(kServerPort) + "/",
                       "--addr", "127.0.0.1:" + std::to_string(kSocksPort), "--http", "--http-addr",
                       "127.0.0.1:" + std::to_string(kHttpPort)});
    const auto clientStarted = In(rig_.ClientNs(), [&] { return client.Start(clientArgs); });
    if (!clientStarted || !*clientStarted) return "cannot start the client";
    if (!client.WaitFor(e2e::kClientListening) ||
        !WaitForPort(rig_.ClientNs(), "127.0.0.1", kSocksPort))
      return "client not up:\n" + client.All();
    return "";
  }

  // A SOCKS5 stream from the client's host to 127.0.0.1:`targetPort` of the
  // server's host, success reply read; an empty Fd when it fails.
  Fd Socks5(std::uint16_t targetPort, int timeoutSeconds = 10) {
    auto fd = In(rig_.ClientNs(), [&] { return DialTcp("127.0.0.1", kSocksPort, timeoutSeconds); });
    if (!fd || !*fd) return Fd();
    Fd s = std::move(*fd);
    if (!e2e::SendAll(s.get(), std::string("\x05\x01\x00", 3)) ||
        e2e::RecvN(s.get(), 2) != std::string("\x05\x00", 2) ||
        !e2e::SendAll(s.get(), e2e::Ipv4Request(targetPort)) ||
        e2e::RecvN(s.get(), e2e::kSocks5Success.size()) != e2e::kSocks5Success)
      return Fd();
    return s;
  }

  // Whether addr:port accepts from namespace `ns` within `limit`.
  static bool WaitForPort(const std::string& ns, const char* addr, std::uint16_t port,
                          std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto fd = In(ns, [&] { return DialTcp(addr, port, 1); });
      if (fd && *fd) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Process server;
  Process client;

 private:
  NetnsRig& rig_;
};

// A target server on the server host's 127.0.0.1; see e2e::TargetServer.
inline std::unique_ptr<e2e::TargetServer> TargetOn(NetnsRig& rig, e2e::TargetServer::Serve serve) {
  auto t = In(rig.ServerNs(), [&] { return std::make_unique<e2e::TargetServer>(std::move(serve)); });
  return t ? std::move(*t) : nullptr;
}

// The fixture of every fault test: a rig, or a skip with the reason.
#define BURROW_RIG_OR_SKIP(rig, ...)                                   \
  do {                                                                 \
    if (const std::string why = NetnsRig::Unavailable(); !why.empty()) \
      GTEST_SKIP() << why;                                             \
    const std::string err = (rig).Start(__VA_ARGS__);                  \
    ASSERT_EQ(err, "");                                                \
  } while (0)

}  // namespace burrow::robustness
