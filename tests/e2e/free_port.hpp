#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace burrow::testing {

// A port on 127.0.0.1 that was free a moment ago, for a process a test is
// about to start. It comes from below the kernel's ephemeral range: a port
// of that range may meanwhile become the source port of any connection a
// test running alongside opens. A random pick keeps parallel tests apart,
// and a lock held until this test process ends keeps two of them from
// picking the same port in the moment between the probe and the bind.
inline bool ReservePort(std::uint16_t port) {
  static const char* const kDir = "/tmp/burrow-test-ports";
  ::mkdir(kDir, 01777);
  const std::string path = std::string(kDir) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the probe alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and so the lock held
}

inline std::uint16_t FreePort() {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  constexpr int kLowest = 10000;
  constexpr int kTries = 100;
  int ephemeralLow = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (range >> low >> high && low > 0) ephemeralLow = low;
  }
  asio::io_context io;
  const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  if (ephemeralLow - kLowest >= 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(kLowest, ephemeralLow - 1);
    for (int i = 0; i < kTries; ++i) {
      const auto port = static_cast<std::uint16_t>(ports(pick));
      tcp::acceptor probe(io);
      boost::system::error_code ec;
      probe.open(tcp::v4(), ec);
      if (!ec) probe.bind(tcp::endpoint(any.address(), port), ec);
      if (!ec && ReservePort(port)) return port;
    }
  }
  tcp::acceptor a(io, any);
  return a.local_endpoint().port();
}

}  // namespace burrow::testing
