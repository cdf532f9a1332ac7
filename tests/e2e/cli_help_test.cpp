// Usage and help texts of the real binary, and that asking for help runs
// nothing, prints the whole help to standard output (so that it can be
// piped into grep or a pager) and exits with status 0.

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/cli_help_texts.hpp"
#include "e2e/process.hpp"
#include "param_name.hpp"

namespace burrow::testing {
namespace {

struct helpCase {
  std::vector<std::string> args;
  std::string_view out;
};

// Names the case in test listings.
void PrintTo(const helpCase& c, std::ostream* os) {
  *os << "burrow";
  for (const auto& a : c.args) *os << ' ' << a;
}

class CliHelp : public ::testing::TestWithParam<helpCase> {};

TEST_P(CliHelp, PrintsExactTexts) {
  const helpCase& c = GetParam();
  const ProcessResult r = RunBurrow(c.args);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliHelp,
    ::testing::Values(
        helpCase{{}, kMainUsage},
        helpCase{{"help"}, kMainUsage},
        helpCase{{"--help"}, kMainUsage},
        helpCase{{"h"}, kMainUsage},
        helpCase{{"-h"}, kMainUsage},
        helpCase{{"help", "server"}, kServerHelp},
        // Topic words after the first are ignored.
        helpCase{{"-h", "server", "client"}, kServerHelp},
        helpCase{{"h", "client"}, kClientHelp},
        helpCase{{"help", "version"}, kVersionHelp},
        helpCase{{"help", "nothing", "server"},
                 "Unknown help topic \"nothing\". Run 'burrow help'."},
        helpCase{{"help", "Server"}, "Unknown help topic \"Server\". Run 'burrow help'."},
        // The help options of a command print its help instead of running it.
        helpCase{{"server", "-h"}, kServerHelp},
        helpCase{{"server", "--help"}, kServerHelp},
        helpCase{{"server", "-auth", "--help", "-undefined"}, kServerHelp},
        helpCase{{"client", "-help"}, kClientHelp},
        helpCase{{"client", "--help", "extra"}, kClientHelp},
        helpCase{{"version", "--h"}, kVersionHelp}),
    [](const auto& info) { return ParamName(info.index, info.param.args); });

}  // namespace
}  // namespace burrow::testing
