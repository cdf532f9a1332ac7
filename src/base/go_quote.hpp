#pragma once

#include <string>
#include <string_view>

namespace burrow {

// Double-quoted text with backslash escapes, as Go's strconv.Quote writes it:
// printable characters (valid UTF-8) stay as they are, \a \b \f \n \r \t \v
// \\ \" are escaped by name, other control bytes and invalid UTF-8 as \xNN,
// other non-printable code points as \uNNNN or \UNNNNNNNN.
std::string GoQuote(std::string_view text);

}  // namespace burrow
