#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace burrow {

// "host:port" into its parts; an IPv6 literal host comes in square brackets
// and is returned without them. Either part may be empty (":1080", "host:").
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// As SplitHostPort, but the port may be left out: "host", "[v6]" and a bare
// IPv6 literal are all a host without a port. Never fails.
void SplitHostOptionalPort(std::string_view addr, std::string& host, std::string& port);

// The port when it is written as a number from 0 to 65535; none for a
// service name (or nothing at all).
std::optional<std::uint16_t> NumericPort(std::string_view port);

}  // namespace burrow
