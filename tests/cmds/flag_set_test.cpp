/*
 * Drives a FlagSet through whole argument lists and checks what it leaves behind: the bound
 * variables, the error text, the arguments left over and what went to the error and help streams.
 * The large table runs on one fixture with an option of each kind, and every row gets a fresh one.
 * The later tests build their own sets for the help options, refused leftovers and the printed
 * option listing. Options must be defined before Parse, and the variables they point to must
 * outlive the set's use of them.
 */
#include "cmds/flag_set.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/go_quote.hpp"
#include "param_name.hpp"

namespace burrow::flag {
namespace {

// A repeatable option, as the client's ws-header.
class listValue final : public Value {
 public:
  // Gives the same text as ZeroString, so the listing below prints no default note for this
  // option.
  std::string String() const override { return "fixed"; }
  Error Set(std::string_view text) override {
    // Appends rather than replaces, so order and duplicates survive: "-l a --l=b -l a" leaves a,
    // b, a.
    values.emplace_back(text);
    return {};
  }
  std::string ZeroString() const override { return "fixed"; }
  std::vector<std::string> values;
};

// A value that refuses "bad".
class pickyValue final : public Value {
 public:
  std::string String() const override { return text; }
  Error Set(std::string_view t) override {
    // Returns before the assignment, so a refused text leaves the old one in place. The error's
    // own text ends the full message: invalid value "bad" for flag -p: refused.
    if (t == "bad") return Error::New("refused");
    text = t;
    return {};
  }
  // The listing compares this with the text held at definition. An empty picky gets no default
  // note, while one set to "5" beforehand gets "(default 5)".
  std::string ZeroString() const override { return ""; }
  std::string text;
};

// The state of every bound variable after a parse. It serves both as the target of the fixture's
// options and as the expected result, so its initial values must equal the defaults given when the
// options are defined.
struct parsed {
  std::string s;
  bool b = false;
  // Starts on, so that switching off can be told from leaving the option alone.
  bool on = true;
  std::vector<std::string> list;
  std::string picky;
  // Not zero, so a row that leaves the count alone also shows that a refused number does not reset
  // it to 0.
  int n = 1;

  // Builders for the table below.
  parsed S(std::string v) const { auto p = *this; p.s = std::move(v); return p; }
  // Each builder changes a copy and returns it, so rows can start from the shared constant without
  // altering it, and calls can be chained.
  parsed B() const { auto p = *this; p.b = true; return p; }
  parsed Off() const { auto p = *this; p.on = false; return p; }
  parsed L(std::vector<std::string> v) const { auto p = *this; p.list = std::move(v); return p; }
  parsed P(std::string v) const { auto p = *this; p.picky = std::move(v); return p; }
  parsed N(int v) const { auto p = *this; p.n = v; return p; }
};
// The outcome when no option takes effect: every value at its default.
const parsed none;

// One table row. The leftover arguments are compared only when no error is expected, so error rows
// leave them empty.
struct parseCase {
  std::vector<std::string> args;
  std::string error;  // empty: no error
  parsed want;
  std::vector<std::string> rest;
};

// Names the case in test listings.
void PrintTo(const parseCase& c, std::ostream* os) {
  *os << '[';
  // Quoting keeps empty and control-character arguments visible: {"-s", "v", ""} prints as ["-s"
  // "v" ""].
  for (std::size_t i = 0; i < c.args.size(); ++i) *os << (i ? " " : "") << GoQuote(c.args[i]);
  *os << ']';
}

// GoogleTest builds a new fixture for every row, so values, streams and the usage count never
// carry over from one row to the next.
class FlagSetParse : public ::testing::TestWithParam<parseCase> {
 protected:
  // The options are defined in the constructor body, when the members declared after the set
  // already exist. Their addresses go into the set, and Parse later writes through them.
  FlagSetParse() : fs_("test") {
    fs_.SetOutput(out_);
    fs_.SetHelpOutput(helpOut_);
    // Writes to whichever stream it is handed, so the tests can tell usage printed after an error
    // from usage printed as requested help.
    fs_.Usage = [this](std::ostream& to) {
      ++usageCalls_;
      to << "usage\n";
    };
    fs_.StringVar(&got_.s, "s", "", "a text");
    fs_.BoolVar(&got_.b, "b", false, "a switch");
    fs_.BoolVar(&got_.on, "on", true, "a switch that starts on");
    fs_.Var(list_, "l", "a list");
    fs_.Var(picky_, "p", "a picky value");
    // The default given here must stay the same as the initial n in parsed, or every row that does
    // not set the count would fail.
    fs_.IntVar(&got_.n, "n", 1, "a count");
  }

  FlagSet fs_;
  std::ostringstream out_;
  std::ostringstream helpOut_;
  int usageCalls_ = 0;
  parsed got_;
  listValue list_;
  pickyValue picky_;
};

// One body for both kinds of row: the error text decides whether silence or a message with usage
// is expected, and the values are compared either way.
TEST_P(FlagSetParse, ValuesErrorsAndStopPosition) {
  const parseCase& c = GetParam();
  const Error err = fs_.Parse(c.args);
  EXPECT_EQ(err.Text(), c.error);
  // No row asks for help, so even a failed parse must not look like a help request, which callers
  // tell apart by ErrHelp.
  EXPECT_FALSE(err.Is(ErrHelp));
  if (c.error.empty()) {
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(usageCalls_, 0);
    // Checks where parsing stopped: after "-b false -s v" the leftovers are false, -s and v, since
    // the switch did not take the word.
    EXPECT_EQ(fs_.Args(), c.rest);
  } else {
    // The message line goes out before the usage, both to the error output.
    EXPECT_EQ(out_.str(), c.error + "\nusage\n");
    EXPECT_EQ(usageCalls_, 1);
  }
  EXPECT_EQ(helpOut_.str(), "");
  // Compared for error rows too, because options before the faulty one keep their effect: "-b -x"
  // fails on -x, yet b is true.
  EXPECT_EQ(got_.s, c.want.s);
  EXPECT_EQ(got_.b, c.want.b);
  EXPECT_EQ(got_.on, c.want.on);
  EXPECT_EQ(list_.values, c.want.list);
  EXPECT_EQ(picky_.text, c.want.picky);
  EXPECT_EQ(got_.n, c.want.n);
}

// A refused switch value still writes false, so the row with a tab as the value of -on expects the
// switch off. A refused count keeps its 1 instead. The row's index goes into the test name along
// with its arguments, as GoogleTest needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagSetParse,
    ::testing::Values(
        parseCase{{}, "", none, {}},
        parseCase{{"-s", "v"}, "", none.S("v"), {}},
        parseCase{{"--s", "v", "rest"}, "", none.S("v"), {"rest"}},
        parseCase{{"-s=v=w"}, "", none.S("v=w"), {}},
        parseCase{{"--s="}, "", none, {}},
        parseCase{{"-s", "a", "-s", "b"}, "", none.S("b"), {}},
        // A text option takes the next argument whatever it looks like.
        parseCase{{"-s", "-b"}, "", none.S("-b"), {}},
        parseCase{{"-s", "--"}, "", none.S("--"), {}},
        // A switch never takes the next argument: parsing stops there.
        parseCase{{"-b", "false", "-s", "v"}, "", none.B(), {"false", "-s", "v"}},
        parseCase{{"-b=false", "--on=0"}, "", none.Off(), {}},
        parseCase{{"-b=1"}, "", none.B(), {}},
        parseCase{{"-b=t"}, "", none.B(), {}},
        parseCase{{"-b=T"}, "", none.B(), {}},
        parseCase{{"-b=TRUE"}, "", none.B(), {}},
        parseCase{{"-b=True"}, "", none.B(), {}},
        parseCase{{"-b=true"}, "", none.B(), {}},
        parseCase{{"-on=f"}, "", none.Off(), {}},
        parseCase{{"-on=F"}, "", none.Off(), {}},
        parseCase{{"-on=FALSE"}, "", none.Off(), {}},
        parseCase{{"-on=False"}, "", none.Off(), {}},
        parseCase{{"-on=false"}, "", none.Off(), {}},
        parseCase{{"-l", "a", "--l=b", "-l", "a"}, "", none.L({"a", "b", "a"}), {}},
        parseCase{{"-p", "ok"}, "", none.P("ok"), {}},
        parseCase{{"-n", "4"}, "", none.N(4), {}},
        parseCase{{"--n=+12", "-n=-3"}, "", none.N(-3), {}},
        // End of options: a non-option word, a lone "-" (kept), "--" (dropped).
        parseCase{{"word", "-b"}, "", none, {"word", "-b"}},
        parseCase{{"-b", "-", "-s", "v"}, "", none.B(), {"-", "-s", "v"}},
        parseCase{{"-b", "--", "-s", "v"}, "", none.B(), {"-s", "v"}},
        parseCase{{"--", "--"}, "", none, {"--"}},
        parseCase{{"-s", "v", ""}, "", none.S("v"), {""}},
        // Errors; values parsed before the error stay set.
        parseCase{{"-s"}, "flag needs an argument: -s", none, {}},
        parseCase{{"-b", "-x"}, "flag provided but not defined: -x", none.B(), {}},
        parseCase{{"--x=1"}, "flag provided but not defined: -x", none, {}},
        parseCase{{"-S"}, "flag provided but not defined: -S", none, {}},
        parseCase{{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error", none, {}},
        parseCase{{"-b="}, "invalid boolean value \"\" for -b: parse error", none, {}},
        parseCase{{"-on=\t"}, "invalid boolean value \"\\t\" for -on: parse error",
                  none.Off(), {}},
        parseCase{{"-p", "bad"}, "invalid value \"bad\" for flag -p: refused", none, {}},
        // A count is decimal digits within int, nothing around them.
        parseCase{{"-n", "4x"}, "invalid value \"4x\" for flag -n: parse error", none, {}},
        parseCase{{"-n="}, "invalid value \"\" for flag -n: parse error", none, {}},
        parseCase{{"-n", " 4"}, "invalid value \" 4\" for flag -n: parse error", none, {}},
        parseCase{{"-n", "99999999999"},
                  "invalid value \"99999999999\" for flag -n: parse error", none, {}},
        parseCase{{"---s"}, "bad flag syntax: ---s", none, {}},
        parseCase{{"-=s"}, "bad flag syntax: -=s", none, {}},
        parseCase{{"--=x"}, "bad flag syntax: --=x", none, {}}),
    [](const auto& info) { return ParamName(info.index, info.param.args); });

TEST(FlagSetHelp, HelpNamesRunUsageAndReturnErrHelp) {
  // One dash or two, short or long name, and with a value attached, which does not stop the word
  // from asking for help.
  for (const std::string arg : {"-h", "--h", "-help", "--help", "-h=1", "-help=x"}) {
    FlagSet fs("test");
    std::ostringstream out, helpOut;
    fs.SetOutput(out);
    fs.SetHelpOutput(helpOut);
    int usageCalls = 0;
    fs.Usage = [&](std::ostream& to) {
      ++usageCalls;
      to << "usage\n";
    };
    bool b = false;
    fs.BoolVar(&b, "b", false, "a switch");
    // The help option stands between two valid ones, so it must be recognised after parsing has
    // begun, not just as the first argument.
    const Error err = fs.Parse({"-b", arg, "-b"});
    EXPECT_TRUE(err.Is(ErrHelp)) << arg;
    EXPECT_EQ(usageCalls, 1) << arg;
    // Asked-for help is output, not an error message.
    EXPECT_EQ(out.str(), "") << arg;
    EXPECT_EQ(helpOut.str(), "usage\n") << arg;
  }
}

// The built-in help applies only when the set has no option of that name. Once "h" is defined, -h
// sets the variable like any other switch.
TEST(FlagSetHelp, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet fs("test");
  std::ostringstream out;
  fs.SetOutput(out);
  bool h = false;
  fs.BoolVar(&h, "h", false, "not help");
  // An Error tests true when it holds a failure, so false here means that the parse succeeded.
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

// With Usage left unset, the set writes a heading with its own name and then the option listing,
// here to the help stream.
TEST(FlagSetHelp, DefaultUsageNamesTheSet) {
  FlagSet fs("test");
  std::ostringstream out, helpOut;
  fs.SetOutput(out);
  fs.SetHelpOutput(helpOut);
  std::string s;
  fs.StringVar(&s, "s", "", "a text");
  EXPECT_TRUE(fs.Parse({"-h"}).Is(ErrHelp));
  EXPECT_EQ(helpOut.str(), "Usage of test:\n  -s string\n    \ta text\n");
  EXPECT_EQ(out.str(), "");
}

// With arguments refused, whatever is left after the options is an error
// naming the first word left, and the options before it stay parsed.
TEST(FlagSetRefuseArguments, LeftoverIsAnError) {
  // An empty text means that the parse succeeds. The row with only "--" after the switch passes
  // because the terminator is dropped, while a lone "-" is kept and so refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-b"}, ""},
      {{"-b", "--"}, ""},
      {{"extra", "-s", "v"}, "unexpected argument \"extra\""},
      {{"-b", "false", "-s", "v"}, "unexpected argument \"false\""},
      {{"-b", "--", "-s"}, "unexpected argument \"-s\""},
      {{"-b", "-"}, "unexpected argument \"-\""},
      {{"-s", "v", ""}, "unexpected argument \"\""},
  };
  for (const auto& [args, want] : cases) {
    FlagSet fs("test");
    std::ostringstream out;
    fs.SetOutput(out);
    fs.SetRefuseArguments(true);
    bool b = false;
    std::string s;
    fs.BoolVar(&b, "b", false, "a switch");
    fs.StringVar(&s, "s", "", "a text");
    const Error err = fs.Parse(args);
    EXPECT_EQ(err.Text(), want);
    // Reads as an implication: if the first argument is -b, then b must be true, even when a later
    // word is refused.
    EXPECT_TRUE(b || args.front() != "-b") << want;
    if (!want.empty()) {
      // Only the start is compared, as the option listing follows the heading.
      EXPECT_TRUE(out.str().starts_with(want + "\nUsage of test:\n")) << out.str();
    }
  }
}

// The options are defined out of order on purpose, and the expected text has them sorted by name.
// A one-letter switch keeps its description on the same line after a tab. Any option with a value
// word, even the one-letter y, puts it on the next line.
TEST(FlagSetListing, MatchesGoPrintDefaults) {
  FlagSet fs("test");
  std::ostringstream out;
  fs.SetOutput(out);
  std::string text, empty, quoted, shortText;
  bool on = false, off = false, x = false;
  listValue list;
  pickyValue picky;
  picky.text = "5";  // differs from its zero text: an unquoted default note
  // The line break in the description must come out followed by the same indent, and the default
  // note goes after the last line.
  fs.StringVar(&text, "text", ":1088", "a text\nover two lines.");
  fs.StringVar(&empty, "empty", "", "no default note.");
  // Text defaults are printed quoted and escaped, so the quote and the tab appear as \" and \t.
  fs.StringVar(&quoted, "quoted", "a\"b\tc", "escaped default.");
  fs.StringVar(&shortText, "y", "", "short text.");
  fs.BoolVar(&on, "on", true, "starts on.");
  fs.BoolVar(&off, "off", false, "starts off.");
  fs.BoolVar(&x, "x", false, "one letter.");
  fs.Var(list, "list", "repeatable.");
  // The back-quoted word replaces "value" as the name shown after the option, and the quotes are
  // dropped from the description.
  fs.Var(picky, "picky", "a `word` names the value.");
  int count = 0, zero = 0;
  fs.IntVar(&count, "count", 4, "a count.");
  // A default equal to the type's zero gets no note, as with the empty text and the switch that
  // starts off.
  fs.IntVar(&zero, "zero", 0, "no default note.");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -count int\n"
            "    \ta count. (default 4)\n"
            "  -empty string\n"
            "    \tno default note.\n"
            "  -list value\n"
            "    \trepeatable.\n"
            "  -off\n"
            "    \tstarts off.\n"
            "  -on\n"
            "    \tstarts on. (default true)\n"
            "  -picky word\n"
            "    \ta word names the value. (default 5)\n"
            "  -quoted string\n"
            "    \tescaped default. (default \"a\\\"b\\tc\")\n"
            "  -text string\n"
            "    \ta text\n"
            "    \tover two lines. (default \":1088\")\n"
            "  -x\tone letter.\n"
            "  -y string\n"
            "    \tshort text.\n"
            "  -zero int\n"
            "    \tno default note.\n");
}

// The listing must describe the default even after the variable has changed, so the default text
// is stored at definition and not read from the live value.
TEST(FlagSetListing, DefaultIsTakenWhenDefinedNotAfterParse) {
  FlagSet fs("test");
  std::ostringstream out;
  fs.SetOutput(out);
  std::string s;
  fs.StringVar(&s, "s", "", "a text");
  ASSERT_FALSE(fs.Parse({"-s", "given"}));
  fs.PrintDefaults();
  EXPECT_EQ(out.str(), "  -s string\n    \ta text\n");
  // Stops the test here if the option is not found, since the next lines dereference the result.
  ASSERT_NE(fs.Lookup("s"), nullptr);
  EXPECT_EQ(fs.Lookup("s")->DefValue, "");
  EXPECT_EQ(fs.Lookup("s")->Value->String(), "given");
  EXPECT_EQ(fs.Lookup("missing"), nullptr);
}

}  // namespace
}  // namespace burrow::flag
