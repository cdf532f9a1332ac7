#pragma once

#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace burrow {

struct FdWriteResult {
  std::size_t written = 0;       // bytes that went out
  boost::system::error_code ec;  // why it stopped short; empty when all went out
};

// Writes all of `bytes` to a blocking descriptor: a short write goes on with
// the rest, an interrupted one is tried again.
FdWriteResult WriteAll(int fd, std::string_view bytes);

}  // namespace burrow
