#pragma once

#include "base/error.hpp"
#include "cmd/client/client.hpp"

namespace burrow::cmd::client {

// The client command's Run: connects, checks the server's version, runs
// the local proxies and returns when the client ends. Plugged in with
// Register(Run).
Error Run(const ClientOptions& opts);

}  // namespace burrow::cmd::client
