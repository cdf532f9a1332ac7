#include "base/base64.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace burrow {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bit by bit, as RFC 4648 describes it: a reference for the table-driven code.
std::string ReferenceEncode(const std::vector<std::uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

struct Known {
  const char* plain;
  const char* encoded;
};

TEST(Base64, KnownVectorsBothWays) {
  const Known cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const Known& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64::Encode(Bytes(c.plain)), c.encoded);
    std::string decoded;
    EXPECT_FALSE(base64::Decode(c.encoded, decoded));
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64, MatchesReferenceForEveryLengthAndByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::vector<std::vector<std::uint8_t>> inputs = {all, RandomBytes(32768, 7), RandomBytes(32767, 8)};
  for (std::size_t n = 0; n <= 70; ++n) inputs.push_back(RandomBytes(n, static_cast<std::uint32_t>(n)));

  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    const std::string encoded = base64::Encode(in);
    ASSERT_EQ(encoded, ReferenceEncode(in));
    ASSERT_EQ(encoded.size(), base64::EncodedSize(in.size()));

    std::string decoded;
    ASSERT_FALSE(base64::Decode(encoded, decoded));
    ASSERT_EQ(decoded, std::string(in.begin(), in.end()));
  }
}

TEST(Base64, AppendKeepsWhatIsThere) {
  std::string out = "x=";
  base64::AppendEncoded(out, Bytes("abc"));
  base64::AppendEncoded(out, Bytes("a"));
  EXPECT_EQ(out, "x=YWJjYQ==");
}

TEST(Base64, DecodeReplacesTheBuffer) {
  std::string out(100, 'q');
  ASSERT_FALSE(base64::Decode("YWJj", out));
  EXPECT_EQ(out, "abc");
  ASSERT_FALSE(base64::Decode("", out));
  EXPECT_EQ(out, "");
}

struct Corrupt {
  const char* input;
  std::size_t offset;
};

TEST(Base64, RefusesMalformedInputAtTheOffendingByte) {
  const Corrupt cases[] = {
      // length not a multiple of four
      {"Y", 0},
      {"YWJ", 0},
      {"YWJjY", 4},
      {"YWJjYWJ", 4},
      // padding in the wrong place or of the wrong amount
      {"====", 0},
      {"Y===", 1},
      {"YW=", 3},
      {"YW=x", 2},
      {"YQ=a", 2},
      {"YWJj=", 4},
      {"YWJj====", 4},
      {"YQ==YQ==", 4},
      {"YWE=x", 4},
      {"YWE=YWJj", 4},
      // characters outside the alphabet
      {"YWJ*", 3},
      {"-_-_", 0},
      {"YW Jj", 2},
      // line breaks, which some decoders skip, are refused
      {"YWJj\n", 4},
      {"YW\r\nJj", 2},
  };
  for (const Corrupt& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    const Error err = base64::Decode(c.input, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64, ReportsTheOffsetOfABadCharacterAnywhereInALongInput) {
  const std::string good = base64::Encode(RandomBytes(96, 3));  // 128 characters, no padding
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char bad : {'*', '=', '\0', '\x80'}) {
      std::string in = good;
      in[at] = bad;
      // "xxx=" ends the input only when it is the last quantum; anywhere
      // else the byte after the padding is the offender.
      std::size_t want = at;
      if (bad == '=' && at % 4 == 3) {
        if (at + 1 == in.size()) continue;
        want = at + 1;
      }
      std::string out;
      const Error err = base64::Decode(in, out);
      ASSERT_TRUE(err) << at;
      EXPECT_EQ(err.Text(), "illegal base64 data at input byte " + std::to_string(want)) << at;
    }
  }
}

// Every byte value in every position of the wide loops: an alphabet
// character decodes to itself (the round trip gives the input back), any
// other byte is refused exactly where it stands.
TEST(Base64, ClassifiesEveryByteValueInEveryPosition) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string good = base64::Encode(RandomBytes(72, 5));  // 96 characters, no padding
  std::string out;
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      if (c == '=') continue;  // its rules are the test above
      std::string in = good;
      in[at] = static_cast<char>(c);
      const Error err = base64::Decode(in, out);
      if (kAlphabet.find(static_cast<char>(c)) != std::string_view::npos) {
        ASSERT_FALSE(err) << at << " " << c;
        EXPECT_EQ(base64::Encode(Bytes(out)), in) << at << " " << c;
      } else {
        ASSERT_TRUE(err) << at << " " << c;
        EXPECT_EQ(err.Text(), "illegal base64 data at input byte " + std::to_string(at))
            << at << " " << c;
      }
    }
  }
}

TEST(Base64, IgnoresUnusedTrailingBitsLikeThePeers) {
  struct Lenient {
    const char* input;
    const char* plain;
  };
  const Lenient cases[] = {{"YR==", "a"}, {"YWK=", "ab"}, {"YWJjYR==", "abca"}, {"Zm9=", "fo"}};
  for (const Lenient& c : cases) {
    std::string out;
    ASSERT_FALSE(base64::Decode(c.input, out)) << c.input;
    EXPECT_EQ(out, c.plain);
  }
}

TEST(Base64, DecodedMaxSizeBoundsTheRawDecoder) {
  const auto in = RandomBytes(1000, 11);
  const std::string encoded = base64::Encode(in);
  // Guard bytes just after the bound catch writes past it.
  std::vector<std::uint8_t> out(base64::DecodedMaxSize(encoded.size()) + 16, 0xA5);
  std::size_t n = 0;
  ASSERT_FALSE(base64::Decode(encoded, out.data(), n));
  ASSERT_EQ(n, in.size());
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  for (std::size_t i = base64::DecodedMaxSize(encoded.size()); i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5);
}

}  // namespace
}  // namespace burrow
