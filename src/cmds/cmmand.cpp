/*
 * Keeps the program's command table and dispatches one command line to it. Parse takes the second
 * argument as the command word, answers help words itself, looks other words up in AllCommands,
 * lets the command's FlagSet read the remaining arguments and then drives its runner. The table,
 * the hooks and the program name are process-wide function statics without locking, so commands
 * are registered and hooks replaced before Parse runs. The replies to a missing or unknown word go
 * through CurrentHooks.
 */
#include "cmds/cmmand.hpp"

#include <iostream>

#include <fmt/format.h>

#include "cmds/errors.hpp"
#include "cmds/sub_command.hpp"

namespace burrow::cmds {

namespace {

struct ProgramState {
  std::string name;
  // The first process argument, standing in for an empty name.
  std::string argv0;
};

ProgramState& state() {
  static ProgramState s;
  return s;
}

// Searches in registration order, so of two commands with the same name the first one wins.
Command* findCommand(std::string_view name) {
  for (const auto& cmd : AllCommands())
    if (cmd->Name == name) return cmd.get();
  return nullptr;
}

bool isHelpWord(std::string_view w) { return w == "help" || w == "--help" || w == "h" || w == "-h"; }

}  // namespace

std::vector<std::shared_ptr<Command>>& AllCommands() {
  static std::vector<std::shared_ptr<Command>> commands;
  return commands;
}

void SetProgramName(std::string name) { state().name = std::move(name); }

std::string ProgramName() { return state().name.empty() ? state().argv0 : state().name; }

Hooks& CurrentHooks() {
  static Hooks hooks{DefaultUsage, DefaultSingleArg, DefaultUnknownSubCommand,
                     DefaultUnknownSubCommandHelp};
  return hooks;
}

void DefaultUsage() {
  const std::string prog = ProgramName();
  std::string text = fmt::format("Usage of {}:\n\n", prog);
  text += fmt::format("\t{} command [arguments]\n\n", prog);
  text += "The commands are:\n\n";
  for (const auto& cmd : AllCommands()) text += fmt::format("\t{}\t\t{}\n", cmd->Name, cmd->Summary);
  text += "\n";
  text += fmt::format("Use \"{} help [command]\" for more information about a command.\n", prog);
  std::cout << text << std::flush;
}

// Goes through the hook, not DefaultUsage, so a replaced Usage also serves a command line without
// a command.
void DefaultSingleArg() { CurrentHooks().Usage(); }

Error DefaultUnknownSubCommand(std::string_view word) {
  const std::string prog = ProgramName();
  return Error::New(
      fmt::format("{}: unknown subcommand \"{}\"\nRun '{} help' for usage.", prog, word, prog));
}

void DefaultUnknownSubCommandHelp(std::string_view topic) {
  std::cout << fmt::format("Unknown help topic \"{}\". Run '{} help'.", topic, ProgramName())
            << std::flush;
}

void Command::Usage(std::ostream& out) const {
  const std::string prog = ProgramName();
  std::string text = fmt::format("{}\n\n", Description);
  text += fmt::format("Usage of command \"{}\":\n\n", Name);
  if (HasOptions) {
    text += fmt::format("\t{} {} [options]\n\n", prog, Name);
    text += "Options:\n\n";
  } else {
    text += fmt::format("\t{} {}\n\n", prog, Name);
  }
  out << text;
  if (HasOptions) FlagSet.PrintDefaults(out);
  out.flush();
}

void Help(const std::vector<std::string>& topics) {
  if (topics.empty()) {
    CurrentHooks().Usage();
    return;
  }
  if (const Command* cmd = findCommand(topics.front())) {
    // Prefers the hook that -h runs, so both ways of asking give the same text.
    if (cmd->FlagSet.Usage)
      cmd->FlagSet.Usage(cmd->FlagSet.HelpOutput());
    else
      cmd->Usage(cmd->FlagSet.HelpOutput());
    return;
  }
  CurrentHooks().UnknownSubCommandHelp(topics.front());
}

Error Parse(const std::vector<std::string>& args) {
  if (!args.empty()) state().argv0 = args.front();
  if (args.size() < 2) {
    CurrentHooks().SingleArg();
    return {};
  }
  const std::string& word = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  // Checked before the table, so a command registered as help or h could not be reached by that
  // name.
  if (isHelpWord(word)) {
    Help(rest);
    return flag::ErrHelp;
  }

  Command* cmd = findCommand(word);
  if (cmd == nullptr) return CurrentHooks().UnknownSubCommand(word);

  if (!cmd->CustomFlags) {
    if (Error err = cmd->FlagSet.Parse(rest)) {
      // A help request passes through unwrapped and other failures are wrapped, which lets main
      // end with status 0 for help and 2 for a bad option.
      if (err.Is(flag::ErrHelp)) return err;
      return NewSubCommandParseError(std::move(err));
    }
  }
  if (!cmd->Runner) return Error::New("the sub-command does not implement the `Runner` interface");
  if (Error err = cmd->Runner->PreRun()) return err;
  return cmd->Runner->Run();
}

}  // namespace burrow::cmds
