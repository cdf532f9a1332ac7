/*
 * Pins down the byte and text forms of SortableId: 20 bytes, four of big-endian seconds and
 * sixteen random ones, written as 27 base62 digits. Known ids go through encoding and both forms
 * of Parse, and bad texts must be refused with an exact message. Further tests check that sorting
 * by text equals sorting by bytes, that the stamp of a new id lies within the time of the call,
 * that threads get distinct ids and that the hash depends on each byte.
 */
#include "base/sortable_id.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace burrow {
namespace {

// Builds a repeatable id: the seconds with the highest byte first, then 0 to 15 in place of the
// random part. 211581646 is 0x0C9C7ACE and gives the bytes 0C 9C 7A CE.
SortableId FromSecondsAndCounting(std::uint32_t seconds) {
  SortableId id;
  id.bytes[0] = static_cast<std::uint8_t>(seconds >> 24);
  id.bytes[1] = static_cast<std::uint8_t>(seconds >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(seconds >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(seconds);
  for (std::uint8_t i = 0; i < 16; ++i) id.bytes[4 + i] = i;
  return id;
}

SortableId Filled(std::uint8_t b) {
  SortableId id;
  id.bytes.fill(b);
  return id;
}

SortableId WithLast(std::uint8_t b) {
  SortableId id;
  id.bytes[SortableId::kSize - 1] = b;
  return id;
}

SortableId WithFirst(std::uint8_t b) {
  SortableId id;
  id.bytes[0] = b;
  return id;
}

struct Vector {
  const char* name;
  SortableId id;
  const char* text;
};

class SortableIdVectors : public testing::TestWithParam<Vector> {};

TEST_P(SortableIdVectors, EncodesAndParsesBack) {
  const Vector& v = GetParam();
  EXPECT_EQ(v.id.String(), v.text);

  std::string appended = "prefix:";
  v.id.AppendTo(appended);
  EXPECT_EQ(appended, std::string("prefix:") + v.text);

  const auto parsed = SortableId::Parse(v.text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes, v.id.bytes);

  // Starting from 0xAA shows that Parse overwrites the whole id; from a zeroed one the Zero case
  // would pass even if nothing were written.
  SortableId out = Filled(0xAA);
  EXPECT_FALSE(SortableId::Parse(v.text, out));
  EXPECT_EQ(out.bytes, v.id.bytes);
}

// The text is one big number in base 62, padded with zeros to 27 digits: a last byte of 62 is 1 *
// 62 + 0, so the text ends in "10".
INSTANTIATE_TEST_SUITE_P(
    Known, SortableIdVectors,
    testing::Values(Vector{"Example", FromSecondsAndCounting(211581646), "1nYz7gAACOWDKnY3vjztg4IXkiN"},
                    Vector{"Zero", SortableId{}, "000000000000000000000000000"},
                    Vector{"AllOnes", Filled(0xFF), "aWgEPTl1tmebfsQzFP4bxwgy80V"},
                    Vector{"LowestDigitCarries", WithLast(62), "000000000000000000000000010"},
                    Vector{"TopBit", WithFirst(0x80), "IGL7CjsVwtKIpwDUchXIyyLU40G"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  std::string text;
  const char* error;
};

class SortableIdRefusals : public testing::TestWithParam<Refusal> {};

TEST_P(SortableIdRefusals, AreRefusedWithReason) {
  const Refusal& r = GetParam();
  EXPECT_FALSE(SortableId::Parse(r.text).has_value());
  SortableId out;
  const Error err = SortableId::Parse(r.text, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), r.error);
}

// 27 base62 digits can express slightly more than 160 bits, so the right length and alphabet are
// not enough: the text ending in W is the AllOnes text plus one. The Nul case passes its length
// explicitly, since the string would otherwise stop at the NUL and be refused for having 26
// characters. Length counts bytes: NonAscii has 25 letters and digits plus one two-byte character.
INSTANTIATE_TEST_SUITE_P(
    Bad, SortableIdRefusals,
    testing::Values(
        Refusal{"Empty", "", "invalid id: length 0, want 27"},
        Refusal{"Short", "1nYz7gAACOWDKnY3vjztg4IXki", "invalid id: length 26, want 27"},
        Refusal{"Long", "1nYz7gAACOWDKnY3vjztg4IXkiN0", "invalid id: length 28, want 27"},
        Refusal{"AllZ", std::string(27, 'z'), "invalid id \"zzzzzzzzzzzzzzzzzzzzzzzzzzz\": more than 160 bits"},
        Refusal{"JustAbove160Bits", "aWgEPTl1tmebfsQzFP4bxwgy80W",
                "invalid id \"aWgEPTl1tmebfsQzFP4bxwgy80W\": more than 160 bits"},
        Refusal{"Dash", "1nYz7gAACOWDKnY3vjztg4IXki-", "invalid id \"1nYz7gAACOWDKnY3vjztg4IXki-\": not base62"},
        Refusal{"Blank", " nYz7gAACOWDKnY3vjztg4IXkiN", "invalid id \" nYz7gAACOWDKnY3vjztg4IXkiN\": not base62"},
        Refusal{"Nul", std::string("1nYz7gAACOWDKnY3vjztg4IXki\0", 27),
                "invalid id \"1nYz7gAACOWDKnY3vjztg4IXki\\x00\": not base62"},
        Refusal{"NonAscii", "1nYz7gAACOWDKnY3vjztg4IXk\xc3\xa9", "invalid id \"1nYz7gAACOWDKnY3vjztg4IXk\xc3\xa9\": not base62"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SortableId, TextOrderIsByteOrder) {
  std::vector<SortableId> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(SortableId::New());
  // Ids of one second differ only in the random part; spread the time too.
  for (int i = 0; i < 200; ++i) {
    SortableId id = SortableId::New();
    // First bytes from 0 to 199 lie on both sides of 0x80, so a comparison of signed bytes would
    // sort them wrongly.
    id.bytes[0] = static_cast<std::uint8_t>(i);
    ids.push_back(id);
  }
  ids.push_back(SortableId{});
  ids.push_back(Filled(0xFF));

  std::vector<std::pair<std::string, SortableId>> byText;
  for (const auto& id : ids) byText.emplace_back(id.String(), id);
  std::sort(ids.begin(), ids.end());
  std::sort(byText.begin(), byText.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(byText[i].second, ids[i]) << byText[i].first;
    EXPECT_EQ(SortableId::Parse(byText[i].first), ids[i]);
  }
}

TEST(SortableId, NewCarriesSecondsSinceItsEpochAndRandomBytes) {
  const auto secondsNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() -
           SortableId::kEpochSeconds;
  };
  const auto before = secondsNow();
  const SortableId a = SortableId::New();
  const SortableId b = SortableId::New();
  const auto after = secondsNow();

  // The first byte is widened before the shift by 24, because a value of 0x80 or more would not
  // fit a 32-bit int.
  const std::int64_t stamped = (std::int64_t{a.bytes[0]} << 24) | (a.bytes[1] << 16) | (a.bytes[2] << 8) | a.bytes[3];
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(SortableId{}.IsZero());
  EXPECT_FALSE(std::equal(a.bytes.begin() + 4, a.bytes.end(), b.bytes.begin() + 4));
}

TEST(SortableId, NewIsSafeFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kPerThread; ++i) mine.push_back(SortableId::New().String());
      // The ids are made outside the lock so that the calls to New can overlap; the lock covers
      // only the shared set, where a duplicate would leave fewer than 8 * 500 = 4000 entries.
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

TEST(SortableId, HashTellsApartIdsThatDifferInOneByte) {
  const SortableIdHash hash;
  std::set<std::size_t> hashes;
  for (std::size_t i = 0; i < SortableId::kSize; ++i) {
    SortableId id;
    id.bytes[i] = 1;
    hashes.insert(hash(id));
  }
  hashes.insert(hash(SortableId{}));
  // Twenty ids with a single byte set, plus the zero id, must give 21 distinct hashes.
  EXPECT_EQ(hashes.size(), SortableId::kSize + 1);
}

}  // namespace
}  // namespace burrow
