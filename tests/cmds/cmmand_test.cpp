/*
 * Checks how a command line is dispatched: Parse gets the arguments with the program name first,
 * and either calls a hook or finds a command, parses its options and runs PreRun and then Run. The
 * command list, the hooks and the program name are process-wide, so a fixture replaces them around
 * each test. Hooks and usage functions write to one shared list of calls, and each runner keeps
 * its own list of steps, which lets the tests check what ran and in which order. The error kinds
 * are checked apart from the fixture.
 */
#include "cmds/cmmand.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmds/errors.hpp"
#include "cmds/sub_command.hpp"

namespace burrow::cmds {
namespace {

// Records the order of its steps; each step returns a chosen error.
class recordingRunner final : public CommandRunner {
 public:
  Error PreRun() override {
    // Noted before the error is returned, so a failing step shows up in the list too.
    steps.push_back("PreRun");
    return preRunErr;
  }
  Error Run() override {
    steps.push_back("Run");
    return runErr;
  }
  std::vector<std::string> steps;
  // Empty by default, which means success. A test sets it to make that step fail.
  Error preRunErr;
  Error runErr;
};

// Gives each test its own command list, hooks and program name, and puts
// the process-wide ones back afterwards.
class CommandParse : public ::testing::Test {
 protected:
  // The copies are made in the initializer list, before the body clears the list and changes the
  // hooks. The hooks set here capture `this`, so they must not stay in place after the fixture is
  // gone.
  CommandParse() : savedCommands_(AllCommands()), savedHooks_(CurrentHooks()) {
    AllCommands().clear();
    SetProgramName("prog");
    CurrentHooks().Usage = [this] { calls.push_back("Usage"); };
    CurrentHooks().SingleArg = [this] { calls.push_back("SingleArg"); };
    CurrentHooks().UnknownSubCommandHelp = [this](std::string_view t) {
      calls.push_back("UnknownSubCommandHelp " + std::string(t));
    };
  }
  ~CommandParse() override {
    // Also takes the test's own commands off the list. Their usage functions and the -flag option
    // point into this fixture.
    AllCommands() = savedCommands_;
    CurrentHooks() = savedHooks_;
    SetProgramName("");
  }

  // The returned runner is the one the command uses, so a test can set its errors before Parse and
  // read its steps afterwards. It is null when `withRunner` is false.
  std::shared_ptr<recordingRunner> add(const std::string& name, bool withRunner = true) {
    auto runner = withRunner ? std::make_shared<recordingRunner>() : nullptr;
    auto cmd = NewSubCommand(name, "summary", "description", true, runner);
    cmd->FlagSet.SetOutput(flagOut);
    cmd->FlagSet.SetHelpOutput(helpOut);
    cmd->FlagSet.Usage = [this, name](std::ostream& to) {
      // The stream is recognised by its address: help that was asked for goes to one, usage after
      // a mistake to the other.
      calls.push_back("Usage " + name + (&to == &helpOut ? " to help" : " to errors"));
    };
    cmd->FlagSet.BoolVar(&flag, "flag", false, "a switch");
    AddSubCommand(cmd);
    return runner;
  }

  std::vector<std::string> calls;
  std::ostringstream flagOut;
  std::ostringstream helpOut;
  bool flag = false;

 private:
  std::vector<std::shared_ptr<Command>> savedCommands_;
  Hooks savedHooks_;
};

// With only the program name there is nothing to look up. The hook is called and the result is
// success.
TEST_F(CommandParse, NoCommandWordCallsSingleArg) {
  add("server");
  EXPECT_FALSE(Parse({"prog"}));
  EXPECT_EQ(calls, std::vector<std::string>{"SingleArg"});
}

TEST_F(CommandParse, HelpWordsPrintHelpAndReturnErrHelp) {
  add("client");
  add("server");
  struct helpCase {
    std::vector<std::string> args;
    std::string call;
  };
  // Only the first word after the help word counts, so "-h server client" shows the help of
  // "server". Names are case-sensitive: "Server" is unknown. An unknown name still returns
  // ErrHelp.
  const helpCase cases[] = {
      {{"prog", "help"}, "Usage"},
      {{"prog", "--help"}, "Usage"},
      {{"prog", "h"}, "Usage"},
      {{"prog", "-h"}, "Usage"},
      {{"prog", "help", "server"}, "Usage server to help"},
      {{"prog", "-h", "server", "client"}, "Usage server to help"},
      {{"prog", "h", "nothing", "server"}, "UnknownSubCommandHelp nothing"},
      {{"prog", "help", "Server"}, "UnknownSubCommandHelp Server"},
  };
  for (const auto& c : cases) {
    // All cases run in one fixture, so the calls of the case before have to be dropped.
    calls.clear();
    const Error err = Parse(c.args);
    EXPECT_EQ(err, flag::ErrHelp) << c.args[1];
    EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.args[1];
  }
}

// The lookup wants the exact name: neither another case nor the prefix "serve" finds "server". An
// option placed before the command is taken as the command word.
TEST_F(CommandParse, UnknownWordGoesToTheHook) {
  add("server");
  CurrentHooks().UnknownSubCommand = [](std::string_view w) {
    return Error::New("hook " + std::string(w));
  };
  EXPECT_EQ(Parse({"prog", "Server"}).Text(), "hook Server");
  EXPECT_EQ(Parse({"prog", "serve"}).Text(), "hook serve");
  EXPECT_EQ(Parse({"prog", "-flag"}).Text(), "hook -flag");
}

TEST_F(CommandParse, DefaultUnknownSubCommandText) {
  EXPECT_EQ(DefaultUnknownSubCommand("x").Text(),
            "prog: unknown subcommand \"x\"\nRun 'prog help' for usage.");
  // An empty program name falls back to the first process argument.
  SetProgramName("");
  CurrentHooks().UnknownSubCommand = DefaultUnknownSubCommand;
  EXPECT_EQ(Parse({"/usr/bin/b", "x"}).Text(),
            "/usr/bin/b: unknown subcommand \"x\"\nRun '/usr/bin/b help' for usage.");
}

TEST_F(CommandParse, RunsPreRunThenRun) {
  add("client");
  auto server = add("server");
  server->runErr = Error::New("run failed");
  // Option parsing stops at "extra", the first argument that is not an option. "-ignored" is
  // therefore not parsed; it is undefined and would otherwise fail.
  const Error err = Parse({"prog", "server", "-flag", "extra", "-ignored"});
  EXPECT_EQ(err, server->runErr);
  EXPECT_TRUE(flag);
  EXPECT_EQ(server->steps, (std::vector<std::string>{"PreRun", "Run"}));
}

TEST_F(CommandParse, PreRunErrorSkipsRun) {
  auto server = add("server");
  server->preRunErr = Error::New("bad option");
  EXPECT_EQ(Parse({"prog", "server"}), server->preRunErr);
  EXPECT_EQ(server->steps, std::vector<std::string>{"PreRun"});
}

// The mistake is written to the error stream and followed by the usage, and neither PreRun nor Run
// is called.
TEST_F(CommandParse, OptionErrorIsASubCommandParseError) {
  auto server = add("server");
  const Error err = Parse({"prog", "server", "-undefined"});
  EXPECT_TRUE(IsSubCommandParseError(err));
  EXPECT_FALSE(IsHelpRequested(err));
  EXPECT_EQ(err.Text(), "flag provided but not defined: -undefined");
  EXPECT_EQ(flagOut.str(), "flag provided but not defined: -undefined\n");
  EXPECT_EQ(calls, std::vector<std::string>{"Usage server to errors"});
  EXPECT_TRUE(server->steps.empty());
}

// The command defines no help option, yet --help is recognised. It must not be wrapped as a parse
// error, so that callers can tell a request from a mistake.
TEST_F(CommandParse, OptionHelpIsReturnedUnchanged) {
  auto server = add("server");
  const Error err = Parse({"prog", "server", "-flag", "--help"});
  EXPECT_EQ(err, flag::ErrHelp);
  EXPECT_FALSE(IsSubCommandParseError(err));
  EXPECT_EQ(calls, std::vector<std::string>{"Usage server to help"});
  EXPECT_TRUE(server->steps.empty());
}

// A command without a runner is found and parsed as usual, then reported as an error instead of
// being called through a null pointer.
TEST_F(CommandParse, MissingRunner) {
  add("server", false);
  EXPECT_EQ(Parse({"prog", "server"}).Text(),
            "the sub-command does not implement the `Runner` interface");
}

TEST_F(CommandParse, CustomFlagsLeaveArgumentsAlone) {
  auto server = add("server");
  // The command just added is the last in the list. With this set, its options are not parsed
  // here, so "-undefined" causes no error and the runner is called.
  AllCommands().back()->CustomFlags = true;
  EXPECT_FALSE(Parse({"prog", "server", "-undefined"}));
  EXPECT_EQ(flagOut.str(), "");
  EXPECT_EQ(server->steps, (std::vector<std::string>{"PreRun", "Run"}));
}

// Adding a name twice is allowed. The lookup takes the earlier command, and the later one is not
// reached.
TEST_F(CommandParse, FirstCommandOfAName) {
  auto first = add("server");
  auto second = add("server");
  EXPECT_FALSE(Parse({"prog", "server"}));
  EXPECT_EQ(first->steps.size(), 2u);
  EXPECT_TRUE(second->steps.empty());
}

TEST(CommandErrors, KindsAreFoundThroughWrapping) {
  const Error parseErr = NewSubCommandParseError(Error::New("flag needs an argument: -addr"));
  EXPECT_EQ(parseErr.Text(), "flag needs an argument: -addr");
  // The kind survives a wrapper that changes the text, while the next check shows that an equal
  // text alone does not give an error that kind.
  EXPECT_TRUE(IsSubCommandParseError(Error::Wrap("outer: ", parseErr)));
  EXPECT_FALSE(IsSubCommandParseError(Error::New("flag needs an argument: -addr")));
  EXPECT_TRUE(IsHelpRequested(Error::Wrap("outer: ", flag::ErrHelp)));
  // Identity, not text, makes the help error.
  EXPECT_FALSE(IsHelpRequested(Error::New(flag::ErrHelp.Text())));
  EXPECT_FALSE(IsHelpRequested(Error()));
  EXPECT_FALSE(IsSubCommandParseError(Error()));
}

}  // namespace
}  // namespace burrow::cmds
