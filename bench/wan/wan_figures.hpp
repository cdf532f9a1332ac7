#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "wan_targets.hpp"

namespace wan_bench {

namespace asio = boost::asio;
using asio::ip::tcp;

// Bounds of each figure: a figure ends when it has moved its bytes (or made
// its connections or round trips) or when its time is up, whichever comes
// first. Across a lossy path the time decides; the bytes keep a fast path
// from running longer than it needs.
struct Limits {
  std::uint64_t bulkBytes = 0;    // one stream, each direction
  int streams = 0;                // concurrent download streams
  std::uint64_t streamBytes = 0;  // per concurrent stream
  int conns = 0;                  // connections opened and closed
  int connParallel = 0;           // of them at a time
  int rttRounds = 0;              // 64-byte round trips on one stream
  std::chrono::seconds figureTime{0};
};

// How a figure reaches the targets: through a SOCKS5 proxy on this host's
// loopback, which dials the targets on the server host's loopback, or
// straight across the link to the server host (the "direct" row).
struct Path {
  std::optional<tcp::endpoint> socks;
  asio::ip::address serverHost;
};

enum class Value {
  DownMiBs,
  UpMiBs,
  StreamsMiBs,
  ConnRate,
  TtfbP50Ms,
  TtfbP99Ms,
  RttP50Ms,
  RttP99Ms,
};

struct FigureResult {
  std::string error;  // empty when the figure was measured
  std::map<Value, double> values;
  // Of a figure made of many operations: how many failed, and the first
  // failure. The values then cover the operations that succeeded.
  int failures = 0;
  std::string firstFailure;
  std::uint64_t bytes = 0;  // bulk bytes that arrived
  bool cut = false;         // ended by its time, not by its count
};

enum class Figure { Down, Up, Streams, Conns, Rtt };
const std::vector<Figure>& AllFigures();
const char* FigureName(Figure f);

// The error of a figure that did not even end by its own time limit.
inline constexpr const char* kTimedOut = "timeout";

// Measures one figure on a fresh event loop of the calling thread.
FigureResult Measure(Figure f, const Path& path, const TargetPorts& targets,
                     const Limits& limits);

}  // namespace wan_bench
