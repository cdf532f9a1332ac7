#pragma once

// A real server and client pair for end-to-end tests, with loopback
// targets (an echo server and a tiny HTTP server) and a blocking SOCKS5
// client. Targets run on threads of their own and stop with their handle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/process.hpp"

namespace burrow::e2e {

using namespace std::chrono_literals;
using testing::BurrowBin;
using testing::FreePort;
using testing::Process;

// ---------------------------------------------------------------- sockets

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Connects with a receive timeout, so that a test never blocks for ever.
inline Fd Dial(std::uint16_t port, int timeoutSeconds = 10) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Up to n bytes: fewer when the stream ends or the receive times out.
inline std::string RecvN(int fd, std::size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// True when the peer ends the stream before sending anything.
inline bool EndsWithoutData(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

inline const std::string kSocks5Success("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

inline std::string Ipv4Request(std::uint16_t port) {
  return std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
}

// Greeting, method selection and a request to 127.0.0.1:port; the success
// reply is not read.
inline Fd Socks5Open(std::uint16_t socksPort, std::uint16_t targetPort) {
  Fd fd = Dial(socksPort);
  if (!fd) return fd;
  if (!SendAll(fd.get(), std::string("\x05\x01\x00", 3))) return Fd();
  if (RecvN(fd.get(), 2) != std::string("\x05\x00", 2)) return Fd();
  if (!SendAll(fd.get(), Ipv4Request(targetPort))) return Fd();
  return fd;
}

// ---------------------------------------------------------------- targets

// Accepts on 127.0.0.1 and runs `serve` for each connection on a thread.
class TargetServer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit TargetServer(Serve serve) : serve_(std::move(serve)) {
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(0);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.get(), 1024);
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TargetServer() {
    stopping_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Workers take the lock on their way out.
    for (auto& t : workers_) t.join();
  }
  std::uint16_t Port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        std::lock_guard lock(mu_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  Serve serve_;
  Fd listen_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

inline void Echo(int fd) {
  char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !SendAll(fd, {buf, static_cast<std::size_t>(n)})) return;
  }
}

// Answers one request with a fixed body, then closes.
inline TargetServer::Serve HttpOk(std::string body) {
  return [body](int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
}

// ---------------------------------------------------------------- burrow

inline constexpr const char* kServerListening = "listening for incoming messages.";
inline constexpr const char* kClientListening =
    "listening on local address for incoming proxy requests.";

// `burrow server` on 127.0.0.1 and a free port.
struct ServerProc {
  std::uint16_t port = FreePort();
  Process proc;

  // Up once it has logged that it listens: the line follows the bind.
  bool Start() {
    return proc.Start({"server", "--addr", "127.0.0.1:" + std::to_string(port)}) &&
           proc.WaitFor(kServerListening);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

// `burrow client` to `remote`, SOCKS5 on 127.0.0.1 and a free port.
struct ClientProc {
  std::uint16_t socksPort = FreePort();
  Process proc;
  // Given after the others, e.g. "--early-open=false".
  std::vector<std::string> extraArgs;

  bool Start(const std::string& remote, Process::Options opts = {}) {
    std::vector<std::string> args{"client", "--remote", remote, "--addr",
                                  "127.0.0.1:" + std::to_string(socksPort)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return proc.Start(args, opts) && proc.WaitFor(kClientListening);
  }
};

}  // namespace burrow::e2e
