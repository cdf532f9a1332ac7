/*
 * Feeds strings to AppendJsonString and compares the escaped text byte for byte. The table covers
 * control characters, HTML characters, the two Unicode line separators and malformed UTF-8.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

namespace burrow {
namespace {

struct Case {
  const char* name;
  // A std::string with an explicit length where needed, since one input begins with a zero byte
  // that would end a C string.
  std::string in;
  const char* want;  // without the surrounding quotes
};

class JsonString : public testing::TestWithParam<Case> {};

TEST_P(JsonString, IsWrittenLikeThePeers) {
  const Case& c = GetParam();
  // Text already present must stay in front of the result: the function appends and does not
  // assign.
  std::string out = "x:";
  AppendJsonString(out, c.in);
  EXPECT_EQ(out, std::string("x:\"") + c.want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonString,
    testing::Values(
        Case{"Empty", "", ""},
        Case{"Plain", "192.0.2.1:80", "192.0.2.1:80"},
        Case{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
        Case{"NamedControls", "\n\r\t", "\\n\\r\\t"},
        Case{"OtherControls", std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
        Case{"HtmlCharacters", "<a href=x>&amp;", "\\u003ca href=x\\u003e\\u0026amp;"},
        Case{"DeleteAndSlashStay", "\x7f/", "\x7f/"},
        Case{"Utf8Stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        Case{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        Case{"NeighboursOfSeparatorsStay", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        Case{"InvalidByte", "a\xff" "b", "a\\ufffdb"},
        Case{"ContinuationWithoutLead", "\x80", "\\ufffd"},
        Case{"CutShortAtEnd", "a\xe2\x82", "a\\ufffd\\ufffd"},
        Case{"CutShortBeforeAscii", "\xc3(", "\\ufffd("},
        Case{"Overlong", "\xc0\x80", "\\ufffd\\ufffd"},
        Case{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        Case{"AboveUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        Case{"LargestCodePointStays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow
