// The version command's output from the real binary.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/process.hpp"

namespace burrow::testing {
namespace {

// Runs the version command and checks its output line by line, exactly where the value is fixed
// and by pattern where it depends on the build. The helper splits the text at line feeds and adds
// no empty entry for a final one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CliVersion, SevenLines) {
  const ProcessResult r = RunBurrow({"version"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  // Checked on the raw text, since lines() gives the same result with or without the last line
  // feed.
  EXPECT_EQ(r.out.back(), '\n');
  const auto l = lines(r.out);
  // Must be an ASSERT: the indexes up to 6 below would otherwise read past the end.
  ASSERT_EQ(l.size(), 7u) << r.out;
  EXPECT_EQ(l[0], "version: 0.5.0.");
  EXPECT_EQ(l[1], "protocol version: 4");
  EXPECT_TRUE(std::regex_match(l[2], std::regex("commit: ([0-9a-f]{40}|unknown)"))) << l[2];
  // As `date` prints it.
  EXPECT_TRUE(std::regex_match(
      l[3], std::regex(R"(build time: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d UTC \d{4})")))
      << l[3];
  EXPECT_TRUE(std::regex_match(l[4], std::regex(R"(build by: \S+ \S+ \S+ \S+)"))) << l[4];
  EXPECT_TRUE(std::regex_match(l[5], std::regex(R"(author: .+ <[^@ ]+@[^@ ]+>)"))) << l[5];
  EXPECT_TRUE(std::regex_match(l[6], std::regex(R"(project page: https?://\S+)"))) << l[6];
}

TEST(CliVersion, LaterWordsChangeNothing) {
  const ProcessResult plain = RunBurrow({"version"});
  // Here -h follows a plain word and is ignored.
  const ProcessResult more = RunBurrow({"version", "extra", "-h", "--undefined"});
  EXPECT_EQ(more.exitStatus, 0);
  EXPECT_EQ(more.out, plain.out);
  EXPECT_EQ(more.err, "");
}

}  // namespace
}  // namespace burrow::testing
