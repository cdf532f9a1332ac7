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

ProgressLog::ProgressLog(std::shared_ptr<Writer> writer,
                         std::shared_ptr<tunnel::ConnRecord> record, SizeFn getSize)
    : writer_(std::move(writer)), record_(std::move(record)), getSize_(std::move(getSize)) {}

std::shared_ptr<ProgressLog> NewPLog(std::shared_ptr<tunnel::ConnRecord> record) {
  return std::make_shared<ProgressLog>(NewWriter(), std::move(record));
}

bool ProgressLog::SetLogBuffer(const tunnel::ConnRecord& record) {
  // A block left over from a failed draw would otherwise be drawn twice.
  writer_->Reset();
  const terminal::WindowSize size = getSize_(writer_->Fd());
  if (size.err) return false;
  const std::int64_t height = size.height;

  TabWriter table([this](std::string_view text) { return writer_->Write(text).err; }, 0, 0,
                  kColumnPadding, ' ');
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

Error ProgressLog::Redraw() {
  if (!SetLogBuffer(*record_)) {
    writer_->ClearLines();
    return {};
  }
  return writer_->Flush();
}

}  // namespace burrow::term_view
