#include "base/json_text.hpp"

#include <array>
#include <cstdint>

namespace burrow {

namespace {

// ASCII bytes written as they are; every other byte needs a look.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = MakeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at `i` (lead byte 0x80 or above), or
// 0 when the bytes there are not one (overlong, surrogate, above U+10FFFF,
// cut short).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendU00(std::string& out, unsigned char c) {
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
  out.append(esc, sizeof esc);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of safe bytes
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kSafe[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendU00(out, c); break;  // other controls and < > &
      }
      ++i;
    } else {
      char32_t cp = 0;
      const std::size_t len = Utf8SequenceLength(s, i, cp);
      if (len == 0) {
        out += "\\ufffd";  // one per invalid byte
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Valid JSON, but they end lines in JavaScript.
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += len;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
    }
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

}  // namespace burrow
