#pragma once

#include <string>
#include <string_view>

namespace burrow::env {

// The value of the variable `upperName` (such as "HTTP_PROXY"), or of its
// lower-case form when that is unset or empty, as the proxy variables are
// read; "" when neither has a value.
std::string GetEitherCase(std::string_view upperName);

}  // namespace burrow::env
