#pragma once

#include <map>
#include <string>
#include <vector>

namespace wan_bench {

enum class Column {
  Down,
  Up,
  Streams,
  ConnRate,
  TtfbP50,
  TtfbP99,
  TtfbRtts,
  RttP50,
  RttP99,
  ClientRss,
  ServerRss,
  ClientCpu,
  ServerCpu,
  CpuPerGiB,
};

// A measured number, or the mark of a figure that gave none ("err", "t/o",
// "skip"); `partial` when some of its operations failed.
struct Cell {
  double value = 0;
  std::string mark;
  bool partial = false;
};

struct Row {
  std::string proxy, transport;
  std::map<Column, Cell> cells;
};

// The rows as a Markdown table; `streams` names the concurrent-streams column.
std::string FormatTable(const std::vector<Row>& rows, int streams);

}  // namespace wan_bench
