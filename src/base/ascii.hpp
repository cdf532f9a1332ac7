#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Case folding of protocol text (schemes, hosts, header names and values
// such as "chunked"): ASCII letters only, whatever the process locale, as
// HTTP and URLs compare them.
namespace burrow::ascii {

constexpr char ToLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ToUpper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Equal once both are folded to lower case.
constexpr bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  return true;
}

}  // namespace burrow::ascii
