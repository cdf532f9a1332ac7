/*
 * Quotes text by walking it one code point at a time. Named escapes are handled first, then bytes
 * that do not decode, and the rest is copied or escaped by its value. Each branch advances the
 * index, so the loop ends.
 */
#include "base/go_quote.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace burrow {

namespace {

// A coarse stand-in for Go's unicode.IsPrint: control and format ranges,
// private-use and unassigned planes count as non-printable.
bool IsPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD) return false;                      // soft hyphen
  if (cp >= 0x2028 && cp <= 0x202E) return false;    // separators, bidi
  if (cp >= 0x2060 && cp <= 0x206F) return false;    // invisible operators
  if (cp == 0xFEFF) return false;                    // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;    // annotation marks
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if (cp >= 0xF0000) return false;                   // private use planes
  return true;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, cp);
    // Only one byte is consumed, so decoding resumes at the very next one.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      // Copies the original bytes, so nothing is re-encoded.
      out.append(text.substr(i, len));
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace burrow
