#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace burrow {

// Aligns text in columns with elastic tab stops, byte for byte as Go's
// text/tabwriter does with no flags set.
//
// A cell is text terminated by '\t' (or '\v'); '\n' ends a line and '\f'
// ends a line and forces a flush. The text after the last tab of a line is
// no cell of a column. A column block is a run of consecutive lines that all
// have a tab-terminated cell in that column; its width is the widest cell
// (in UTF-8 code points) plus `padding`, at least `minwidth`. Cells are
// written left-aligned and filled with `padchar` up to the width; with '\t'
// as padchar the fill is tabs of `tabwidth` columns. Text between two kEscape
// bytes is one unbreakable piece whose escapes count no width.
//
// Output is buffered until a line with no tab-terminated cell completes, a
// '\f' arrives, or Flush() is called; each such flush goes to the sink in one
// call.
class TabWriter {
 public:
  using Sink = std::function<Error(std::string_view)>;

  static constexpr char kEscape = '\xff';

  // Negative sizes are taken as 0.
  TabWriter(Sink out, int minwidth, int tabwidth, int padding, char padchar);

  // Returns the sink's error if a flush happened and failed.
  Error Write(std::string_view text);
  // Formats and writes everything buffered; the last, unterminated line is
  // written without a line feed.
  Error Flush();

 private:
  struct Cell {
    std::size_t size = 0;  // bytes in buf_
    int width = 0;         // code points
    bool htab = false;     // ended by '\t' rather than '\v'
  };
  using Line = std::vector<Cell>;

  void append(std::string_view text);
  void updateWidth();
  std::size_t terminateCell(bool htab);
  void endEscape();
  Error flushAll();
  void reset();

  std::size_t format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t writeLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void writePadding(int textw, int cellw);

  Sink out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;

  std::string buf_;      // text of all cells, in order
  std::size_t pos_ = 0;  // start of the text not yet counted into cell_.width
  Cell cell_;            // the cell being collected
  bool inEscape_ = false;
  std::vector<Line> lines_;  // the last one is the line being collected
  std::vector<int> widths_;  // widths of the columns left of the one being formatted
  std::string formatted_;
};

}  // namespace burrow
