#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace wan_bench {

// The targets of the WAN benchmark, served in the server's namespace. The
// proxies reach them on that namespace's loopback, the direct row across the
// emulated link, so they listen on an address given by the caller.
//   source: the client sends an 8-byte big-endian count N; the source sends N
//           pattern bytes, then waits for the client to close.
//   sink:   reads pattern bytes until the client closes; at every multiple
//           of kSinkReportBytes it answers with the 8-byte count of bytes
//           taken so far, so that an upload cut off by its time limit still knows
//           how much arrived. On data that breaks the pattern it sends the
//           intact count with kSinkCorrupt set and closes.
//   echo:   writes back whatever it reads.
struct TargetPorts {
  std::uint16_t source = 0;
  std::uint16_t sink = 0;
  std::uint16_t echo = 0;
};

// Often enough that a figure cut off by its deadline misses little of what
// arrived, rarely enough that the counts cost nothing beside the data.
inline constexpr std::uint64_t kSinkReportBytes = 256 * 1024;
inline constexpr std::uint64_t kSinkCorrupt = 1ull << 63;

class Targets {
 public:
  // Binds all three on `address` with free ports and serves them on a thread
  // of their own until destroyed. Null and `err` set when a bind fails.
  static std::unique_ptr<Targets> Start(const boost::asio::ip::address& address,
                                        std::string& err);
  virtual ~Targets() = default;
  virtual const TargetPorts& Ports() const = 0;
};

}  // namespace wan_bench
