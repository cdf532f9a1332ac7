#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tunnel_bench {

// The loopback servers that every measured stream ends at. Wire protocol of
// the bulk targets: the client first sends an 8-byte big-endian count N.
//   source: sends N pattern bytes, then waits for the client to close.
//   sink:   reads N bytes, checks them against the pattern and answers with an
//           8-byte count of the bytes that matched (N when all did), then
//           waits for the client to close.
// The client always closes first, because a tunnel may not carry a half-close.
//   echo:   writes back whatever it reads.
//   http:   an HTTP/1.1 server with keep-alive that answers every request
//           with a kHttpBodyBytes body.
struct TargetPorts {
  std::uint16_t source = 0;
  std::uint16_t sink = 0;
  std::uint16_t echo = 0;
  std::uint16_t http = 0;
};

inline constexpr std::size_t kHttpBodyBytes = 100;

class Targets {
 public:
  // Binds all four on 127.0.0.1 with free ports and serves them on
  // `threads` threads of their own until destroyed. Null and `err` set when
  // a bind fails.
  static std::unique_ptr<Targets> Start(std::string& err, int threads = 1);
  virtual ~Targets() = default;
  virtual const TargetPorts& Ports() const = 0;
};

}  // namespace tunnel_bench
