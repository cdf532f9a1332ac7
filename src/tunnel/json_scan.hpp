#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace burrow::tunnel {

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Finds the closing quote of a string body that starts at `p` and holds only
// bytes that stand for themselves in JSON (0x20..0x7F without '"' and '\').
// Returns nullptr when an escape, a control or a non-ASCII byte comes first,
// or when the text ends.
const char* FindPlainStringEnd(const char* p, const char* end);

// Reads the exact byte layout our peers write. Every method returns false
// when the text differs from that layout in any way; the caller then takes
// the general path, so nothing here decides about errors.
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* Pos() const { return p_; }

  bool Literal(std::string_view lit) {
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0)
      return false;
    p_ += lit.size();
    return true;
  }

  // The rest of a string whose opening quote has been read.
  bool PlainString(std::string_view& out) {
    const char* close = FindPlainStringEnd(p_, end_);
    if (!close) return false;
    out = std::string_view(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  // An integer literal short enough never to overflow; "-0" is left to the
  // general path.
  bool SmallInt(std::int64_t& out) {
    constexpr int kMaxDigits = 18;
    const bool negative = p_ < end_ && *p_ == '-';
    const char* q = p_ + (negative ? 1 : 0);
    if (q >= end_ || *q < '0' || *q > '9') return false;
    if (*q == '0') {
      if (negative) return false;
      out = 0;
      p_ = q + 1;
      return true;
    }
    std::int64_t v = 0;
    int digits = 0;
    for (; q < end_ && *q >= '0' && *q <= '9'; ++q) {
      if (++digits > kMaxDigits) return false;
      v = v * 10 + (*q - '0');
    }
    out = negative ? -v : v;
    p_ = q;
    return true;
  }

  bool AtEndAfterSpace() {
    while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace burrow::tunnel
