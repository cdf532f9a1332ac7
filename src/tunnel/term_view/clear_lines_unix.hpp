#pragma once

#include <string_view>

#include "tunnel/term_view/writer.hpp"

namespace burrow::term_view {

// Cursor one line up, then erase that whole line.
inline constexpr std::string_view kClear = "\x1b[1A\x1b[2K";

// Erases the `lines` lines above the cursor, in one write.
WriteResult clearLines(OutStream& outDev, int lines);

}  // namespace burrow::term_view
