/*
 * Collects text into cells and writes them out padded so that columns line up. Write() puts the
 * bytes into buf_ and notes each cell's size and width in lines_; padding waits for flushAll(),
 * since a column's width is known only once its whole block is in. format() then recurses one
 * column at a time with widths_ as its stack, while writeLines() copies cells out of buf_ in
 * order. The offset `pos` passed through both must stay in step with the cells already written.
 */
#include "base/tab_writer.hpp"

#include <algorithm>
#include <cstdint>

namespace burrow {

namespace {

bool isContinuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Code points in `s`; every byte that does not start a valid UTF-8 sequence
// counts as one, so widths match what Go's utf8.RuneCount gives.
int runeCount(std::string_view s) {
  int count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 1;
    // These bounds hold for the second byte only. 0xE0 and 0xF0 raise the lower one to shut out
    // overlong forms; later bytes take the full 0x80 to 0xBF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool valid = len == 1 || i + len <= s.size();
    if (valid && len > 1) {
      const auto b1 = static_cast<std::uint8_t>(s[i + 1]);
      valid = b1 >= lo && b1 <= hi;
      for (std::size_t k = 2; valid && k < len; ++k)
        valid = isContinuation(static_cast<std::uint8_t>(s[i + k]));
    }
    // A broken sequence advances by one byte, and the bytes after it are examined afresh: a
    // cut-off E2 82 at the end counts as 2.
    i += valid ? len : 1;
    ++count;
  }
  return count;
}

}  // namespace

TabWriter::TabWriter(Sink out, int minwidth, int tabwidth, int padding, char padchar)
    : out_(std::move(out)),
      minwidth_(std::max(minwidth, 0)),
      tabwidth_(std::max(tabwidth, 0)),
      padding_(std::max(padding, 0)),
      padchar_(padchar) {
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = {};
  inEscape_ = false;
  lines_.clear();
  // There must be one line at all times, because terminateCell() adds to lines_.back().
  lines_.emplace_back();
  widths_.clear();
}

void TabWriter::append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

void TabWriter::updateWidth() {
  // Adds to the width instead of setting it, as a cell holding an escape is counted in several
  // pieces.
  cell_.width += runeCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

std::size_t TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  Line& line = lines_.back();
  line.push_back(cell_);
  cell_ = {};
  return line.size();
}

void TabWriter::endEscape() {
  updateWidth();
  cell_.width -= 2;  // the escape bytes themselves take no room
  inEscape_ = false;
}

Error TabWriter::Write(std::string_view text) {
  std::size_t n = 0;  // start of the text not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inEscape_) {
      if (ch == kEscape) {
        // The closing escape byte goes into the cell too. Tabs and line ends before it were
        // skipped as plain text.
        append(text.substr(n, i + 1 - n));
        n = i + 1;
        endEscape();
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\v':
      case '\n':
      case '\f': {
        append(text.substr(n, i - n));
        updateWidth();
        // The terminator is not stored. writeLines() puts a line feed or padding in its place, so
        // '\f' comes out as '\n'.
        n = i + 1;
        // The count includes the cell just ended: "a\tb\n" gives 2 at the line feed, "b\n" gives
        // 1.
        const std::size_t cells = terminateCell(ch == '\t');
        if (ch == '\n' || ch == '\f') {
          lines_.emplace_back();
          // A line with a single cell has no column, so it closes every
          // column block and what is buffered can be written out.
          if (ch == '\f' || cells == 1) {
            if (Error err = flushAll()) return err;
          }
        }
        break;
      }
      case kEscape:
        append(text.substr(n, i - n));
        updateWidth();
        n = i;
        inEscape_ = true;
        break;
      default:
        break;
    }
  }
  append(text.substr(n));
  return {};
}

Error TabWriter::Flush() { return flushAll(); }

Error TabWriter::flushAll() {
  // Text after the last terminator becomes the final cell of its line; an empty rest adds no cell.
  if (cell_.size > 0) {
    if (inEscape_) endEscape();
    terminateCell(false);
  }
  format(0, 0, lines_.size());
  // Cleared before the sink runs, so text whose sink call fails is not kept for another try.
  reset();
  std::string text;
  text.swap(formatted_);
  if (text.empty()) return {};
  return out_(text);
}

std::size_t TabWriter::format(std::size_t pos, std::size_t line0, std::size_t line1) {
  // The recursion depth is the column: widths_ holds one entry for each column to the left.
  const std::size_t column = widths_.size();
  for (std::size_t at = line0; at < line1; ++at) {
    // The last cell of a line belongs to no column.
    if (column + 1 >= lines_[at].size()) continue;

    // Lines ahead of the block have no cell in this column, so they go out with the widths known
    // so far.
    pos = writeLines(pos, line0, at);
    line0 = at;

    int width = minwidth_;
    for (; at < line1; ++at) {
      const Line& line = lines_[at];
      if (column + 1 >= line.size()) break;
      // With minwidth 0 and padding 1, cells "a" and "bbb" give max(2, 4) = 4.
      width = std::max(width, line[column].width + padding_);
    }

    widths_.push_back(width);
    pos = format(pos, line0, at);
    widths_.pop_back();
    // Line `at` ended the block for lack of a cell here, so the loop's ++at may step over it; it
    // is written later, from line0.
    line0 = at;
  }
  return writeLines(pos, line0, line1);
}

std::size_t TabWriter::writeLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      formatted_.append(buf_, pos, c.size);
      pos += c.size;
      if (j < widths_.size()) writePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The line being collected has no line feed yet.
      formatted_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      formatted_ += '\n';
    }
  }
  return pos;
}

void TabWriter::writePadding(int textw, int cellw) {
  if (padchar_ == '\t') {
    if (tabwidth_ == 0) return;  // tabs of no width cannot pad
    // Rounds the column up to a whole tab stop. With tabwidth 8, a width of 10 becomes 16; text of
    // width 3 leaves 13, which takes 2 tabs.
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    const int n = cellw - textw;
    if (n > 0) formatted_.append(static_cast<std::size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) formatted_.append(static_cast<std::size_t>(cellw - textw), padchar_);
}

}  // namespace burrow
