/*
 * Feeds TabWriter text with tab-terminated cells and compares what reaches its sink with the
 * expected aligned text. A cell's width depends on the lines around it, so the writer holds text
 * back until a column block ends or Flush is called, and only then calls the sink. The table runs
 * through alignAll twice, in one write and byte by byte; the last two tests watch when the sink is
 * called and how its errors come back.
 */
#include "base/tab_writer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burrow {
namespace {

struct AlignCase {
  const char* name;
  int minwidth;
  int tabwidth;
  int padding;
  char padchar;
  std::string input;
  std::string want;
};

// Expected texts worked out by hand from the column-block rules.
const std::vector<AlignCase> kAlignCases = {
    {"two columns, padding 5", 0, 0, 5, ' ',
     "TARGETs\tCONNECTIONs\t\n10.0.0.1:22\t1\t\nTOTAL\t1\t\n",
     "TARGETs         CONNECTIONs     \n"
     "10.0.0.1:22     1               \n"
     "TOTAL           1               \n"},
    {"third column only in the last line", 0, 0, 5, ' ',
     "TARGETs\tCONNECTIONs\t\nh\t3\t\nTOTAL\t30\t(9 record(s) hidden)\t\n",
     "TARGETs     CONNECTIONs     \n"
     "h           3               \n"
     "TOTAL       30              (9 record(s) hidden)     \n"},
    {"a line with fewer cells splits only the columns it lacks", 0, 0, 1, ' ',
     "aaaa\tb\tc\t\nx\ty\t\np\tqqqqqq\tr\t\n",
     "aaaa b      c \n"
     "x    y      \n"
     "p    qqqqqq r \n"},
    {"a line without tabs ends every column block", 0, 0, 1, ' ',
     "a\tb\t\nlonger\tc\t\nplain\nx\ty\t\n",
     "a      b \n"
     "longer c \n"
     "plain\n"
     "x y \n"},
    {"form feed ends the block and becomes a line feed", 0, 0, 1, ' ',
     "aaaa\tb\t\fx\ty\t\n",
     "aaaa b \n"
     "x y \n"},
    {"empty cells are padded too", 0, 0, 2, ' ',
     "\tx\t\nlong\t\t\n",
     "      x  \n"
     "long     \n"},
    {"text after the last tab is written unpadded", 8, 0, 1, ' ',
     "a\tb\nlonger-than-8\tc\n",
     "a             b\n"
     "longer-than-8 c\n"},
    {"minwidth applies per column", 6, 0, 1, ' ',
     "a\tb\t\n",
     "a     b     \n"},
    {"vertical tab ends a cell like a tab", 0, 0, 1, ' ',
     "a\vb\t\nccc\vd\t\n",
     "a   b \n"
     "ccc d \n"},
    {"width counts code points, invalid bytes as one each", 0, 0, 1, ' ',
     "\xc3\xa9\xe2\x82\xac\tx\t\n\x80\xe2\x82\tx\t\nab\ty\t\n",
     "\xc3\xa9\xe2\x82\xac  x \n"
     "\x80\xe2\x82 x \n"
     "ab  y \n"},
    {"escaped text is one piece, escapes take no width", 0, 0, 1, ' ',
     "\xff" "a\tb\xff\tx\t\nz\ty\t\n",
     "\xff" "a\tb\xff x \n"
     "z   y \n"},
    {"tab padding rounds up to tab stops", 0, 8, 1, '\t',
     "a\tb\t\nlonger text\tc\t\n",
     "a\t\tb\t\n"
     "longer text\tc\t\n"},
    {"tab padding with tab width 0 pads nothing", 0, 0, 1, '\t',
     "a\tb\t\nccc\td\t\n",
     "ab\n"
     "cccd\n"},
    {"last line without line feed", 0, 0, 1, ' ',
     "a\tbb\t\nccc\td",
     "a   bb \n"
     "ccc d"},
    {"padding character other than blank", 0, 0, 2, '.',
     "a\tb\t\nccc\td\t\n",
     "a....b..\n"
     "ccc..d..\n"},
    {"nothing written", 0, 0, 5, ' ', "", ""},
};

// Runs one case through a fresh writer, since buffered text and widths carry over from one write
// to the next. The pieces joined together must make up the input.
std::string alignAll(const AlignCase& c, const std::vector<std::string>& pieces) {
  std::string out;
  TabWriter tw([&](std::string_view s) { out += s; return Error(); }, c.minwidth, c.tabwidth,
               c.padding, c.padchar);
  for (const auto& p : pieces) EXPECT_FALSE(tw.Write(p));
  EXPECT_FALSE(tw.Flush());
  return out;
}

TEST(TabWriter, AlignsLikeElasticTabStops) {
  for (const auto& c : kAlignCases) {
    EXPECT_EQ(alignAll(c, {c.input}), c.want) << c.name;
  }
}

// Cells, code points and escapes may be split over any number of writes.
TEST(TabWriter, SameResultWhenWrittenByteByByte) {
  for (const auto& c : kAlignCases) {
    std::vector<std::string> bytes;
    for (char ch : c.input) bytes.emplace_back(1, ch);
    EXPECT_EQ(alignAll(c, bytes), c.want) << c.name;
  }
}

TEST(TabWriter, WritesOutEachFinishedBlockBeforeFlush) {
  std::vector<std::string> sunk;
  TabWriter tw([&](std::string_view s) { sunk.emplace_back(s); return Error(); }, 0, 0, 1, ' ');
  tw.Write("a\tb\n");
  EXPECT_TRUE(sunk.empty()) << "the column may still widen";
  tw.Write("ccc\tdd\n");
  EXPECT_TRUE(sunk.empty());
  // The line without a tab ends the block, so its three lines arrive in one call, while "x" stays
  // buffered.
  tw.Write("end\nx\t");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], "a   b\nccc dd\nend\n");
  tw.Flush();
  ASSERT_EQ(sunk.size(), 2u);
  // With nothing after its tab, the unfinished last line comes out without padding.
  EXPECT_EQ(sunk[1], "x");

  // The writer starts over after a flush: earlier widths are gone.
  tw.Write("y\tz\t\n");
  tw.Flush();
  ASSERT_EQ(sunk.size(), 3u);
  EXPECT_EQ(sunk[2], "y z \n");
}

TEST(TabWriter, ReturnsTheSinksError) {
  const Error broken = Error::New("broken pipe");
  int calls = 0;
  TabWriter tw([&](std::string_view) { ++calls; return broken; }, 0, 0, 1, ' ');
  EXPECT_FALSE(tw.Write("a\tb\t\n"));
  // The first write only buffers; this line ends the block, so the sink's error surfaces here.
  EXPECT_TRUE(tw.Write("no tabs\n").Is(broken));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(tw.Flush()) << "nothing left to write after the failed flush";
  tw.Write("c\td\t\n");
  // An earlier failure does not stick: the Flush above succeeded, and this one fails because there
  // is a new block to hand to the sink.
  EXPECT_TRUE(tw.Flush().Is(broken));
}

}  // namespace
}  // namespace burrow
