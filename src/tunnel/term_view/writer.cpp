#include "tunnel/term_view/writer.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/fd_write.hpp"
#include "base/terminal.hpp"
#include "tunnel/term_view/clear_lines_unix.hpp"

namespace burrow::term_view {

namespace {

class FdFile final : public FdWriter {
 public:
  explicit FdFile(int fd) : fd_(fd) {}

  WriteResult Write(std::string_view bytes) override {
    const FdWriteResult res = WriteAll(fd_, bytes);
    return {res.written, Error::FromCode(res.ec)};
  }

  std::uintptr_t Fd() const override { return static_cast<std::uintptr_t>(fd_); }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<FdWriter> NewFdWriter(int fd) { return std::make_shared<FdFile>(fd); }

bool IsTerminalFd(std::uintptr_t fd) { return terminal::IsTerminal(static_cast<int>(fd)); }

Writer::Writer(std::shared_ptr<OutStream> outDev, TerminalCheck isTerminal)
    : outDev_(std::move(outDev)), isTerminal_(std::move(isTerminal)) {}

std::shared_ptr<Writer> NewWriter() {
  return std::make_shared<Writer>(NewFdWriter(STDOUT_FILENO));
}

WriteResult Writer::Write(std::string_view bytes) {
  std::lock_guard lock(mtx_);
  buf_.append(bytes);
  return {bytes.size(), {}};
}

bool Writer::IsTerminal() const {
  const auto* fdw = dynamic_cast<const FdWriter*>(outDev_.get());
  return fdw != nullptr && isTerminal_ && isTerminal_(fdw->Fd());
}

int Writer::Fd() const {
  const auto* fdw = dynamic_cast<const FdWriter*>(outDev_.get());
  return fdw != nullptr ? static_cast<int>(fdw->Fd()) : -1;
}

void Writer::clearLocked() {
  // A failed erase shows on the screen only; the draw that follows reports
  // the output's failure, if it lasts.
  if (IsTerminal()) clearLines(*outDev_, lineCount_);
}

void Writer::ClearLines() {
  std::lock_guard lock(mtx_);
  clearLocked();
  lineCount_ = 0;
}

Error Writer::Flush(const std::function<Error()>& onLinesCleared) {
  std::lock_guard lock(mtx_);
  if (buf_.empty()) return {};
  clearLocked();
  if (onLinesCleared) {
    if (Error err = onLinesCleared()) return err;
  }
  // A line wider than the terminal wraps on the screen but still counts as
  // one; erasing then leaves part of the old block behind.
  lineCount_ = static_cast<int>(std::count(buf_.begin(), buf_.end(), '\n'));
  const WriteResult res = outDev_->Write(buf_);
  buf_.clear();
  return res.err;
}

WriteResult Writer::NormalWrite(std::string_view bytes) {
  std::lock_guard lock(mtx_);
  clearLocked();
  lineCount_ = 0;
  return outDev_->Write(bytes);
}

void Writer::Reset() {
  std::lock_guard lock(mtx_);
  buf_.clear();
}

}  // namespace burrow::term_view
