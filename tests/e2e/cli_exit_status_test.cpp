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

// A command line that ends with status 1, nothing on standard output and
// exactly `err` on standard error.
struct FatalCase {
  std::vector<std::string> args;
  std::string err;
};

void ExpectFatal(const FatalCase& c) {
  const ProcessResult r = RunBurrow(c.args);
  ASSERT_FALSE(r.timedOut) << c.err;
  EXPECT_EQ(r.exitStatus, 1) << c.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(maskTimes(r.err), c.err);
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

// An option error is a refused command line: the message and the whole
// help on standard error, nothing on standard output, status 2.
TEST(CliExitStatus, OptionErrorsPrintMessageAndHelpThenExitTwo) {
  struct optionCase {
    std::vector<std::string> args;
    std::string message;
    std::string_view help;
  };
  const optionCase cases[] = {
      {{"server", "--undefined"}, "flag provided but not defined: -undefined", kServerHelp},
      {{"server", "-addr"}, "flag needs an argument: -addr", kServerHelp},
      {{"server", "-tls=x"}, "invalid boolean value \"x\" for -tls: parse error", kServerHelp},
      {{"server", "-=addr"}, "bad flag syntax: -=addr", kServerHelp},
      {{"client", "-remote"}, "flag needs an argument: -remote", kClientHelp},
      {{"client", "-conn", "2x"}, "invalid value \"2x\" for flag -conn: parse error", kClientHelp},
      {{"client", "-log-level", "loud"},
       "invalid value \"loud\" for flag -log-level: unknown log level (one of trace, debug, "
       "info, warning, error, fatal or panic)",
       kClientHelp},
      // A word after the options would hide every option behind it.
      {{"server", "extra", "--addr", "127.0.0.1:9000"}, "unexpected argument \"extra\"",
       kServerHelp},
      {{"server", "-tls", "false"}, "unexpected argument \"false\"", kServerHelp},
      {{"server", "--", "-addr=127.0.0.1:9000"}, "unexpected argument \"-addr=127.0.0.1:9000\"",
       kServerHelp},
      {{"client", "-remote", "ws://127.0.0.1:1", "extra"}, "unexpected argument \"extra\"",
       kClientHelp},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunBurrow(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + std::string(c.help));
  }
}

// Checks of what the options say together; each is one fatal line naming
// the option, before anything is bound or dialled.
TEST(CliExitStatus, CommandChecksAreFatal) {
  const std::string proxyOff = logLine("info", "\"http(s) proxy is disabled.\"");
  const FatalCase cases[] = {
      {{"server", "--addr", "127.0.0.1:99999"},
       logLine("fatal",
               "\"--addr 127.0.0.1:99999: invalid port (a port is a number from 0 to 65535)\"")},
      {{"client", "-remote", "ws://127.0.0.1:1", "--http", "--http-addr", ":65536"},
       logLine("fatal", "\"--http-addr :65536: invalid port (a port is a number from 0 to 65535)\"")},
      {{"server", "--tls"},
       logLine("fatal", "\"--tls needs both --tls-cert-file and --tls-key-file\"")},
      {{"server", "--tls", "--tls-key-file", "k.pem"},
       logLine("fatal", "\"--tls needs both --tls-cert-file and --tls-key-file\"")},
      {{"server", "--tls-cert-file", "c.pem"},
       logLine("fatal", "\"--tls-cert-file given without --tls; add --tls to serve wss://\"")},
      {{"server", "--tls-cert-file", "c.pem", "--tls-key-file", "k.pem"},
       logLine("fatal",
               "\"--tls-cert-file and --tls-key-file given without --tls; add --tls to serve "
               "wss://\"")},
      {{"client", "-remote", "127.0.0.1:8080"},
       logLine("fatal",
               "\"parse \\\"127.0.0.1:8080\\\": mismatch (--remote is a URL that starts with "
               "ws:// or wss://, e.g. ws://example.com:1088)\"")},
      {{"client", "-remote", "ws://127.0.0.1:1", "-key", "k", "-key-file", "/nonexistent"},
       proxyOff + logLine("fatal",
                          "\"the key is given more than one way (--key, --key-file); give it "
                          "one way only\"")},
      {{"client", "-remote", "ws://127.0.0.1:1", "-tls-ca", "/nonexistent"},
       proxyOff +
           logLine("fatal", "\"--tls-ca and --tls-server-name apply to a wss:// remote only\"")},
  };
  for (const FatalCase& c : cases) ExpectFatal(c);
}

TEST(CliExitStatus, ClientChecksAreFatal) {
  const FatalCase cases[] = {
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
      // Lines below the chosen level are not written.
      {{"client", "--log-level", "warning", "-remote", "ws://127.0.0.1:1", "-key", "k",
        "-key-file", "/nonexistent"},
       logLine("fatal",
               "\"the key is given more than one way (--key, --key-file); give it one way "
               "only\"")},
      // Without the level, the trace line about generating a key comes first.
      {{"server", "--log-level=info", "--auth", "--status", "--ws_base_path", "api/status"},
       logLine("fatal", "\"http: multiple registrations for /api/status/\"")},
  };
  for (const FatalCase& c : cases) ExpectFatal(c);
}

}  // namespace
}  // namespace burrow::testing
