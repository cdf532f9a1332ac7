#pragma once

#include <cstdint>
#include <fstream>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace burrow::testing {

// A port on 127.0.0.1 that was free a moment ago, for a process a test is
// about to start. It comes from below the kernel's ephemeral range: a port
// of that range may meanwhile become the source port of any connection a
// test running alongside opens. A random pick keeps parallel tests apart.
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
      if (!ec) return port;
    }
  }
  tcp::acceptor a(io, any);
  return a.local_endpoint().port();
}

}  // namespace burrow::testing
