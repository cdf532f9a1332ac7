#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/logger.hpp"
#include "base/terminal.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/term_view/writer.hpp"

namespace burrow::term_view {

// The progress view: the logger's output on a terminal. Every log entry
// erases the table drawn last, appears where the table began, and the table
// of live connections is drawn again below it.
//
// Locks: the logger's output lock, then the record's Mutex, then the
// writer's own. Nothing here logs.
class ProgressLog final : public log::Output {
 public:
  // Reads the window size of the terminal on a descriptor (-1: none).
  using SizeFn = std::function<terminal::WindowSize(int fd)>;

  ProgressLog(std::shared_ptr<Writer> writer, std::shared_ptr<tunnel::ConnRecord> record,
              SizeFn getSize = terminal::GetSize);

  // The logger's output: one formatted entry, line feed included.
  void Write(std::string_view entry) override { WriteEntry(entry); }
  bool IsTerminal() const override { return writer_->IsTerminal(); }

  // Write with its result: the entry's length and the output's error.
  // Takes the record's Mutex.
  WriteResult WriteEntry(std::string_view entry);

  // Renders the table of `record` into the writer's block, replacing any
  // block not drawn yet. The caller holds record's Mutex. Returns false,
  // with nothing rendered, when the terminal's size cannot be read, when it
  // reports 0 rows or columns, or once the view is finished.
  bool SetLogBuffer(const tunnel::ConnRecord& record);

  // Redraws the table with no log entry: the record's observer. Runs inside
  // ConnRecord::Update, which holds the record's Mutex. Without a terminal
  // height the old table is erased and none drawn.
  Error Redraw();

  // Erases the table for good: the client is ending, and what stays on the
  // screen is its log. Later entries are written as plain lines.
  void Finish();

  Writer& GetWriter() { return *writer_; }

 private:
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<tunnel::ConnRecord> record_;
  SizeFn getSize_;
  bool finished_ = false;  // guarded by the record's Mutex
};

// `block` with every line cut to `width` characters (UTF-8 aware), line
// feeds kept.
std::string CutLines(std::string_view block, std::size_t width);

// A view on standard output drawing `record`.
std::shared_ptr<ProgressLog> NewPLog(std::shared_ptr<tunnel::ConnRecord> record);

}  // namespace burrow::term_view
