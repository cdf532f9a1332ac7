#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "cmds/flag_set.hpp"

namespace burrow::cmds {

// The value of the "log-level" option: a level of the process-wide logger,
// by the name its plain lines carry. Trace by default, so that every line
// is written unless the user asks for fewer.
class LogLevelFlag final : public flag::Value {
 public:
  std::string String() const override { return std::string(log::LevelName(level)); }
  Error Set(std::string_view text) override;
  // Differs from every level's name, so the listing always shows the default.
  std::string ZeroString() const override { return ""; }

  // Defines "log-level" on `fs`; `this` must outlive it.
  void Define(flag::FlagSet& fs);
  // Makes the chosen level the logger's.
  void Apply() const { log::SetLevel(level); }

  log::Level level = log::Level::Trace;
};

}  // namespace burrow::cmds
