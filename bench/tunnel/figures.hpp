#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "socks5_dial.hpp"
#include "targets.hpp"

namespace tunnel_bench {

// How much each figure moves; the quick run uses smaller numbers.
struct Sizes {
  std::uint64_t bulkBytes = 0;    // one stream, each direction
  int streams = 0;                // concurrent download streams
  std::uint64_t streamBytes = 0;  // per concurrent stream
  int conns = 0;                  // connections opened and closed
  int connParallel = 0;           // of them at a time
  int rttRounds = 0;              // 64-byte round trips on one stream
  int httpRequests = 0;           // plain HTTP proxy requests
  int httpParallel = 0;           // of them at a time
};

// The measured values, one per table column.
enum class Value {
  DownMiBs,
  UpMiBs,
  StreamsMiBs,
  ConnRate,
  ConnP50Ms,
  ConnP99Ms,
  RttP50Us,
  RttP99Us,
  HttpRate,
};

struct FigureResult {
  std::string error;  // empty when the figure was measured
  std::map<Value, double> values;
  // Of a figure made of many operations: how many failed, and the first
  // failure. The values then cover the operations that succeeded.
  int failures = 0;
  std::string firstFailure;
};

// The figures, in the order a row measures them.
enum class Figure { Down, Up, Streams, Conns, Rtt, Http };
const std::vector<Figure>& AllFigures();
const char* FigureName(Figure f);

// Whether `f` can be measured along `route` (the HTTP figure needs an HTTP
// proxy, or no proxy at all).
bool Applies(Figure f, const Route& route);

// The error of a figure that did not finish in its time.
inline constexpr const char* kTimedOut = "timeout";

// Measures one figure: one stream on a fresh event loop of the calling
// thread; many streams, connections or requests spread over several fresh
// loops on threads of their own. A figure still running after `timeout` is
// abandoned, its sockets closed, and reported as the error kTimedOut.
FigureResult Measure(Figure f, const Route& route, const TargetPorts& targets,
                     const Sizes& sizes, std::chrono::steady_clock::duration timeout);

}  // namespace tunnel_bench
