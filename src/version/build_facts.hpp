#pragma once

#include <string_view>

// Facts fixed when the program was built (defined in a generated source).
namespace burrow::version {

// The source revision, or "unknown" when the checkout had none.
std::string_view BuildCommit();
// As `date` prints it, in UTC.
std::string_view BuildTime();
// Compiler with its version, target system and processor.
std::string_view BuildBy();

}  // namespace burrow::version
