/*
 * Checks the two line formats as plain functions first, then the logger's global state: output,
 * level and the format chosen at the first line. Tests that change this state and stay in the
 * process put it back, since the tests after them share it. The fatal case ends the process and
 * therefore runs as a death test.
 */
#include "base/logger.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::log {
namespace {

class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(bool terminal) : terminal_(terminal) {}
  void Write(std::string_view line) override { lines.emplace_back(line); }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> lines;

 private:
  bool terminal_;
};

struct PlainCase {
  Level level;
  std::string msg;
  std::vector<Field> fields;
  std::string want;  // after the time field
};

// Fields come out sorted by key: b, a is written as a, b. A value is quoted when it holds a
// character such as a space, a colon or a quote; an empty value stays bare, and so does a key with
// a space.
TEST(LoggerFormat, PlainQuotingAndFieldOrder) {
  const std::vector<PlainCase> cases = {
      {Level::Info, "connected", {}, "level=info msg=connected\n"},
      {Level::Info, "listening for incoming messages.", {{"listen address", ":1088"}},
       "level=info msg=\"listening for incoming messages.\" listen address=\":1088\"\n"},
      {Level::Warning, "w", {{"b", "2"}, {"a", "x y"}}, "level=warning msg=w a=\"x y\" b=2\n"},
      {Level::Error, "error proxy:bad \"id\"", {}, "level=error msg=\"error proxy:bad \\\"id\\\"\"\n"},
      {Level::Trace, "a-b.c/d@e^f_g+h", {{"k", ""}}, "level=trace msg=a-b.c/d@e^f_g+h k=\n"},
      {Level::Fatal, "line\nbreak", {}, "level=fatal msg=\"line\\nbreak\"\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The fields are passed as a braced list, whose length is fixed in the source, hence one call
    // per count. A row with three fields would need its own case.
    switch (c.fields.size()) {
      case 0: got = FormatPlain(c.level, "2026-01-02T03:04:05Z", c.msg, {}); break;
      case 1: got = FormatPlain(c.level, "2026-01-02T03:04:05Z", c.msg, {c.fields[0]}); break;
      default:
        got = FormatPlain(c.level, "2026-01-02T03:04:05Z", c.msg, {c.fields[0], c.fields[1]});
    }
    EXPECT_EQ(got, "time=\"2026-01-02T03:04:05Z\" " + c.want) << c.msg;
  }
}

TEST(LoggerFormat, ColouredPadsMessageAndColoursKeys) {
  // The seconds are padded to four digits but not cut: 7 gives [0007], 12345 gives [12345]. The
  // message is padded even when no field follows.
  EXPECT_EQ(FormatColoured(Level::Info, 7, "server version", {{"version code", "4"}, {"a", "b c"}}),
            "\x1b[36mINFO\x1b[0m[0007] server version                              "
            " \x1b[36ma\x1b[0m=\"b c\" \x1b[36mversion code\x1b[0m=4\n");
  EXPECT_EQ(FormatColoured(Level::Error, 12345, "e", {}),
            "\x1b[31mERRO\x1b[0m[12345] e                                           \n");
  // 13 characters cover the coloured level: 5 for the colour code, 4 letters and 4 for the reset.
  EXPECT_EQ(FormatColoured(Level::Warning, 0, "w", {}).substr(0, 13), "\x1b[33mWARN\x1b[0m");
  EXPECT_EQ(FormatColoured(Level::Trace, 0, "t", {}).substr(0, 13), "\x1b[37mTRAC\x1b[0m");
  EXPECT_EQ(FormatColoured(Level::Fatal, 0, "f", {}).substr(0, 13), "\x1b[31mFATA\x1b[0m");
}

TEST(Logger, FormatChosenAtFirstLineAndLevelFilters) {
  auto term = std::make_shared<CaptureOutput>(true);
  auto old = SetOutput(term);
  const Level old_level = GetLevel();
  // Earlier lines of the process may have fixed the format already. The reset comes after
  // SetOutput, so that "first" decides on the terminal.
  ResetFormatForTest();
  SetLevel(Level::Info);
  Info("first");
  Trace("filtered out");
  // A later output that is no terminal keeps the coloured form.
  auto plain = std::make_shared<CaptureOutput>(false);
  SetOutput(plain);
  Warn("second", {{"k", "v"}});
  // Put back before the assertions, because a failing ASSERT leaves the function at once.
  SetOutput(old);
  SetLevel(old_level);
  ResetFormatForTest();

  ASSERT_EQ(term->lines.size(), 1u);
  EXPECT_EQ(term->lines[0].substr(0, 13), "\x1b[36mINFO\x1b[0m");
  ASSERT_EQ(plain->lines.size(), 1u);
  EXPECT_EQ(plain->lines[0].substr(0, 13), "\x1b[33mWARN\x1b[0m");
}

TEST(Logger, Rfc3339HasOffsetOrZ) {
  const std::string t = Rfc3339Now();
  // The shortest form, as in "2026-01-02T03:04:05Z", has 20 characters, so the indexing below
  // stays in range. An offset such as "+02:00" takes the last six.
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
}

TEST(LoggerDeath, FatalLogsThenExitsWithOne) {
  // The statement runs in a child process, and the pattern is matched against its standard error,
  // so the log has to go to descriptor 2.
  EXPECT_EXIT(
      {
        SetOutput(FdOutput(2));
        Fatal("boom");
      },
      testing::ExitedWithCode(1), "level=fatal msg=boom");
}

}  // namespace
}  // namespace burrow::log
