#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "cmds/cmmand.hpp"

namespace burrow::cmds {

// The implementation of a command: PreRun checks and completes the parsed
// options, Run does the work; Run is called only when PreRun succeeded.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Error PreRun() = 0;
  virtual Error Run() = 0;
};

// A command whose option parser is named after it, continues on errors and
// prints the command's help as its usage. Options are defined on its
// FlagSet before AddSubCommand.
std::shared_ptr<Command> NewSubCommand(std::string name, std::string summary,
                                       std::string description, bool hasOptions,
                                       std::shared_ptr<CommandRunner> runner);

// Appends the command to AllCommands().
void AddSubCommand(std::shared_ptr<Command> cmd);

}  // namespace burrow::cmds
