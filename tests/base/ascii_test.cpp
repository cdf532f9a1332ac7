// ASCII case folding: letters fold, every other byte (digits, punctuation,
// UTF-8 and Latin-1 bytes) stays as it is.

#include "base/ascii.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace burrow::ascii {
namespace {

static_assert(ToLower('Q') == 'q' && ToLower('q') == 'q' && ToLower('@') == '@' &&
              ToLower('[') == '[');
static_assert(ToUpper('q') == 'Q' && ToUpper('Q') == 'Q' && ToUpper('`') == '`' &&
              ToUpper('{') == '{');
static_assert(EqualFold("Transfer-Encoding", "transfer-encoding"));

TEST(Ascii, FoldsLettersOnly) {
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool upper = i >= 'A' && i <= 'Z';
    const bool lower = i >= 'a' && i <= 'z';
    EXPECT_EQ(ToLower(c), upper ? static_cast<char>(i + 32) : c) << i;
    EXPECT_EQ(ToUpper(c), lower ? static_cast<char>(i - 32) : c) << i;
  }
}

TEST(Ascii, LowersAString) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"HTTP", "http"},
      {"Example.COM:8080", "example.com:8080"},
      {"X-Two_[Z]@", "x-two_[z]@"},
      {"\xC3\x84PFEL", "\xC3\x84pfel"},  // "Äpfel": the UTF-8 bytes stay
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.in;
}

TEST(Ascii, EqualFoldComparesLettersWithoutCase) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"chunked", "CHUNKED", true},
      {"100-Continue", "100-continue", true},
      {"chunked", "chunked ", false},
      {"chunked", "chunke", false},
      // '@' and '`' sit next to the letters: they fold to nothing
      {"@", "`", false},
      {"[", "{", false},
      // only ASCII folds: Latin-1 'Ä' (0xC4) and 'ä' (0xE4) differ
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace burrow::ascii
