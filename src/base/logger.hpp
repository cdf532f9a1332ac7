#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace burrow::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

struct Field {
  std::string key;
  std::string value;
};

// Where finished log lines go. Write is called with the logger's output
// lock held, once per whole line (line feed included).
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
  // Decides the line format when the first line is written.
  virtual bool IsTerminal() const = 0;
};

// An output writing to a file descriptor (standard error by default).
std::shared_ptr<Output> FdOutput(int fd);

void SetLevel(Level level);
Level GetLevel();

// A level by the name the plain form writes ("trace", "warning", ...);
// "warn" is taken for "warning". None for any other text.
std::optional<Level> ParseLevel(std::string_view name);
// The name the plain form writes for `level`.
std::string_view LevelName(Level level);

// Swaps the output; the previous one is returned so it can be put back.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> out);

// The lock held while one line is formatted and written. Code that must
// order its own locks after the logger's (the progress view) takes it.
std::mutex& OutputMutex();

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});

inline void Trace(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::Trace, msg, fields);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::Info, msg, fields);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::Warning, msg, fields);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::Error, msg, fields);
}
// Logs the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {});

// Line formatting, exposed for tests. `seconds` is the whole seconds since
// the process started; `local_time` the RFC 3339 time text.
std::string FormatPlain(Level level, std::string_view local_time, std::string_view msg,
                        std::initializer_list<Field> fields);
std::string FormatColoured(Level level, long seconds, std::string_view msg,
                           std::initializer_list<Field> fields);
// Local time in RFC 3339 form with seconds and zone offset ("Z" for UTC).
std::string Rfc3339Now();

// Forgets the format chosen at the first line (tests only).
void ResetFormatForTest();

}  // namespace burrow::log
