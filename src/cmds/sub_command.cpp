#include "cmds/sub_command.hpp"

#include <utility>

namespace burrow::cmds {

std::shared_ptr<Command> NewSubCommand(std::string name, std::string summary,
                                       std::string description, bool hasOptions,
                                       std::shared_ptr<CommandRunner> runner) {
  auto cmd = std::make_shared<Command>();
  cmd->Name = std::move(name);
  cmd->Summary = std::move(summary);
  cmd->Description = std::move(description);
  cmd->HasOptions = hasOptions;
  cmd->Runner = std::move(runner);
  cmd->FlagSet.Init(cmd->Name);
  // The command lives for the whole process, so the hook may point at it.
  cmd->FlagSet.Usage = [c = cmd.get()](std::ostream& out) { c->Usage(out); };
  return cmd;
}

void AddSubCommand(std::shared_ptr<Command> cmd) { AllCommands().push_back(std::move(cmd)); }

}  // namespace burrow::cmds
