#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace burrow::cmds {

// Reads the whole file at `path` into `out`, refusing one larger than
// `limit` bytes without reading more than one byte past it: the files an
// option names (keys, certificates) are small, and a wrong name (a device,
// a log) must not fill the memory. Errors read "open PATH: reason",
// "read PATH: reason" or "PATH: larger than LIMIT bytes".
Error ReadBoundedFile(const std::string& path, std::size_t limit, std::string& out);

}  // namespace burrow::cmds
