#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/ws_conn.hpp"

namespace burrow::tunnel {

// How long each end lets the tunnel's WebSocket stay silent before it takes
// the path for dead (see WsLiveness).
//
// The client pings after half of it, and a conforming server answers every
// ping, so a live server is never silent that long.
inline constexpr std::chrono::seconds kClientDeadPathTimeout{45};
// The server does not ping: a client sends a heart_beat every 15 s whatever
// its traffic, so this misses four of them.
inline constexpr std::chrono::seconds kServerDeadPathTimeout{60};

// Replaces both timeouts with its value in seconds ("2", "0.5"), for tests
// and fault rehearsals that cannot wait a minute per fault.
inline constexpr std::string_view kDeadPathTimeoutEnv = "BURROW_DEAD_PATH_TIMEOUT";

// Seconds as a decimal number ("2", "0.5"), above 0 and at most a day;
// none for anything else.
std::optional<std::chrono::milliseconds> ParseDeadPathTimeout(std::string_view text);

// Reads kDeadPathTimeoutEnv. Called once at start-up; an unusable value is
// logged and ignored. Later calls return what the first one read.
std::optional<std::chrono::milliseconds> LoadDeadPathTimeout();

// The liveness of the client's tunnel (pinging) and of a client's tunnel on
// the server (silent).
WsLiveness ClientLiveness();
WsLiveness ServerLiveness();

}  // namespace burrow::tunnel
