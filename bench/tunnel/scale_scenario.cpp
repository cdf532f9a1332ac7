/*
 * Drives one scenario against a fleet of processes: server up, clients up, streams opened and left
 * idle, then bytes relayed over them, with resident memory read after each step has settled. The
 * steps write into one result in that order, so a start-up error that ends the run early leaves
 * the later figures empty. Stream failures do not end it: they are counted, the log lines behind
 * them are kept, and the next phase still runs.
 */
#include "scale_scenario.hpp"

#include <cstdio>
#include <thread>

#include "processes.hpp"
#include "scale_fleet.hpp"

namespace tunnel_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Lets a process finish what start-up or the last connections left behind
// (allocations, log writes) before its memory is read.
constexpr auto kStartSettle = std::chrono::milliseconds(500);
constexpr auto kIdleSettle = std::chrono::milliseconds(1000);

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void measure(Fleet& fleet, std::optional<double>& server, std::optional<double>& clients) {
  server = CurrentRssMiB(fleet.ServerPid());
  clients = CurrentRssMiB(fleet.ClientPids());
}

// The log lines that explain the first failed stream, and any client that
// has ended on the way.
std::string failureLogs(Fleet& fleet, const ScenarioSetup& setup, const PhaseOutcome& phase) {
  // A stream's number divided by the streams per client gives its client, the same mapping the
  // pool uses to pick a proxy: with 100 per client, stream 250 belongs to client 2. Without a
  // failure the number stays -1, which the division could turn into client 0.
  if (phase.failures == 0) return {};
  std::string out = fleet.LogTails(phase.firstFailedStream / setup.perClient);
  if (auto ended = fleet.EndedClients(); !ended.empty()) out += "   " + ended;
  return out;
}

// Every step after the clients run: streams opened and held idle, then the
// relay over all of them.
void runStreams(Fleet& fleet, const ScenarioSetup& setup, ScenarioResult& r) {
  StreamPool pool;
  StreamPlan plan;
  plan.proxies = fleet.SocksEndpoints();
  plan.perProxy = setup.perClient;
  plan.echoPorts = setup.echoPorts;
  plan.perEchoPort = setup.perEchoPort;
  plan.perSource = setup.perSource;
  plan.inFlight = setup.connectsInFlight;
  plan.deadline = setup.deadline;
  r.open = pool.Open(plan);
  std::fprintf(stderr, "   %.1f s to open %d streams, %d failed\n", r.open->seconds,
               r.open->succeeded + r.open->failures, r.open->failures);
  r.logs += failureLogs(fleet, setup, *r.open);

  std::this_thread::sleep_for(kIdleSettle);
  measure(fleet, r.memory.serverLoaded, r.memory.clientLoaded);

  // The relay's own limit starts here, after the settling pause, and never reaches past the run's
  // deadline: with a timeout of 20 s it gets 20 s when 60 s are left, but 10 s when 10 s are left.
  r.relay = pool.Relay(setup.relayBytes, std::min(setup.deadline, Clock::now() + setup.relayTimeout));
  std::fprintf(stderr, "   %.1f s to relay over %d streams, %d failed\n", r.relay->seconds,
               r.relay->succeeded + r.relay->failures, r.relay->failures);
  // Logs of a failed open are kept in preference, as that failure came first.
  if (r.logs.empty()) r.logs = failureLogs(fleet, setup, *r.relay);
  std::this_thread::sleep_for(kIdleSettle);
  measure(fleet, r.memory.serverAfterRelay, r.memory.clientAfterRelay);
  pool.CloseAll();
}

}  // namespace

ScenarioResult RunScenario(const ScenarioSetup& setup) {
  ScenarioResult r;
  Fleet fleet(setup.bin, setup.dir, setup.serverArgs, setup.clientArgs);
  if (auto err = fleet.StartServer(setup.deadline); !err.empty()) {
    r.error = "start server: " + err;
    return r;
  }
  std::this_thread::sleep_for(kStartSettle);
  r.memory.serverBeforeClients = CurrentRssMiB(fleet.ServerPid());

  const auto clientsStart = Clock::now();
  if (auto err = fleet.StartClients(setup.clients, setup.clientWave, setup.deadline); !err.empty()) {
    r.error = "start clients: " + err;
    return r;
  }
  r.clientsStartSeconds = secondsSince(clientsStart);
  std::fprintf(stderr, "   %.1f s to start %d clients\n", *r.clientsStartSeconds, setup.clients);
  std::this_thread::sleep_for(kStartSettle);
  measure(fleet, r.memory.serverBaseline, r.memory.clientBaseline);

  runStreams(fleet, setup, r);
  fleet.Stop();
  return r;
}

}  // namespace tunnel_bench
