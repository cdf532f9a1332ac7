#pragma once

// Names of parameterised cases. gtest takes only letters, digits and '_',
// and without a name it lists a case by a byte dump of its parameter, which
// holds heap addresses and so differs between builds.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace burrow {

// The case's index, then the letters and digits of `text` with every run of
// anything else as one '_': case 3 of "-s v" is "3_s_v". The index keeps
// names apart that differ only in punctuation.
inline std::string ParamName(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  bool gap = true;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      if (gap) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

inline std::string ParamName(std::size_t index, const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += w + ' ';
  return ParamName(index, text);
}

}  // namespace burrow
