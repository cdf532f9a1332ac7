#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace burrow::term_view {

struct WriteResult {
  std::size_t n = 0;  // bytes written
  Error err;
};

// Where the view's bytes go.
class OutStream {
 public:
  virtual ~OutStream() = default;
  // Writes all of `bytes` or fails.
  virtual WriteResult Write(std::string_view bytes) = 0;
};

// An output that also has a file descriptor; only such an output can be a
// terminal whose lines the view erases.
class FdWriter : public OutStream {
 public:
  virtual std::uintptr_t Fd() const = 0;
};

// An FdWriter on an open descriptor (standard output in the client).
std::shared_ptr<FdWriter> NewFdWriter(int fd);

// Decides whether a descriptor is a terminal; tests replace it.
using TerminalCheck = std::function<bool(std::uintptr_t fd)>;
bool IsTerminalFd(std::uintptr_t fd);

// A redrawing writer: Write collects a block, Flush erases the block drawn
// last and draws the new one. Nothing in here logs: the logger's output is
// this writer's owner.
class Writer {
 public:
  explicit Writer(std::shared_ptr<OutStream> outDev, TerminalCheck isTerminal = IsTerminalFd);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends to the block for the next Flush; never touches OutDev.
  WriteResult Write(std::string_view bytes);

  // Erases the last block, runs onLinesCleared (if given; its error is
  // returned at once, leaving the block and line count as they are), then
  // draws the collected block in one write. With nothing collected it does
  // nothing at all. The callback runs with this writer's lock held, so it
  // writes to OutDev() directly, never through Write.
  Error Flush(const std::function<Error()>& onLinesCleared = {});

  // Erases the last block, if OutDev is a terminal, and forgets it.
  void ClearLines();

  // Erases the last block and writes `bytes` straight to OutDev; the block is
  // forgotten, so the next Flush erases nothing. The collected block stays.
  WriteResult NormalWrite(std::string_view bytes);

  // Drops a collected block that was never drawn.
  void Reset();

  // True when OutDev is an FdWriter on a terminal.
  bool IsTerminal() const;
  // Its descriptor, or -1 when OutDev has none.
  int Fd() const;

  OutStream& OutDev() { return *outDev_; }

 private:
  void clearLocked();

  std::shared_ptr<OutStream> outDev_;
  TerminalCheck isTerminal_;
  std::mutex mtx_;  // guards buf_ and lineCount_
  std::string buf_;
  int lineCount_ = 0;  // lines of the block drawn last
};

// A Writer on standard output.
std::shared_ptr<Writer> NewWriter();

}  // namespace burrow::term_view
