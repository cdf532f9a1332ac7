#pragma once

#include <string_view>

#include "base/error.hpp"

namespace burrow::cmds {

// Refuses a listen address given with `option` that cannot be listened on
// as written: one without a port separator, or a port written as a number
// outside 0-65535 (the resolver would wrap it into another port). An empty
// address and a service name ("host:http") pass.
Error CheckListenAddress(std::string_view option, std::string_view addr);

// True when `addr` can only be reached from this machine: its host is a
// loopback address or "localhost". An empty host is every interface.
bool IsLoopbackListenAddress(std::string_view addr);

}  // namespace burrow::cmds
