#pragma once

#include <string>
#include <string_view>

namespace burrow {

// Appends `s` as a JSON string literal the way the tunnel's peers write it:
// quotes, backslash escapes, control characters as \u00XX, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace burrow
