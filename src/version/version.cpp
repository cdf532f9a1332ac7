/*
 * Provides the `version` subcommand, which prints a report put together from constants and build
 * facts. Register adds the command that NewVersionCommand creates to the command list; when run,
 * it writes VersionText to standard output.
 */
#include "version/version.hpp"

#include <iostream>

#include <fmt/format.h>

#include "cmds/sub_command.hpp"
#include "tunnel/version.hpp"
#include "version/build_facts.hpp"

namespace burrow::version {

namespace {

constexpr std::string_view kAuthorLine = "author: burrow developers <dev@burrow.example.org>";
constexpr std::string_view kProjectPageLine = "project page: https://burrow.example.org";

class versionCommand final : public cmds::CommandRunner {
 public:
  Error PreRun() override { return {}; }
  Error Run() override {
    // Flushed here so that the text is out before Run reports success.
    std::cout << VersionText() << std::flush;
    return {};
  }
};

}  // namespace

// Each line brings its own newline, so callers print the text as it is. Only the release line ends
// in a full stop.
std::string VersionText() {
  std::string text = fmt::format("version: {}.\n", tunnel::kReleaseText);
  text += fmt::format("protocol version: {}\n", tunnel::kProtocolVersionCode);
  text += fmt::format("commit: {}\n", BuildCommit());
  text += fmt::format("build time: {}\n", BuildTime());
  text += fmt::format("build by: {}\n", BuildBy());
  text += fmt::format("{}\n", kAuthorLine);
  text += fmt::format("{}\n", kProjectPageLine);
  return text;
}

std::shared_ptr<cmds::Command> NewVersionCommand() {
  return cmds::NewSubCommand("version", "show version", "print current version.", false,
                             std::make_shared<versionCommand>());
}

void Register() { cmds::AddSubCommand(NewVersionCommand()); }

}  // namespace burrow::version
