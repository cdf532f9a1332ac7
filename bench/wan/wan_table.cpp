/*
 * Turns benchmark rows into a Markdown table padded so that it also lines up as plain text. One
 * list of column definitions drives two passes: the first finds the widest text of each column,
 * the second writes the header, the dashes and the rows. Both take their cell text from the same
 * function, so a column is never narrower than what is written into it.
 */
#include "wan_table.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace wan_bench {

namespace {

struct ColumnDef {
  std::optional<Column> column;  // none: the two text columns
  std::string header;
  // Empty for the text columns, which return before it is used.
  const char* format;
};

// The two text columns must stay first, since cellText tells them apart by index.
std::vector<ColumnDef> columns(int streams) {
  return {
      {std::nullopt, "proxy", ""},
      {std::nullopt, "transport", ""},
      {Column::Down, "down MiB/s", "{:.1f}"},
      {Column::Up, "up MiB/s", "{:.1f}"},
      {Column::Streams, fmt::format("{}× down MiB/s", streams), "{:.1f}"},
      {Column::ConnRate, "conn/s", "{:.0f}"},
      {Column::TtfbP50, "ttfb p50 ms", "{:.1f}"},
      {Column::TtfbP99, "ttfb p99 ms", "{:.1f}"},
      {Column::TtfbRtts, "ttfb p50 / RTT", "{:.2f}"},
      {Column::RttP50, "rtt p50 ms", "{:.1f}"},
      {Column::RttP99, "rtt p99 ms", "{:.1f}"},
      {Column::ClientRss, "client RSS MiB", "{:.1f}"},
      {Column::ServerRss, "server RSS MiB", "{:.1f}"},
      {Column::ClientCpu, "client CPU s", "{:.2f}"},
      {Column::ServerCpu, "server CPU s", "{:.2f}"},
      {Column::CpuPerGiB, "CPU s/GiB", "{:.2f}"},
  };
}

// µ and × take one column each.
std::size_t displayWidth(const std::string& s) {
  std::size_t w = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "4×" is three bytes but two
  // columns wide.
  for (unsigned char c : s) w += (c & 0xc0) != 0x80;
  return w;
}

std::string cellText(const ColumnDef& c, std::size_t index, const Row& r) {
  if (!c.column) return index == 0 ? r.proxy : r.transport;
  const auto it = r.cells.find(*c.column);
  // A missing cell shows as a dash, and a mark replaces the number. A partial 12.34 under "{:.1f}"
  // becomes "12.3*".
  if (it == r.cells.end()) return "-";
  const Cell& cell = it->second;
  if (!cell.mark.empty()) return cell.mark;
  return fmt::format(fmt::runtime(c.format), cell.value) + (cell.partial ? "*" : "");
}

}  // namespace

std::string FormatTable(const std::vector<Row>& rows, int streams) {
  const auto cols = columns(streams);
  std::vector<std::size_t> width;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::size_t w = displayWidth(cols[i].header);
    for (const auto& r : rows) w = std::max(w, displayWidth(cellText(cols[i], i, r)));
    width.push_back(w);
  }
  std::string out;
  auto line = [&](auto cell) {
    out += "|";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string text = cell(i);
      // Cannot wrap below zero, because width[i] is the maximum over these same texts.
      const std::string pad(width[i] - displayWidth(text), ' ');
      // Text columns to the left, numbers to the right.
      const bool left = !cols[i].column;
      out.append(" ").append(left ? text : pad).append(left ? pad : text).append(" |");
    }
    out += "\n";
  };
  line([&](std::size_t i) { return cols[i].header; });
  line([&](std::size_t i) { return std::string(width[i], '-'); });
  for (const auto& r : rows) line([&](std::size_t i) { return cellText(cols[i], i, r); });
  return out;
}

}  // namespace wan_bench
