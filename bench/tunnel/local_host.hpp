#pragma once

#include <cstdint>
#include <string>

namespace tunnel_bench {

// A loopback port that was free a moment ago; the kernel hands out another
// one next, so the small window before a child binds it rarely matters.
// 0 when none could be had.
std::uint16_t FreeLoopbackPort();

// Whether a TCP connect to 127.0.0.1:`port` succeeds.
bool LoopbackAccepts(std::uint16_t port);

// The burrow binary of this build, or the one next to this program.
std::string DefaultBurrowBin();

// Cores this process may run on.
int CoreCount();

}  // namespace tunnel_bench
