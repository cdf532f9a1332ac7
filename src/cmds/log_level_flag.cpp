/*
 * Turns a level name into the log-level option's value and defines that option; the logger itself
 * changes when Apply is called.
 */
#include "cmds/log_level_flag.hpp"

namespace burrow::cmds {

namespace {

constexpr std::string_view kLevelNames = "trace, debug, info, warning, error, fatal or panic";

}  // namespace

Error LogLevelFlag::Set(std::string_view text) {
  const auto parsed = log::ParseLevel(text);
  // An unknown name leaves level unchanged.
  if (!parsed) return Error::New("unknown log level (one of " + std::string(kLevelNames) + ")");
  level = *parsed;
  return {};
}

void LogLevelFlag::Define(flag::FlagSet& fs) {
  fs.Var(*this, "log-level",
         "lowest `level` of the log lines written: \n" + std::string(kLevelNames) + ".");
}

}  // namespace burrow::cmds
