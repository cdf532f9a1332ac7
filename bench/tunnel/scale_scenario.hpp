#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scale_streams.hpp"

namespace tunnel_bench {

// One measured set-up: a burrow server, `clients` burrow clients and
// `perClient` streams through each, all to the echo target.
struct ScenarioSetup {
  std::string bin;
  std::string dir;  // for the logs
  std::vector<std::string> serverArgs;
  std::vector<std::string> clientArgs;
  int clients = 0;
  int tunnelsPerClient = 1;  // what the client arguments ask for, for the figures
  int perClient = 0;
  std::vector<std::uint16_t> echoPorts;
  int perEchoPort = 0;
  int perSource = 0;
  int connectsInFlight = 0;
  int clientWave = 0;  // clients started at a time
  std::uint64_t relayBytes = 0;
  std::chrono::steady_clock::duration relayTimeout{};
  // Nothing is started after it; the watchdog ends the run a little later.
  std::chrono::steady_clock::time_point deadline;
};

// Resident set sizes in MiB; a step that was not reached leaves them empty.
// The client figures are summed over every client process.
struct ScenarioMemory {
  std::optional<double> serverBeforeClients;
  std::optional<double> serverBaseline;  // clients connected, no stream yet
  std::optional<double> serverLoaded;    // every stream open and idle
  std::optional<double> clientBaseline;
  std::optional<double> clientLoaded;
  // After the relay, every stream idle again: what the traffic left behind
  // (buffers that stay with their tunnel or stream).
  std::optional<double> serverAfterRelay;
  std::optional<double> clientAfterRelay;
};

struct ScenarioResult {
  std::string error;  // a set-up step failed; what was measured before stays
  std::optional<double> clientsStartSeconds;
  std::optional<PhaseOutcome> open;
  std::optional<PhaseOutcome> relay;
  ScenarioMemory memory;
  // Log lines of the processes behind the first failure, for standard error.
  std::string logs;

  bool Failed() const {
    return !error.empty() || !open || open->failures > 0 || !relay || relay->failures > 0;
  }
};

// Runs the scenario to its end and stops every process it started.
ScenarioResult RunScenario(const ScenarioSetup& setup);

}  // namespace tunnel_bench
