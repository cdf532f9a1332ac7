#include "base/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/cpu_features.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define BURROW_BASE64_SSSE3 1
#endif

namespace burrow::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Encoding looks up 12 bits (two output characters) at a time; 8 KiB stays
// in the L1 cache.
constexpr std::array<std::uint16_t, 4096> MakePairTable() {
  std::array<std::uint16_t, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto hi = static_cast<std::uint8_t>(kAlphabet[i >> 6]);
    const auto lo = static_cast<std::uint8_t>(kAlphabet[i & 63]);
    // Stored little-endian: the first character in the low byte.
    t[i] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  return t;
}
constexpr auto kPairs = MakePairTable();

// Decoding ORs four pre-shifted 6-bit values; a character outside the
// alphabet (padding included) sets bit 24, so one test covers a quantum.
constexpr std::uint32_t kBad = 0x01000000;
using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable MakeDecodeTable(unsigned shift) {
  DecodeTable t{};
  for (auto& v : t) v = kBad;
  for (std::uint32_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i << shift;
  return t;
}
constexpr DecodeTable kD0 = MakeDecodeTable(18);
constexpr DecodeTable kD1 = MakeDecodeTable(12);
constexpr DecodeTable kD2 = MakeDecodeTable(6);
constexpr DecodeTable kD3 = MakeDecodeTable(0);

inline std::uint64_t LoadBe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void StoreLe64(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

inline void StoreBe64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void StorePair(char* p, std::uint32_t twelve) {
  const std::uint16_t v = kPairs[twelve];
  std::memcpy(p, &v, 2);
}

Error Corrupt(std::size_t at) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", at));
}

inline std::uint32_t Quantum(const unsigned char* s) {
  return kD0[s[0]] | kD1[s[1]] | kD2[s[2]] | kD3[s[3]];
}

// Decodes from `si` (the start of a quantum) to the end, one quantum at a
// time, giving the exact error offsets. Handles padding.
Error DecodeTail(std::string_view in, std::size_t si, std::uint8_t* out, std::size_t& n) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t len = in.size();
  while (si < len) {
    std::uint32_t vals[4] = {};
    std::size_t got = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == len) return Corrupt(si - j);  // padding is required
      const unsigned char c = s[si++];
      const std::uint32_t v = kD3[c];
      if (v != kBad) {
        vals[j] = v;
        continue;
      }
      if (c != kPad || j < 2) return Corrupt(si - 1);
      if (j == 2) {
        // "==" is expected; the first "=" is consumed.
        if (si == len) return Corrupt(len);
        if (s[si] != kPad) return Corrupt(si - 1);
        ++si;
      }
      if (si < len) return Corrupt(si);  // nothing may follow the padding
      got = j;
      break;
    }
    const std::uint32_t v = vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3];
    out[n] = static_cast<std::uint8_t>(v >> 16);
    if (got > 2) out[n + 1] = static_cast<std::uint8_t>(v >> 8);
    if (got > 3) out[n + 2] = static_cast<std::uint8_t>(v);
    n += got - 1;
  }
  return {};
}

#if BURROW_BASE64_SSSE3
// Bulk data is base64 text on both ends of the tunnel, so these loops carry
// every byte; sixteen characters per step instead of eight pays off plainly.

// Twelve bytes to sixteen characters per step; each step loads sixteen
// bytes, so it stops while at least that many are left. Returns the bytes
// consumed.
__attribute__((target("ssse3"))) std::size_t EncodeSsse3(const std::uint8_t* p, std::size_t left,
                                                         char* out) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shift_lut = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t done = 0;
  while (left - done >= 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i t0 = _mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00));
    const __m128i t1 = _mm_mulhi_epu16(t0, _mm_set1_epi32(0x04000040));
    const __m128i t2 = _mm_and_si128(in, _mm_set1_epi32(0x003f03f0));
    const __m128i t3 = _mm_mullo_epi16(t2, _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(t1, t3);
    __m128i r = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    const __m128i less = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    r = _mm_or_si128(r, _mm_and_si128(less, _mm_set1_epi8(13)));
    r = _mm_add_epi8(_mm_shuffle_epi8(shift_lut, r), idx);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r);
    out += 16;
    done += 12;
  }
  return done;
}

// The SSSE3 step on both halves of a 256-bit register: 24 bytes to 32
// characters. The upper half loads from byte 12, so each step reads 28
// bytes and stops while that many are left. Returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t EncodeAvx2(const std::uint8_t* p, std::size_t left,
                                                       char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i shift_lut = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A',
      0, 0);
  std::size_t done = 0;
  while (left - done >= 28) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(t1, t3);
    __m256i r = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i less = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    r = _mm256_or_si256(r, _mm256_and_si256(less, _mm256_set1_epi8(13)));
    r = _mm256_add_epi8(_mm256_shuffle_epi8(shift_lut, r), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), r);
    out += 32;
    done += 24;
  }
  return done;
}

// Thirty-two characters to 24 bytes per step, stored as 32. The eight extra
// bytes must stay inside `out`, whose size is at least DecodedMaxSize(len):
// so the loop stops while 48 characters are left. Like the SSSE3 loop it
// stops before a step holding anything outside the alphabet.
__attribute__((target("avx2"))) std::size_t DecodeAvx2(const unsigned char* s, std::size_t len,
                                                       std::uint8_t* out, std::size_t& n) {
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                            0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t si = 0;
  while (si + 48 <= len) {
    const __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + si));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    const __m256i vals = _mm256_add_epi8(str, roll);
    const __m256i pairs = _mm256_maddubs_epi16(vals, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), packed);
    si += 32;
    n += 24;
  }
  return si;
}

// Sixteen characters to twelve bytes per step, stored as sixteen; like the
// scalar loop it stops while 24 characters are left, so the four extra
// bytes stay inside `out` and are overwritten later. Stops before a step
// holding anything outside the alphabet, leaving it to the scalar loops to
// find. Starts at `si`; returns where it stopped, and `n` advances by the
// bytes written.
__attribute__((target("ssse3"))) std::size_t DecodeSsse3(const unsigned char* s, std::size_t len,
                                                         std::size_t si, std::uint8_t* out,
                                                         std::size_t& n) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i mask_2f = _mm_set1_epi8(0x2f);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (si + 24 <= len) {
    const __m128i str = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + si));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(str, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(str, mask_2f);
    const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
    const __m128i bad = _mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128());
    if (_mm_movemask_epi8(bad) != 0) break;
    const __m128i eq_2f = _mm_cmpeq_epi8(str, mask_2f);
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(eq_2f, hi_nibbles));
    const __m128i vals = _mm_add_epi8(str, roll);
    const __m128i pairs = _mm_maddubs_epi16(vals, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(words, pack));
    si += 16;
    n += 12;
  }
  return si;
}
#endif

}  // namespace

std::size_t EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

void Encode(std::span<const std::uint8_t> in, char* out) {
  const std::uint8_t* p = in.data();
  std::size_t left = in.size();
#if BURROW_BASE64_SSSE3
  if (cpu::HasAvx2()) {
    const std::size_t done = EncodeAvx2(p, left, out);
    p += done;
    left -= done;
    out += done / 3 * 4;
  }
  if (cpu::HasSsse3()) {
    const std::size_t done = EncodeSsse3(p, left, out);
    p += done;
    left -= done;
    out += done / 3 * 4;
  }
#endif
  // Six input bytes give eight characters; the load reads two bytes more.
  while (left >= 8) {
    const std::uint64_t w = LoadBe64(p);
    const std::uint64_t chars = std::uint64_t{kPairs[(w >> 52) & 0xFFF]} |
                                std::uint64_t{kPairs[(w >> 40) & 0xFFF]} << 16 |
                                std::uint64_t{kPairs[(w >> 28) & 0xFFF]} << 32 |
                                std::uint64_t{kPairs[(w >> 16) & 0xFFF]} << 48;
    StoreLe64(out, chars);
    p += 6;
    left -= 6;
    out += 8;
  }
  while (left >= 3) {
    const std::uint32_t w = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    StorePair(out, w >> 12);
    StorePair(out + 2, w & 0xFFF);
    p += 3;
    left -= 3;
    out += 4;
  }
  if (left == 2) {
    const std::uint32_t w = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8;
    StorePair(out, w >> 12);
    out[2] = kAlphabet[(w >> 6) & 63];
    out[3] = kPad;
  } else if (left == 1) {
    StorePair(out, std::uint32_t{p[0]} << 4);
    out[2] = kPad;
    out[3] = kPad;
  }
}

void AppendEncoded(std::string& out, std::span<const std::uint8_t> in) {
  const std::size_t at = out.size();
  out.resize(at + EncodedSize(in.size()));
  Encode(in, out.data() + at);
}

std::string Encode(std::span<const std::uint8_t> in) {
  std::string out;
  AppendEncoded(out, in);
  return out;
}

std::size_t DecodedMaxSize(std::size_t n) { return n / 4 * 3; }

Error Decode(std::string_view in, std::uint8_t* out, std::size_t& n) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t len = in.size();
  std::size_t si = 0;
  n = 0;
#if BURROW_BASE64_SSSE3
  if (cpu::HasAvx2()) si = DecodeAvx2(s, len, out, n);
  if (cpu::HasSsse3()) si = DecodeSsse3(s, len, si, out, n);
#endif
  // Eight characters give six bytes, stored as eight; at least eight more
  // characters follow, so the two extra bytes stay inside `out` and are
  // overwritten later.
  while (si + 24 <= len) {
    const std::uint32_t a = Quantum(s + si);
    const std::uint32_t b = Quantum(s + si + 4);
    const std::uint32_t c = Quantum(s + si + 8);
    const std::uint32_t d = Quantum(s + si + 12);
    if ((a | b | c | d) & kBad) break;
    StoreBe64(out + n, std::uint64_t{a} << 40 | std::uint64_t{b} << 16);
    StoreBe64(out + n + 6, std::uint64_t{c} << 40 | std::uint64_t{d} << 16);
    si += 16;
    n += 12;
  }
  while (si + 16 <= len) {
    const std::uint32_t a = Quantum(s + si);
    const std::uint32_t b = Quantum(s + si + 4);
    if ((a | b) & kBad) break;
    StoreBe64(out + n, std::uint64_t{a} << 40 | std::uint64_t{b} << 16);
    si += 8;
    n += 6;
  }
  while (si + 4 < len) {
    const std::uint32_t a = Quantum(s + si);
    if (a & kBad) break;
    out[n] = static_cast<std::uint8_t>(a >> 16);
    out[n + 1] = static_cast<std::uint8_t>(a >> 8);
    out[n + 2] = static_cast<std::uint8_t>(a);
    si += 4;
    n += 3;
  }
  return DecodeTail(in, si, out, n);
}

Error Decode(std::string_view in, std::string& out) {
  const std::size_t max = DecodedMaxSize(in.size());
  // Growing fills only the new bytes; a reused buffer is not cleared.
  if (out.size() < max) out.resize(max);
  std::size_t n = 0;
  Error err = Decode(in, reinterpret_cast<std::uint8_t*>(out.data()), n);
  out.resize(err ? 0 : n);
  return err;
}

}  // namespace burrow::base64
