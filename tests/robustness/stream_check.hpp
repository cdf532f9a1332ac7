#pragma once

// What the fault tests hold every connection to: it delivers every byte
// exactly, or it is closed; it never hangs. Streams carry a position
// pattern so that a lost, doubled or moved byte shows; targets send it.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/client_e2e_rig.hpp"

namespace burrow::robustness {

// A period prime to every buffer size, so that a shifted chunk never lines up.
inline constexpr std::size_t kPatternPeriod = 251;

inline char PatternByte(std::uint64_t offset) {
  return static_cast<char>(offset % kPatternPeriod);
}

inline std::string Pattern(std::uint64_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = PatternByte(from + i);
  return s;
}

enum class End { kClean, kReset, kTimeout, kOpen };

inline const char* EndName(End e) {
  switch (e) {
    case End::kClean: return "clean end";
    case End::kReset: return "reset";
    case End::kTimeout: return "nothing within the bound (hang)";
    case End::kOpen: return "all bytes, still open";
  }
  return "?";
}

inline void PrintTo(End e, std::ostream* os) { *os << EndName(e); }

struct Received {
  std::uint64_t bytes = 0;
  bool exact = true;  // every byte so far matched the pattern
  End end = End::kTimeout;
  std::chrono::milliseconds waited{0};  // until the end, from the call
  std::chrono::steady_clock::time_point at;  // when it ended
};

// Reads pattern bytes until the stream ends, `expected` bytes have come
// (kOpen), or nothing arrives for `quiet` (kTimeout).
inline Received ReadPattern(int fd, std::uint64_t expected, std::chrono::milliseconds quiet) {
  Received r;
  const auto start = std::chrono::steady_clock::now();
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      r.end = End::kTimeout;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      r.end = errno == ECONNRESET ? End::kReset : End::kClean;
      break;
    }
    if (n == 0) {
      r.end = End::kClean;
      break;
    }
    for (ssize_t i = 0; i < n && r.exact; ++i)
      if (buf[i] != PatternByte(r.bytes + static_cast<std::uint64_t>(i))) r.exact = false;
    r.bytes += static_cast<std::uint64_t>(n);
    if (r.bytes > expected) r.exact = false;
    if (r.bytes == expected) {
      r.end = End::kOpen;
      break;
    }
  }
  r.at = std::chrono::steady_clock::now();
  r.waited = std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start);
  return r;
}

// ReadPattern on each stream at once: one tunnel carries them all, and a
// stream that nobody reads holds up the others.
inline std::vector<Received> ReadPatterns(const std::vector<int>& fds,
                                          const std::vector<std::uint64_t>& expected,
                                          std::chrono::milliseconds quiet) {
  std::vector<Received> out(fds.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < fds.size(); ++i)
    readers.emplace_back([&, i] { out[i] = ReadPattern(fds[i], expected[i], quiet); });
  for (auto& t : readers) t.join();
  return out;
}

// Everything that arrives until the stream ends, or nothing has come for
// `quiet`.
struct Drained {
  std::string data;
  End end = End::kTimeout;
};

inline Drained Drain(int fd, std::chrono::milliseconds quiet) {
  Drained d;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return d;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      d.end = n < 0 && errno == ECONNRESET ? End::kReset : End::kClean;
      return d;
    }
    d.data.append(buf, static_cast<std::size_t>(n));
  }
}

// Targets ----------------------------------------------------------------

// Reads the 8-byte big-endian count N that the test sends first.
inline bool ReadCount(int fd, std::uint64_t& n) {
  const std::string head = e2e::RecvN(fd, 8);
  if (head.size() != 8) return false;
  n = 0;
  for (unsigned char c : head) n = n << 8 | c;
  return true;
}

inline std::string Count(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) s[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  return s;
}

// Sends N pattern bytes, then waits for the test to close.
inline void Source(int fd) {
  std::uint64_t n = 0;
  if (!ReadCount(fd, n)) return;
  constexpr std::size_t kChunk = 16384;
  for (std::uint64_t sent = 0; sent < n;) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n - sent));
    if (!e2e::SendAll(fd, Pattern(sent, len))) return;
    sent += len;
  }
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Reads N pattern bytes and answers with the 8-byte count of those that
// matched, then waits for the test to close.
inline void Sink(int fd) {
  std::uint64_t n = 0;
  if (!ReadCount(fd, n)) return;
  std::uint64_t matched = 0;
  char buf[16384];
  for (std::uint64_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, n - got)), 0);
    if (r <= 0) return;
    for (ssize_t i = 0; i < r; ++i)
      if (buf[i] == PatternByte(got + static_cast<std::uint64_t>(i))) ++matched;
    got += static_cast<std::uint64_t>(r);
  }
  if (!e2e::SendAll(fd, Count(matched))) return;
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Sends `before` pattern bytes once asked, then resets the connection.
inline e2e::TargetServer::Serve ResetAfter(std::uint64_t before) {
  return [before](int fd) {
    std::uint64_t n = 0;
    if (!ReadCount(fd, n)) return;
    if (!e2e::SendAll(fd, Pattern(0, static_cast<std::size_t>(before)))) return;
    // Wait until it has left: a reset throws away what is still queued.
    for (int i = 0; i < 500; ++i) {
      int queued = 0;
      if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued == 0) break;
      ::usleep(10000);
    }
    const linger l{1, 0};
    // With linger 0 the target server's close sends RST.
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
}

}  // namespace burrow::robustness
