#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tunnel_bench {

namespace asio = boost::asio;
using asio::ip::tcp;

// Where the streams go: stream i is a SOCKS5 connection through
// proxies[i / perProxy] to 127.0.0.1:echoPorts[i / perEchoPort], from the
// loopback source address 127.0.0.(2 + i / perSource). Loopback has about
// 28000 ephemeral ports per source, destination and destination port, so
// neither the streams into one proxy nor the server's connects to one echo
// port may take them all; and 127.0.0.1 itself keeps its ports for the
// listeners of whatever else runs on the machine.
struct StreamPlan {
  std::vector<tcp::endpoint> proxies;
  int perProxy = 0;
  std::vector<std::uint16_t> echoPorts;
  int perEchoPort = 0;
  int perSource = 0;
  int inFlight = 0;  // connects at a time
  // No stream is still being opened after it.
  std::chrono::steady_clock::time_point deadline;
};

// One phase over all streams: how many passed, how many failed, and the
// failure seen first.
struct PhaseOutcome {
  int succeeded = 0;
  int failures = 0;
  int firstFailedStream = -1;
  std::string firstFailure;
  double seconds = 0;
};

// Many concurrent streams held open by this process, on an event loop of the
// calling thread that runs only during a phase; in between the streams sit
// idle. A stream that fails is closed and left out of the later phases.
class StreamPool {
 public:
  StreamPool() = default;
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // Opens every stream of the plan, plan.inFlight at a time, each proven end
  // to end by one 64-byte echo round trip.
  PhaseOutcome Open(const StreamPlan& plan);

  // Every open stream at once sends `bytes` of the pattern, from an offset of
  // its own, and reads them back; every byte is checked.
  PhaseOutcome Relay(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);

  void CloseAll();

 private:
  asio::io_context io_{1};
  // Indexed by stream; declared after io_, so destroyed before it.
  std::vector<tcp::socket> socks_;
};

}  // namespace tunnel_bench
