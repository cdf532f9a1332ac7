#pragma once

// The real binaries with the options of the wire extension, and the local
// programs of the interop tests: SOCKS5, CONNECT and HTTP proxy requests
// through the client's ports, all on 127.0.0.1.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_e2e_rig.hpp"

namespace burrow::interop {

using namespace std::chrono_literals;
using e2e::Fd;
using testing::FreePort;
using testing::Process;

// The client's info line once both ends announced the extension.
inline constexpr const char* kExtInUse = "wire extension in use";

// `burrow server` on 127.0.0.1 and a free port, with `extra` options.
struct BurrowServer {
  std::uint16_t port = FreePort();
  Process proc;

  bool Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"server", "--addr", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return proc.Start(args) && proc.WaitFor(e2e::kServerListening);
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

// `burrow client` to `remote` with SOCKS5 and the HTTP proxy on free ports
// of 127.0.0.1, with `extra` options.
struct BurrowClient {
  std::uint16_t socksPort = FreePort();
  std::uint16_t httpPort = FreePort();
  Process proc;

  bool Start(const std::string& remote, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"client", "--remote", remote, "--addr",
                                  "127.0.0.1:" + std::to_string(socksPort), "--http", "--http-addr",
                                  "127.0.0.1:" + std::to_string(httpPort)};
    args.insert(args.end(), extra.begin(), extra.end());
    return proc.Start(args) && proc.WaitFor(e2e::kClientListening) &&
           testing::WaitForPort(socksPort) && testing::WaitForPort(httpPort);
  }
};

// True when nothing arrives on `fd` within `quiet`.
inline bool Silent(int fd, std::chrono::milliseconds quiet) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

inline std::string ConnectRequest(std::uint16_t targetPort) {
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

// A CONNECT request to 127.0.0.1:targetPort on `port`; the answer is not read.
inline Fd ConnectOpen(std::uint16_t port, std::uint16_t targetPort) {
  Fd fd = e2e::Dial(port);
  if (fd && !e2e::SendAll(fd.get(), ConnectRequest(targetPort))) return Fd();
  return fd;
}

// An answer's head, up to its blank line; less when the stream ends first.
inline std::string ReadHead(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string c = e2e::RecvN(fd, 1);
    if (c.empty()) break;
    head += c;
  }
  return head;
}

// A successful CONNECT answer of any HTTP version.
inline bool IsConnectSuccess(const std::string& head) {
  return head.starts_with("HTTP/1.") && head.substr(8, 5) == " 200 " && head.ends_with("\r\n\r\n");
}

// GET of http://127.0.0.1:targetPort/path through the HTTP proxy on
// `httpPort`: the whole answer, read to its end.
// With `lateRead`, the program has a small receive buffer and waits that
// long after its request before it reads, so that the response finds its
// socket full.
inline std::string HttpGet(std::uint16_t httpPort, std::uint16_t targetPort, const std::string& path,
                           std::chrono::milliseconds lateRead = {}) {
  Fd fd;
  if (lateRead.count() > 0) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 16 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in a = e2e::Loopback(httpPort);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return "";
  } else {
    fd = e2e::Dial(httpPort);
  }
  if (!fd) return "";
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  if (!e2e::SendAll(fd.get(), "GET http://" + target + path + " HTTP/1.1\r\nHost: " + target +
                                  "\r\nConnection: close\r\n\r\n"))
    return "";
  if (lateRead.count() > 0) std::this_thread::sleep_for(lateRead);
  std::string all;
  for (;;) {
    const std::string got = e2e::RecvN(fd.get(), 65536);
    all += got;
    if (got.size() < 65536) return all;
  }
}

inline std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// `payload` through an echo target on `fd`, written from another thread so
// that neither direction waits for the other; "" when it came back whole.
inline std::string EchoBack(int fd, const std::string& payload) {
  std::thread writer([&] { e2e::SendAll(fd, payload); });
  const std::string back = e2e::RecvN(fd, payload.size());
  writer.join();
  if (back == payload) return "";
  return "got " + std::to_string(back.size()) + " of " + std::to_string(payload.size()) +
         (payload.starts_with(back) ? " bytes" : " bytes, altered");
}

}  // namespace burrow::interop
