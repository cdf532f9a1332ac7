/*
 * Turns a level, a message and key/value fields into one line and hands it to a process-wide
 * output that can be swapped at run time. Log drops a record that is too verbose by the atomic
 * level alone, without the lock; the rest it formats and writes under one mutex, so lines from
 * several threads do not interleave. That mutex also guards the output pointer and the line
 * format, which the first written line settles by asking whether the output is a terminal.
 */
#include "base/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/fd_write.hpp"
#include "base/go_quote.hpp"

namespace burrow::log {

namespace {

class FdOutputImpl final : public Output {
 public:
  explicit FdOutputImpl(int fd) : fd_(fd) {}
  // A log line that cannot be written has nowhere else to go.
  void Write(std::string_view line) override { WriteAll(fd_, line); }
  bool IsTerminal() const override { return ::isatty(fd_) == 1; }

 private:
  int fd_;
};

enum class Format { Undecided, Plain, Coloured };

struct State {
  std::mutex mu;
  std::shared_ptr<Output> out = FdOutput(STDERR_FILENO);
  std::atomic<Level> level{Level::Info};
  // Kept once chosen, even when SetOutput swaps a terminal for a file; only ResetFormatForTest
  // clears it.
  Format format = Format::Undecided;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Built on first use, so a static initialiser elsewhere may log before this file's own statics are
// set up.
State& S() {
  static State state;
  return state;
}

// Taken at start-up so that the coloured form counts from process start.
[[maybe_unused]] const bool kStartTaken = (S(), true);

std::string_view PlainName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string_view ShortName(Level l) {
  switch (l) {
    case Level::Panic: return "PANI";
    case Level::Fatal: return "FATA";
    case Level::Error: return "ERRO";
    case Level::Warning: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBU";
    case Level::Trace: return "TRAC";
  }
  return "UNKN";
}

int Colour(Level l) {
  switch (l) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    default: return 37;
  }
}

// An empty value counts as bare and leaves nothing after the "=". "10s" stays bare, while
// "host:80" is quoted for its colon, as is the time text of the plain form.
bool NeedsQuoting(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' ||
                      c == '+';
    return !bare;
  });
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v))
    out += GoQuote(v);
  else
    out.append(v);
}

// The pointers lead into the caller's initializer list, so the result must not outlive that call.
// The stable sort keeps fields with equal keys in the order given.
std::vector<const Field*> Sorted(std::initializer_list<Field> fields) {
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  return sorted;
}

}  // namespace

std::shared_ptr<Output> FdOutput(int fd) { return std::make_shared<FdOutputImpl>(fd); }

void SetLevel(Level level) { S().level.store(level); }

std::optional<Level> ParseLevel(std::string_view name) {
  if (name == "warn") return Level::Warning;
  for (Level l : {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info,
                  Level::Debug, Level::Trace})
    if (name == PlainName(l)) return l;
  return std::nullopt;
}

std::string_view LevelName(Level level) { return PlainName(level); }
Level GetLevel() { return S().level.load(); }

// Waits for a line in progress, so the old output gets no more lines once this returns. Log uses
// the pointer unchecked: `out` must not be null.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(S().mu);
  std::swap(S().out, out);
  return out;
}

// Not recursive: a thread that holds it and calls Log, SetOutput or Fatal deadlocks.
std::mutex& OutputMutex() { return S().mu; }

std::string Rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buf);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    text += 'Z';
  } else {
    // The sign is written apart, so the division must see a positive number: -12600 seconds gives
    // 3 hours and 210 % 60 = 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    text += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return text;
}

std::string FormatPlain(Level level, std::string_view local_time, std::string_view msg,
                        std::initializer_list<Field> fields) {
  std::string line = "time=";
  AppendValue(line, local_time);
  line += " level=";
  line += PlainName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Field* f : Sorted(fields)) {
    line += ' ';
    line += f->key;
    line += '=';
    AppendValue(line, f->value);
  }
  line += '\n';
  return line;
}

std::string FormatColoured(Level level, long seconds, std::string_view msg,
                           std::initializer_list<Field> fields) {
  const int colour = Colour(level);
  // Seconds are padded to four digits (7 becomes "0007") and the message to 44 columns so that
  // fields line up; longer ones are not cut. Unlike in the plain form, the message is not quoted.
  std::string line =
      fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {:<44}", colour, ShortName(level), seconds, msg);
  for (const Field* f : Sorted(fields)) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, f->key);
    AppendValue(line, f->value);
  }
  line += '\n';
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  State& s = S();
  // Levels grow more verbose from Panic (0) to Trace (6): at Info (4), Debug (5) is dropped.
  if (level > s.level.load()) return;
  std::lock_guard lock(s.mu);
  if (s.format == Format::Undecided)
    s.format = s.out->IsTerminal() ? Format::Coloured : Format::Plain;
  std::string line;
  if (s.format == Format::Coloured) {
    // The steady clock keeps the count right when the wall clock is set.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - s.start);
    line = FormatColoured(level, static_cast<long>(elapsed.count()), msg, fields);
  } else {
    line = FormatPlain(level, Rfc3339Now(), msg, fields);
  }
  s.out->Write(line);
}

// Ends the process even when the level is Panic and Log drops the line.
void Fatal(std::string_view msg, std::initializer_list<Field> fields) {
  Log(Level::Fatal, msg, fields);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // pushed out here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void ResetFormatForTest() {
  std::lock_guard lock(S().mu);
  S().format = Format::Undecided;
}

}  // namespace burrow::log
