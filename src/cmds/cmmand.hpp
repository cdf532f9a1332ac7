#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmds/flag_set.hpp"

namespace burrow::cmds {

class CommandRunner;

// One subcommand of the program.
struct Command {
  std::string Name;
  std::string Summary;
  std::string Description;
  // On: the framework leaves the arguments to the command.
  bool CustomFlags = false;
  // Selects the help layout with an options section.
  bool HasOptions = false;
  flag::FlagSet FlagSet;
  // May be absent.
  std::shared_ptr<CommandRunner> Runner;

  // Prints the command's whole help (description, usage line, option
  // listing) to `out`.
  void Usage(std::ostream& out) const;
};

// The registered commands, in registration order; filled at start-up.
std::vector<std::shared_ptr<Command>>& AllCommands();

// The name used in usage and error texts; when empty, the first process
// argument given to Parse stands in for it.
void SetProgramName(std::string name);
std::string ProgramName();

// The replaceable process-wide operations, initially the defaults below.
struct Hooks {
  std::function<void()> Usage;
  std::function<void()> SingleArg;
  std::function<Error(std::string_view word)> UnknownSubCommand;
  std::function<void(std::string_view topic)> UnknownSubCommandHelp;
};
Hooks& CurrentHooks();

void DefaultUsage();
void DefaultSingleArg();
Error DefaultUnknownSubCommand(std::string_view word);
void DefaultUnknownSubCommandHelp(std::string_view topic);

// Handles the whole command line (args[0] is the program path): selects
// the command, parses its options, then runs PreRun and Run.
Error Parse(const std::vector<std::string>& args);

// Prints help for the first topic word, or the main usage when none.
void Help(const std::vector<std::string>& topics);

}  // namespace burrow::cmds
