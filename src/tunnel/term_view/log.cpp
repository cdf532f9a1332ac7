#include "tunnel/term_view/log.hpp"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/tab_writer.hpp"

namespace burrow::term_view {

namespace {

// Blanks between the widest cell of a column and the next column.
constexpr int kColumnPadding = 5;
// The header and the total line; rows get what is left.
constexpr std::int64_t kFrameLines = 2;
// The newest log entry keeps the one line above the table.
constexpr std::int64_t kLogLines = 1;

constexpr std::string_view kHeader = "TARGETs\tCONNECTIONs\t\n";

}  // namespace

std::string CutLines(std::string_view block, std::size_t width) {
  std::string out;
  out.reserve(block.size());
  std::size_t column = 0;
  for (const char c : block) {
    if (c == '\n') {
      out += c;
      column = 0;
      continue;
    }
    // A UTF-8 continuation byte belongs to the character before it.
    const bool startsCharacter = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (startsCharacter) ++column;
    if (column <= width) out += c;
  }
  return out;
}

ProgressLog::ProgressLog(std::shared_ptr<Writer> writer,
                         std::shared_ptr<tunnel::ConnRecord> record, SizeFn getSize)
    : writer_(std::move(writer)), record_(std::move(record)), getSize_(std::move(getSize)) {}

std::shared_ptr<ProgressLog> NewPLog(std::shared_ptr<tunnel::ConnRecord> record) {
  return std::make_shared<ProgressLog>(NewWriter(), std::move(record));
}

bool ProgressLog::SetLogBuffer(const tunnel::ConnRecord& record) {
  // A block left over from a failed draw would otherwise be drawn twice.
  writer_->Reset();
  if (finished_) return false;
  const terminal::WindowSize size = getSize_(writer_->Fd());
  if (size.err) return false;
  // A terminal that reports no rows or no columns (CI runners, `script`)
  // has no room for a table: the log lines alone.
  if (size.height <= 0 || size.width <= 0) return false;
  const std::int64_t height = size.height;

  std::string block;
  TabWriter table(
      [&block](std::string_view text) {
        block.append(text);
        return Error{};
      },
      0, 0, kColumnPadding, ' ');
  table.Write(kHeader);
  std::size_t hidden = record.Addresses.size();
  std::int64_t budget = height - kLogLines;
  if (budget >= kFrameLines) {
    for (const auto& [address, count] : record.Addresses) {
      if (budget <= kFrameLines) break;
      table.Write(fmt::format("{}\t{}\t\n", address, count));
      --budget;
      --hidden;
    }
    if (hidden != 0)
      table.Write(fmt::format("TOTAL\t{}\t({} record(s) hidden)\t\n", record.ConnSize, hidden));
    else
      table.Write(fmt::format("TOTAL\t{}\t\n", record.ConnSize));
  }
  table.Flush();
  // A line wider than the terminal would wrap, and erasing counts lines:
  // every line is cut to the width, so that the erase is exact.
  writer_->Write(CutLines(block, static_cast<std::size_t>(size.width)));
  return true;
}

WriteResult ProgressLog::WriteEntry(std::string_view entry) {
  std::lock_guard lock(*record_->Mutex);
  if (!SetLogBuffer(*record_)) {
    const WriteResult res = writer_->NormalWrite(entry);
    return {entry.size(), res.err};
  }
  const Error err = writer_->Flush([&] { return writer_->OutDev().Write(entry).err; });
  return {entry.size(), err};
}

void ProgressLog::Finish() {
  std::lock_guard lock(*record_->Mutex);
  finished_ = true;
  writer_->Reset();
  writer_->ClearLines();
}

Error ProgressLog::Redraw() {
  if (!SetLogBuffer(*record_)) {
    writer_->ClearLines();
    return {};
  }
  return writer_->Flush();
}

}  // namespace burrow::term_view
