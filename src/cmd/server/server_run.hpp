#pragma once

#include "base/error.hpp"
#include "cmd/server/server.hpp"

namespace burrow::cmd::server {

// Builds the hub collection, the WebSocket endpoint and the status routes,
// then serves until serving fails; the process then ends with a fatal log
// line and status 1, so this never returns while the server works.
// Registered as the server command's Run: Register(Run).
Error Run(const ServerOptions& opts);

}  // namespace burrow::cmd::server
