/*
 * Erases by repeating one up-and-erase sequence per line, which leaves the cursor on the topmost
 * erased line.
 */
#include "tunnel/term_view/clear_lines_unix.hpp"

#include <string>

namespace burrow::term_view {

WriteResult clearLines(OutStream& outDev, int lines) {
  if (lines <= 0) return {};
  std::string text;
  text.reserve(kClear.size() * static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) text += kClear;
  return outDev.Write(text);
}

}  // namespace burrow::term_view
