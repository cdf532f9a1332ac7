#include "base/json_text.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"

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
      const std::size_t len = DecodeUtf8(s, i, cp);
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
