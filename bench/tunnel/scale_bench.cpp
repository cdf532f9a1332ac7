// Scale benchmark: how burrow's memory grows with idle proxied connections,
// and whether every stream still carries its bytes intact, with many streams
// over one client ("streams") and many clients on one server ("clients").
// Prints one table per scenario. Every address it talks to is a loopback
// address, and the whole run ends by itself.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "local_host.hpp"
#include "processes.hpp"
#include "scale_echo.hpp"
#include "scale_scenario.hpp"

namespace tb = tunnel_bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Mode {
  int streams;      // of the "streams" scenario, all through one client
  int streamsConn;  // tunnels of that client
  int clients;      // of the "clients" scenario
  int clientsConn;  // tunnels of each of those clients
  int perClient;    // streams through each of those clients
  std::chrono::seconds timeLimit;
  std::chrono::seconds relayTimeout;
};

const Mode kFull = {10000, 1, 1000, 1, 10, std::chrono::seconds(600), std::chrono::seconds(120)};
// Small enough that both scenarios finish in well under a minute.
const Mode kQuick = {1000, 1, 100, 1, 10, std::chrono::seconds(120), std::chrono::seconds(30)};
// 40000 streams over the four tunnels of one client; 4000 tunnels on one
// server from 100 clients, ten streams each.
const Mode kLarge = {40000, 4, 100, 40, 400, std::chrono::seconds(840), std::chrono::seconds(300)};

// Enough connects side by side to keep the proxy busy without making a
// stream wait long in its accept queue.
constexpr int kConnectsInFlight = 200;
constexpr int kClientWave = 50;
constexpr std::uint64_t kRelayBytes = 64 * 1024;
constexpr double kKiB = 1024.0;
// Left before the hard limit for stopping a thousand processes and printing;
// a short limit keeps a quarter of its time for that.
constexpr auto kReserve = std::chrono::seconds(15);
constexpr int kReserveShare = 4;
// Descriptors a process needs besides one per stream and one per tunnel:
// listeners, logs, event loops.
constexpr rlim_t kFdReserve = 256;
// Streams per loopback source address and per echo port: well below the
// about 28000 ephemeral ports of one source, destination and port, and below
// the half of them that connect prefers, so that a port for a listener stays
// easy to find.
constexpr int kStreamsPerSource = 8000;
constexpr int kStreamsPerEchoPort = 8000;
constexpr int kMaxTunnelsPerClient = 256;

enum class Scenario { Streams, Clients };

struct Options {
  bool quick = false;
  bool large = false;
  std::string burrowBin;
  std::optional<int> streams;
  std::optional<int> clients;
  std::optional<int> perClient;
  std::optional<int> conn;
  std::vector<std::string> serverArgs;
  std::vector<std::string> clientArgs;
  std::vector<Scenario> scenarios = {Scenario::Streams, Scenario::Clients};
  std::optional<std::chrono::seconds> timeLimit;
};

const char kUsage[] =
    "usage: tunnel_scale [options]\n"
    "  --quick               1000 streams and 100 clients × 10, under a minute\n"
    "  --large               40000 streams through one client with 4 tunnels, and\n"
    "                        100 clients × 400 streams with 40 tunnels each\n"
    "                        (4000 tunnels); needs a client with --conn\n"
    "  --burrow PATH         the burrow binary (default: the one of this build)\n"
    "  --streams N           streams through the one client of \"streams\" (default 10000)\n"
    "  --clients N           clients of \"clients\" (default 1000)\n"
    "  --per-client N        streams through each of them (default 10)\n"
    "  --conn N              tunnels of every client (passes --conn=N to each client)\n"
    "  --legacy-wire         both ends speak only the plain wire format\n"
    "  --client-arg ARG      one more argument for every client; repeat for more\n"
    "  --server-arg ARG      one more argument for the server; repeat for more\n"
    "  --only NAME           run only the scenario streams or clients\n"
    "  --time-limit SECONDS  hard limit of the whole run (default 600, quick 120,\n"
    "                        large 840)\n"
    "Many streams need a high open-file limit: every stream takes a descriptor in\n"
    "this program, the client, the server and the echo target. With\n"
    "CAP_SYS_RESOURCE the hard limit is raised as far as needed.\n";

bool parsePositive(const std::string& s, int& out) {
  char* end = nullptr;
  const long n = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || n <= 0 || n > 1000000) return false;
  out = static_cast<int>(n);
  return true;
}

std::string parseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "--help" || name == "-h") return "help";
    if (name == "--quick" || name == "--large") {
      (name == "--quick" ? o.quick : o.large) = true;
      continue;
    }
    if (name == "--legacy-wire") {
      o.serverArgs.push_back(name);
      o.clientArgs.push_back(name);
      continue;
    }
    if (!value && i + 1 < args.size()) value = args[++i];
    if (!value) return name + " wants a value";
    int n = 0;
    if (name == "--burrow") {
      o.burrowBin = *value;
    } else if (name == "--client-arg" || name == "--server-arg") {
      (name == "--client-arg" ? o.clientArgs : o.serverArgs).push_back(*value);
    } else if (name == "--only") {
      if (*value != "streams" && *value != "clients") return "unknown scenario " + *value;
      o.scenarios = {*value == "streams" ? Scenario::Streams : Scenario::Clients};
    } else if (name == "--streams" || name == "--clients" || name == "--per-client" ||
               name == "--conn" || name == "--time-limit") {
      if (!parsePositive(*value, n)) return "bad " + name + " " + *value;
      if (name == "--conn" && n > kMaxTunnelsPerClient) return "bad --conn " + *value;
      if (name == "--conn") o.conn = n;
      if (name == "--streams") o.streams = n;
      if (name == "--clients") o.clients = n;
      if (name == "--per-client") o.perClient = n;
      if (name == "--time-limit") o.timeLimit = std::chrono::seconds(n);
    } else {
      return "unknown option " + args[i];
    }
  }
  if (o.quick && o.large) return "--quick and --large exclude each other";
  return {};
}


// Ten thousand streams need far more descriptors than the usual soft limit;
// the burrow processes inherit the raised one. Past the hard limit only a
// privileged process gets further. Returns the soft limit now.
rlim_t raiseOpenFileLimit(rlim_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (wanted > lim.rlim_max) {
    const rlimit raised = {wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

std::string now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// ---- the tables ----

using Rows = std::vector<std::pair<std::string, std::string>>;

// A cell of a Markdown table holds no line break and no bare '|'.
std::string cell(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '|') {
      out += "\\|";
    } else {
      out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

// Columns are padded to the same width; × and ' take one column each.
std::size_t displayWidth(const std::string& s) {
  std::size_t w = 0;
  for (unsigned char c : s) w += (c & 0xc0) != 0x80;
  return w;
}

void printTable(const std::string& title, const Rows& rows) {
  std::size_t keyWidth = displayWidth(title);
  std::size_t valueWidth = displayWidth("value");
  Rows cells;
  for (const auto& [k, v] : rows) {
    cells.emplace_back(cell(k), cell(v));
    keyWidth = std::max(keyWidth, displayWidth(cells.back().first));
    valueWidth = std::max(valueWidth, displayWidth(cells.back().second));
  }
  auto line = [&](const std::string& k, const std::string& v) {
    std::printf("| %s%s | %s%s |\n", k.c_str(),
                std::string(keyWidth - displayWidth(k), ' ').c_str(), v.c_str(),
                std::string(valueWidth - displayWidth(v), ' ').c_str());
  };
  line(title, "value");
  line(std::string(keyWidth, '-'), std::string(valueWidth, '-'));
  for (const auto& [k, v] : cells) line(k, v);
  std::printf("\n");
}

std::string mib(const std::optional<double>& v) { return v ? fmt::format("{:.1f}", *v) : "-"; }

// (loaded - baseline) / count, in KiB.
std::string kibPer(const std::optional<double>& loaded, const std::optional<double>& baseline,
                   int count) {
  if (!loaded || !baseline || count <= 0) return "-";
  return fmt::format("{:.2f}", (*loaded - *baseline) * kKiB / count);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "-" : out;
}

std::string phaseResult(const std::optional<tb::PhaseOutcome>& p) {
  if (!p) return "-";
  if (p->failures == 0) return "ok";
  return fmt::format("{} failed, first: {}", p->failures, p->firstFailure);
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == ':') line.pop_back();
  return line;
}

Rows rowsOf(const tb::ScenarioSetup& s, const tb::ScenarioResult& r) {
  const int streams = s.clients * s.perClient;
  const int idle = r.open ? r.open->succeeded : 0;
  const auto& m = r.memory;
  const std::string clientsNote = s.clients > 1 ? fmt::format(", all {}", s.clients) : "";
  const int tunnels = s.clients * s.tunnelsPerClient;
  Rows rows = {
      {"clients × streams each", fmt::format("{} × {}", s.clients, s.perClient)},
      {"tunnels", fmt::format("{} ({} per client)", tunnels, s.tunnelsPerClient)},
      {"client arguments", joined(s.clientArgs)},
      {"server arguments", joined(s.serverArgs)},
      {"clients start-up s",
       r.clientsStartSeconds ? fmt::format("{:.2f}", *r.clientsStartSeconds) : "-"},
      {fmt::format("streams set-up s ({} connects in flight)", s.connectsInFlight),
       r.open ? fmt::format("{:.2f}", r.open->seconds) : "-"},
      {"streams established",
       r.open ? fmt::format("{} of {}: {}", idle, streams, phaseResult(r.open)) : "-"},
      {"client RSS baseline MiB" + clientsNote, mib(m.clientBaseline)},
      {"client RSS loaded MiB" + clientsNote, mib(m.clientLoaded)},
      {"client KiB per idle connection", kibPer(m.clientLoaded, m.clientBaseline, idle)},
      {"server RSS before clients MiB", mib(m.serverBeforeClients)},
      {"server RSS baseline MiB", mib(m.serverBaseline)},
      {"server RSS loaded MiB", mib(m.serverLoaded)},
      {"server KiB per tunnel", kibPer(m.serverBaseline, m.serverBeforeClients, tunnels)},
      {"server KiB per idle connection", kibPer(m.serverLoaded, m.serverBaseline, idle)},
      {fmt::format("relay of {} KiB each way per stream", s.relayBytes / 1024),
       phaseResult(r.relay)},
  };
  // What stays after traffic: buffers kept by the tunnels and the streams.
  rows.emplace_back("client RSS after the relay MiB" + clientsNote, mib(m.clientAfterRelay));
  rows.emplace_back("server RSS after the relay MiB", mib(m.serverAfterRelay));
  if (r.relay && r.relay->seconds > 0) {
    const double mibs =
        static_cast<double>(s.relayBytes) * r.relay->succeeded / (kKiB * kKiB) / r.relay->seconds;
    rows.emplace_back("relay s",
                      fmt::format("{:.2f} ({:.0f} MiB/s each way)", r.relay->seconds, mibs));
  }
  // The log lines after the first line of an error went to standard error.
  if (!r.error.empty()) rows.emplace_back("error", firstLine(r.error));
  // A scenario that failed early shows only what it reached.
  std::erase_if(rows, [](const auto& row) { return row.second == "-"; });
  return rows;
}

// ---- the run ----

struct Planned {
  std::string name;
  tb::ScenarioSetup setup;
};

std::vector<Planned> plan(const Options& o, const Mode& mode, const std::vector<std::uint16_t>& echoPorts,
                          const std::string& dir, Clock::time_point deadline) {
  std::vector<Planned> out;
  for (Scenario sc : o.scenarios) {
    tb::ScenarioSetup s;
    s.bin = o.burrowBin;
    s.dir = dir;
    if (sc == Scenario::Streams) {
      s.clients = 1;
      s.tunnelsPerClient = o.conn.value_or(mode.streamsConn);
      s.perClient = o.streams.value_or(mode.streams);
    } else {
      s.clients = o.clients.value_or(mode.clients);
      s.tunnelsPerClient = o.conn.value_or(mode.clientsConn);
      s.perClient = o.perClient.value_or(mode.perClient);
    }
    s.serverArgs = o.serverArgs;
    // A client of one tunnel gets no --conn at all, so that a binary from
    // before the option runs too.
    if (s.tunnelsPerClient > 1) s.clientArgs.push_back(fmt::format("--conn={}", s.tunnelsPerClient));
    s.clientArgs.insert(s.clientArgs.end(), o.clientArgs.begin(), o.clientArgs.end());
    s.echoPorts = echoPorts;
    s.perEchoPort = kStreamsPerEchoPort;
    s.perSource = kStreamsPerSource;
    s.connectsInFlight = kConnectsInFlight;
    s.clientWave = kClientWave;
    s.relayBytes = kRelayBytes;
    s.relayTimeout = mode.relayTimeout;
    s.deadline = deadline;
    out.push_back({sc == Scenario::Streams ? "streams" : "clients", s});
  }
  return out;
}

// The benchmark holds one descriptor per stream, the server one per stream
// and one per tunnel, the echo target one per stream.
rlim_t openFilesNeeded(const tb::ScenarioSetup& s) {
  const rlim_t streams = static_cast<rlim_t>(s.clients) * static_cast<rlim_t>(s.perClient);
  const rlim_t tunnels = static_cast<rlim_t>(s.clients) * static_cast<rlim_t>(s.tunnelsPerClient);
  return streams + tunnels + kFdReserve;
}

std::string checkOpenFiles(const tb::ScenarioSetup& s, rlim_t limit) {
  const rlim_t needed = openFilesNeeded(s);
  if (needed <= limit) return {};
  const rlim_t tunnels = static_cast<rlim_t>(s.clients) * static_cast<rlim_t>(s.tunnelsPerClient);
  const rlim_t fit = limit > tunnels + kFdReserve ? limit - tunnels - kFdReserve : 0;
  return fmt::format(
      "the open-file limit {} is too low for {} streams and {} tunnels (needs {}; at most {} "
      "streams fit); raising the hard limit takes CAP_SYS_RESOURCE (root outside a container), "
      "or raise it before the run (ulimit -Hn {} in such a shell, docker run --ulimit "
      "nofile={})",
      limit, static_cast<long>(s.clients) * s.perClient, tunnels, needed, fit, needed, needed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == tb::kServeEchoOption) {
    raiseOpenFileLimit(0);
    return tb::ServeEcho(std::atoi(argv[2]));
  }
  // Before any thread, so that only the watchdog takes SIGINT and SIGTERM.
  tb::BlockStopSignals();

  Options o;
  if (const auto err = parseOptions(argc, argv, o); !err.empty()) {
    if (err == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "tunnel_scale: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  const Mode mode = [&] {
    Mode m = o.quick ? kQuick : o.large ? kLarge : kFull;
    if (o.timeLimit) m.timeLimit = *o.timeLimit;
    return m;
  }();
  if (o.burrowBin.empty()) o.burrowBin = tb::DefaultBurrowBin();

  const auto start = Clock::now();
  char dirTemplate[] = "/tmp/tunnel_scale.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("tunnel_scale: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  // A run that did not finish keeps its logs for a look.
  tb::Watchdog watchdog(start + mode.timeLimit,
                        [dir] { std::fprintf(stderr, "tunnel_scale: logs in %s\n", dir.c_str()); });

  // The limit and the echo ports are set up once, for the largest scenario.
  const auto reserve = std::min<Clock::duration>(kReserve, mode.timeLimit / kReserveShare);
  const auto deadline = start + mode.timeLimit - reserve;
  rlim_t fdWanted = 0;
  int maxStreams = 1;
  for (const auto& p : plan(o, mode, {}, dir, deadline)) {
    fdWanted = std::max(fdWanted, openFilesNeeded(p.setup));
    maxStreams = std::max(maxStreams, p.setup.clients * p.setup.perClient);
  }
  const rlim_t fdLimit = raiseOpenFileLimit(fdWanted);

  tb::EchoProcess echo;
  const int echoPorts = (maxStreams + kStreamsPerEchoPort - 1) / kStreamsPerEchoPort;
  if (auto err = echo.Start(dir + "/echo.log", echoPorts); !err.empty()) {
    std::fprintf(stderr, "tunnel_scale: %s\n", err.c_str());
    return 1;
  }

  bool failed = false;
  std::vector<std::pair<std::string, Rows>> tables;
  for (const auto& [name, setup] : plan(o, mode, echo.Ports(), dir, deadline)) {
    std::fprintf(stderr, "== %s: %d × %d streams\n", name.c_str(), setup.clients, setup.perClient);
    tb::ScenarioResult r;
    r.error = checkOpenFiles(setup, fdLimit);
    if (r.error.empty()) r = tb::RunScenario(setup);
    if (!r.error.empty()) std::fprintf(stderr, "   %s\n", r.error.c_str());
    if (!r.logs.empty()) std::fputs(r.logs.c_str(), stderr);
    failed |= r.Failed();
    tables.emplace_back(name, rowsOf(setup, r));
  }
  echo.Stop();

  std::printf("tunnel_scale %s, %d cores, %s run\n\n", now("%Y-%m-%d %H:%M").c_str(), tb::CoreCount(),
              o.quick ? "quick" : o.large ? "large" : "full");
  for (const auto& [name, rows] : tables) printTable(name, rows);
  std::printf(
      "RSS: VmRSS summed over each process tree; the pages that the clients share (the "
      "program's code) count once per client. Per idle connection: (loaded - baseline) / "
      "streams established; per tunnel: (baseline - before clients) / tunnels.\n");
  std::printf("took %.0f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  if (failed) {
    std::fprintf(stderr, "tunnel_scale: logs in %s\n", dir.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
