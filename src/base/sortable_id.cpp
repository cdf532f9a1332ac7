/*
 * Creates, parses and prints 160-bit identifiers: four bytes of big-endian seconds since
 * kEpochSeconds, then 16 random bytes. Text is the whole number in base 62, always kTextSize
 * digits with leading zeros. Parsing and encoding are inverse long multiplication and division
 * over five 32-bit limbs, five digits at a time. As the time comes first and the width is fixed,
 * both bytes and text sort by creation second.
 */
#include "base/sortable_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/go_quote.hpp"

namespace burrow {

namespace {

// In ascending ASCII order, which makes comparing texts agree with comparing the numbers;
// reordering it would break that and every id already written.
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::uint32_t kBase = 62;
// 62^5 is the largest power of 62 that fits into 32 bits, so the 160-bit
// number is divided five digits at a time: 27 = 5 * 5 + 2.
constexpr std::uint32_t kDigitsPerChunk = 5;
constexpr std::uint32_t kChunkBase = 62u * 62u * 62u * 62u * 62u;
constexpr std::size_t kLimbs = SortableId::kSize / 4;
constexpr std::size_t kLeadingDigits = SortableId::kTextSize % kDigitsPerChunk;
// Has the top bit set, which no digit (0 to 61) has; ParseDigits relies on this.
constexpr std::uint8_t kNotADigit = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDigitTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kNotADigit;
  for (std::uint8_t i = 0; i < kBase; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDigitOf = MakeDigitTable();

std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

enum class ParseFailure { None, Length, Character, Overflow };

// Writes `out` only on success; after a failure it holds what it held before.
ParseFailure ParseDigits(std::string_view text, SortableId& out) {
  if (text.size() != SortableId::kTextSize) return ParseFailure::Length;
  std::uint8_t digits[SortableId::kTextSize];
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < SortableId::kTextSize; ++i) {
    digits[i] = kDigitOf[static_cast<unsigned char>(text[i])];
    // Collects the top bits of all digits, so one test after the loop finds a bad character
    // anywhere.
    bad |= digits[i] & 0x80;
  }
  if (bad) return ParseFailure::Character;

  // Limbs most significant first; N = N * 62^5 + chunk.
  std::uint32_t limbs[kLimbs] = {};
  // The two leading digits give at most 61 * 62 + 61 = 3843, so they fit the lowest limb.
  limbs[kLimbs - 1] = digits[0] * kBase + digits[1];
  for (std::size_t at = kLeadingDigits; at < SortableId::kTextSize; at += kDigitsPerChunk) {
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < kDigitsPerChunk; ++k) chunk = chunk * kBase + digits[at + k];
    std::uint64_t carry = chunk;
    for (std::size_t i = kLimbs; i-- > 0;) {
      // Cannot overflow 64 bits: the carry stays below 62^5, so the sum stays below 2^32 * 62^5.
      const std::uint64_t cur = std::uint64_t{limbs[i]} * kChunkBase + carry;
      limbs[i] = static_cast<std::uint32_t>(cur);
      carry = cur >> 32;
    }
    // A carry out of the top limb means the number needs more than 160 bits. 27 digits can express
    // that, for instance 27 times "z".
    if (carry != 0) return ParseFailure::Overflow;
  }
  for (std::size_t i = 0; i < kLimbs; ++i) StoreBe32(out.bytes.data() + 4 * i, limbs[i]);
  return ParseFailure::None;
}

// Fills `out` with bytes from the OS CSPRNG. getrandom(2) blocks only until
// the kernel pool is first seeded; OpenSSL is the fallback for kernels
// without it.
void ReadRandom(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // May return fewer bytes than asked for, hence the loop; any failure but an interrupted call
    // goes on to OpenSSL.
    const ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  // Fills the whole buffer again, including what getrandom had already delivered.
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // No caller can go on without unpredictable identifiers.
  std::abort();
}

std::mutex& RandomMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

SortableId SortableId::New() {
  SortableId id;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The count wraps after 2^32 seconds, about 136 years past kEpochSeconds. Ids made within one
  // second are ordered by their random bytes alone.
  StoreBe32(id.bytes.data(), static_cast<std::uint32_t>(now - kEpochSeconds));
  {
    std::lock_guard lock(RandomMutex());
    ReadRandom(id.bytes.data() + 4, kSize - 4);
  }
  return id;
}

std::optional<SortableId> SortableId::Parse(std::string_view text) {
  SortableId id;
  if (ParseDigits(text, id) != ParseFailure::None) return std::nullopt;
  return id;
}

Error SortableId::Parse(std::string_view text, SortableId& out) {
  switch (ParseDigits(text, out)) {
    case ParseFailure::None:
      return {};
    case ParseFailure::Length:
      return Error::New(fmt::format("invalid id: length {}, want {}", text.size(), kTextSize));
    case ParseFailure::Character:
      return Error::New(fmt::format("invalid id {}: not base62", GoQuote(text)));
    case ParseFailure::Overflow:
      break;
  }
  return Error::New(fmt::format("invalid id {}: more than 160 bits", GoQuote(text)));
}

// Writes exactly kTextSize characters from the last to the first and no closing NUL; the caller
// provides the room.
void SortableId::EncodeTo(char* out) const {
  std::uint32_t limbs[kLimbs];
  for (std::size_t i = 0; i < kLimbs; ++i) limbs[i] = LoadBe32(bytes.data() + 4 * i);

  char* p = out + kTextSize;
  for (std::size_t round = 0; round < kTextSize / kDigitsPerChunk; ++round) {
    std::uint64_t rem = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
      // The remainder is below 62^5, so the shifted value fits 64 bits and the quotient fits a
      // limb again.
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kChunkBase);
      rem = cur % kChunkBase;
    }
    // For the number 63 the first chunk is 63: 63 % 62 writes "1", the quotient 1 writes another
    // "1", and zeros fill the rest, so the text ends in "11".
    auto chunk = static_cast<std::uint32_t>(rem);
    for (std::size_t k = 0; k < kDigitsPerChunk; ++k) {
      *--p = kAlphabet[chunk % kBase];
      chunk /= kBase;
    }
  }
  // What is left is below 62^2 because 2^160 < 62^27.
  std::uint32_t top = limbs[kLimbs - 1];
  for (std::size_t k = 0; k < kLeadingDigits; ++k) {
    *--p = kAlphabet[top % kBase];
    top /= kBase;
  }
}

void SortableId::AppendTo(std::string& out) const {
  // Taken before the resize, which changes size(); the pointer is fetched after it because the
  // buffer may move.
  const std::size_t at = out.size();
  out.resize(at + kTextSize);
  EncodeTo(out.data() + at);
}

std::string SortableId::String() const {
  std::string s(kTextSize, '0');
  EncodeTo(s.data());
  return s;
}

bool SortableId::IsZero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::size_t SortableIdHash::operator()(const SortableId& id) const noexcept {
  // The random part alone spreads well; the time part keeps made-up ids
  // (tests, the all-zero id) apart as well.
  std::uint64_t a, b, c;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Starts at 12, not 16, to end exactly at byte 20; bytes 12 to 15 are read twice. The loads
  // follow the host's byte order, so hashes are not comparable between machines.
  std::memcpy(&c, id.bytes.data() + 12, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= (b + (h << 6) + (h >> 2)) * 0xC2B2AE3D27D4EB4Full;
  h ^= (c + (h << 6) + (h >> 2)) * 0x165667B19E3779F9ull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

}  // namespace burrow
