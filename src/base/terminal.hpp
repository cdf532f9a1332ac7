#pragma once

#include "base/error.hpp"

namespace burrow::terminal {

// True when fd refers to a terminal.
bool IsTerminal(int fd);

struct WindowSize {
  int width = 0;   // columns
  int height = 0;  // rows
  Error err;       // set when the size cannot be read (fd is no terminal, or -1)
};

// The window size of the terminal on fd.
WindowSize GetSize(int fd);

}  // namespace burrow::terminal
