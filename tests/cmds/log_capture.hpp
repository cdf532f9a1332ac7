#pragma once

// Keeps the lines of the process-wide logger written while it lives, in
// the plain form, and puts the previous output back afterwards.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace burrow::testing {

class LogCapture final : public log::Output {
 public:
  // The logger holds this object only while it lives, so it owns nothing.
  LogCapture() : saved_(log::SetOutput(std::shared_ptr<log::Output>(this, [](auto*) {}))) {}
  ~LogCapture() override { log::SetOutput(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Write(std::string_view line) override { lines.emplace_back(line); }
  bool IsTerminal() const override { return false; }

  // The lines at `level` ("warning", ...).
  std::vector<std::string> At(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.find(" level=" + std::string(level) + " ") != std::string::npos) out.push_back(line);
    return out;
  }

  std::vector<std::string> lines;

 private:
  std::shared_ptr<log::Output> saved_;
};

}  // namespace burrow::testing
