// How the real binary ends on unknown commands, option errors and failed
// command checks.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cli_help_texts.hpp"
#include "e2e/process.hpp"

namespace burrow::testing {
namespace {

// One plain-form log line; `msg` is the quoted message as written.
std::string logLine(std::string_view level, std::string_view msg) {
  return "time=\"TIME\" level=" + std::string(level) + " msg=" + std::string(msg) + "\n";
}

// The time field varies; everything else is compared byte for byte.
std::string maskTimes(const std::string& err) {
  static const std::regex time(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re",
                               std::regex::multiline);
  return std::regex_replace(err, time, "time=\"TIME\"");
}

TEST(CliExitStatus, UnknownSubcommandIsFatal) {
  for (const std::string word : {"Server", "serve", "-x", "versions"}) {
    const ProcessResult r = RunBurrow({word, "-h"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(maskTimes(r.err),
              logLine("fatal", "\"burrow: unknown subcommand \\\"" + word +
                                   "\\\"\\nRun 'burrow help' for usage.\""))
        << word;
  }
}

TEST(CliExitStatus, OptionErrorsPrintMessageAndHelpThenExitZero) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"server", "--undefined"}, "flag provided but not defined: -undefined"},
      {{"server", "-addr"}, "flag needs an argument: -addr"},
      {{"server", "-tls=x"}, "invalid boolean value \"x\" for -tls: parse error"},
      {{"server", "-=addr"}, "bad flag syntax: -=addr"},
  };
  for (const auto& [args, message] : cases) {
    const ProcessResult r = RunBurrow(args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << message;
    EXPECT_EQ(r.out, kServerHelp) << message;
    EXPECT_EQ(r.err, message + "\n" + std::string(kServerOptions));
  }

  const ProcessResult r = RunBurrow({"client", "-remote"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kClientHelp);
  EXPECT_EQ(r.err, "flag needs an argument: -remote\n" + std::string(kClientOptions));
}

TEST(CliExitStatus, ClientChecksAreFatal) {
  struct fatalCase {
    std::vector<std::string> args;
    std::string err;
  };
  const fatalCase cases[] = {
      {{"client"}, logLine("fatal", "\"empty remote address\"")},
      {{"client", "-http", "-remote="}, logLine("fatal", "\"empty remote address\"")},
      // The proxy line is written before the headers are looked at.
      {{"client", "-remote", "ws://127.0.0.1:1", "-ws-header", "novalue"},
       logLine("info", "\"http(s) proxy is disabled.\"") +
           logLine("fatal", "\"bad http header in websocket request: novalue\"")},
      {{"client", "-http", "-remote", "ws://127.0.0.1:1", "-ws-header", "a=1", "-ws-header",
        "novalue="},
       logLine("info", "\"http(s) proxy is enabled.\"") +
           logLine("fatal", "\"bad http header in websocket request: novalue=\"")},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunBurrow(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(maskTimes(r.err), c.err);
  }
}

}  // namespace
}  // namespace burrow::testing
