// End-to-end tunnel benchmark: starts loopback targets, a burrow server and a
// burrow client (over ws and wss, with the wire extension and with
// --legacy-wire on both ends, with one tunnel and with several), and measures through the client's SOCKS5
// and HTTP proxy ports; other SOCKS5 proxies and the direct path are measured
// in the same run for comparison. Prints one table. Every address it talks
// to is a loopback address, and the whole run ends by itself.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "burrow_under_test.hpp"
#include "figures.hpp"
#include "local_host.hpp"
#include "processes.hpp"
#include "targets.hpp"

namespace tb = tunnel_bench;
using tb::Figure;
using tb::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Left before the hard limit for stopping processes and printing the table.
constexpr auto kReserve = std::chrono::seconds(10);
// A figure that gets less time than this is not started.
constexpr auto kMinFigureTime = std::chrono::seconds(2);
// Threads of the targets: with one, they were the limit of the many-stream
// and connection figures (with the benchmark's own client, which spreads
// those over several loops too).
constexpr int kTargetThreads = 4;

struct Mode {
  tb::Sizes sizes;
  std::chrono::seconds figureTimeout;
  std::chrono::seconds timeLimit;
};

const Mode kFull = {{.bulkBytes = 1024 * 1024 * 1024ull,
                     .streams = 64,
                     .streamBytes = 16 * 1024 * 1024ull,
                     .conns = 2000,
                     .connParallel = 50,
                     .rttRounds = 10000,
                     .httpRequests = 2000,
                     .httpParallel = 50},
                    std::chrono::seconds(180),
                    std::chrono::seconds(1200)};

// Small enough that the default rows (eight of burrow) finish well inside two
// minutes.
const Mode kQuick = {{.bulkBytes = 256 * 1024 * 1024ull,
                      .streams = 64,
                      .streamBytes = 2 * 1024 * 1024ull,
                      .conns = 500,
                      .connParallel = 50,
                      .rttRounds = 2000,
                      .httpRequests = 500,
                      .httpParallel = 50},
                     std::chrono::seconds(20),
                     std::chrono::seconds(115)};

struct PeerOption {
  std::string label;
  tb::Route route;
  pid_t clientPid = 0;
  pid_t serverPid = 0;
};

struct Options {
  bool quick = false;
  std::string burrowBin;
  bool burrow = true;
  std::vector<std::string> transports = {"ws", "wss"};
  // "ext": the wire extension both ends agree on by default; "legacy": both
  // run with --legacy-wire, the plain protocol.
  std::vector<std::string> wires = {"ext", "legacy"};
  // The clients' tunnel counts (--conn); empty: 1, and kDefaultConns too
  // when the binary has the option.
  std::vector<int> conns;
  std::vector<PeerOption> peers;
  bool direct = false;
  std::vector<Figure> figures = tb::AllFigures();
  std::string targetName;
  std::optional<std::chrono::seconds> timeLimit;
  int rounds = 1;
};

// The most rounds of one run; each takes as long as a whole table.
constexpr int kMaxRounds = 9;
// The second tunnel count measured by default: enough tunnels to spread the
// work over several cores on each end, few enough to leave cores to the
// benchmark's own client and targets.
constexpr int kDefaultConns = 4;

const char kUsage[] =
    "usage: tunnel_bench [options]\n"
    "  --quick                   smaller sizes; the whole run takes under 2 minutes\n"
    "  --burrow PATH             the burrow binary (default: the one of this build)\n"
    "  --no-burrow               measure no burrow rows\n"
    "  --transports LIST         burrow transports, of ws,wss (default ws,wss)\n"
    "  --wires LIST              burrow wire forms, of ext,legacy (default ext,legacy):\n"
    "                            the extension, or --legacy-wire on both ends\n"
    "  --conns LIST              the burrow clients' tunnel counts (--conn), of 1-256\n"
    "                            (default 1,4; 1 alone for a binary without --conn)\n"
    "  --proxy [LABEL=]HOST:PORT also measure the SOCKS5 proxy at HOST:PORT (repeatable);\n"
    "                            a LABEL of the form NAME/TRANSPORT fills both columns\n"
    "  --http-proxy LABEL=HOST:PORT  the plain HTTP proxy of that proxy, for the HTTP figure\n"
    "  --client-pid LABEL=PID    measure RSS and CPU of that proxy's client process tree\n"
    "  --server-pid LABEL=PID    ... and of its server process tree\n"
    "  --direct                  also measure without any proxy (the limit)\n"
    "  --figures LIST            of down,up,streams,conns,rtt,http (default all)\n"
    "  --target-name NAME        CONNECT to NAME (a domain resolving to 127.0.0.1)\n"
    "                            instead of the address 127.0.0.1\n"
    "  --time-limit SECONDS      hard limit of the whole run (default 1200, quick 115)\n"
    "  --rounds N                measure every row N times, in turn, and print the\n"
    "                            median of each figure (default 1, at most 9)\n"
    "Every HOST must be a loopback address.\n";

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto comma = s.find(',', start);
    const auto end = comma == std::string::npos ? s.size() : comma;
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// "HOST:PORT" with a loopback HOST (an IPv6 one in square brackets).
std::optional<tb::tcp::endpoint> parseLoopback(const std::string& s, std::string& err) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) {
    err = "missing port in " + s;
    return std::nullopt;
  }
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  char* end = nullptr;
  const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
  if (ec || *end != '\0' || port <= 0 || port > 65535) {
    err = "bad address " + s;
    return std::nullopt;
  }
  if (!addr.is_loopback()) {
    err = s + " is not a loopback address";
    return std::nullopt;
  }
  return tb::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

PeerOption& peerNamed(Options& o, const std::string& label) {
  for (auto& p : o.peers) {
    if (p.label == label) return p;
  }
  PeerOption& p = o.peers.emplace_back();
  p.label = label;
  return p;
}

std::string parseOptions(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // LABEL=VALUE of the per-proxy options.
    // LABEL=VALUE of the per-proxy options; a bare VALUE leaves the label
    // empty.
    auto labelled = [&](std::string& label, std::string& rest) -> std::string {
      const auto v = value();
      if (!v || v->empty()) return name + " wants LABEL=VALUE";
      const auto eq = v->find('=');
      if (eq == 0) return name + " wants LABEL=VALUE";
      label = eq == std::string::npos ? "" : v->substr(0, eq);
      rest = eq == std::string::npos ? *v : v->substr(eq + 1);
      return {};
    };

    if (name == "--help" || name == "-h") {
      return "help";
    } else if (name == "--quick") {
      o.quick = true;
    } else if (name == "--no-burrow") {
      o.burrow = false;
    } else if (name == "--direct") {
      o.direct = true;
    } else if (name == "--burrow" || name == "--target-name" || name == "--transports" ||
               name == "--wires" || name == "--conns" || name == "--figures" ||
               name == "--time-limit" || name == "--rounds") {
      const auto v = value();
      if (!v) return name + " wants a value";
      if (name == "--burrow") {
        o.burrowBin = *v;
      } else if (name == "--target-name") {
        if (v->empty() || v->size() > 255) return "bad --target-name";
        o.targetName = *v;
      } else if (name == "--transports") {
        o.transports = splitList(*v);
        for (const auto& t : o.transports) {
          if (t != "ws" && t != "wss") return "unknown transport " + t;
        }
      } else if (name == "--wires") {
        o.wires = splitList(*v);
        for (const auto& w : o.wires) {
          if (w != "ext" && w != "legacy") return "unknown wire " + w;
        }
      } else if (name == "--conns") {
        o.conns.clear();
        for (const auto& c : splitList(*v)) {
          char* end = nullptr;
          const long n = std::strtol(c.c_str(), &end, 10);
          if (*end != '\0' || n < 1 || n > tb::kMaxConns) return "bad tunnel count " + c;
          if (std::ranges::count(o.conns, n) == 0) o.conns.push_back(static_cast<int>(n));
        }
        if (o.conns.empty()) return "--conns wants a list";
      } else if (name == "--figures") {
        o.figures.clear();
        for (const auto& f : splitList(*v)) {
          bool known = false;
          for (Figure g : tb::AllFigures()) {
            if (f == tb::FigureName(g)) {
              o.figures.push_back(g);
              known = true;
            }
          }
          if (!known) return "unknown figure " + f;
        }
      } else if (name == "--rounds") {
        const long n = std::atol(v->c_str());
        if (n < 1 || n > kMaxRounds) return "bad --rounds";
        o.rounds = static_cast<int>(n);
      } else {
        const long secs = std::atol(v->c_str());
        if (secs <= 0) return "bad --time-limit";
        o.timeLimit = std::chrono::seconds(secs);
      }
    } else if (name == "--proxy" || name == "--http-proxy") {
      std::string label, addr, err;
      if (auto e = labelled(label, addr); !e.empty()) return e;
      if (label.empty()) label = addr;
      const auto ep = parseLoopback(addr, err);
      if (!ep) return err;
      (name == "--proxy" ? peerNamed(o, label).route.socks : peerNamed(o, label).route.http) =
          *ep;
    } else if (name == "--client-pid" || name == "--server-pid") {
      std::string label, pid;
      if (auto e = labelled(label, pid); !e.empty()) return e;
      if (label.empty()) return name + " wants LABEL=PID";
      const long n = std::atol(pid.c_str());
      if (n <= 0) return "bad pid " + pid;
      (name == "--client-pid" ? peerNamed(o, label).clientPid : peerNamed(o, label).serverPid) =
          static_cast<pid_t>(n);
    } else {
      return "unknown option " + args[i];
    }
  }
  for (const auto& p : o.peers) {
    if (!p.route.socks) return "no --proxy address for " + p.label;
  }
  return {};
}



std::string now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// ---- the table ----

enum class Column {
  Proxy,
  Transport,
  Down,
  Up,
  Streams,
  ConnRate,
  ConnP50,
  ConnP99,
  RttP50,
  RttP99,
  HttpRate,
  ClientRss,
  ServerRss,
  ClientCpu,
  ServerCpu,
  CpuPerGiB,
};

struct ColumnDef {
  Column column;
  std::string header;
  std::optional<Value> value;
  const char* format;
};

std::vector<ColumnDef> columns(const tb::Sizes& z) {
  return {
      {Column::Proxy, "proxy", std::nullopt, ""},
      {Column::Transport, "transport", std::nullopt, ""},
      {Column::Down, "down MiB/s", Value::DownMiBs, "{:.0f}"},
      {Column::Up, "up MiB/s", Value::UpMiBs, "{:.0f}"},
      {Column::Streams, fmt::format("{}× down MiB/s", z.streams), Value::StreamsMiBs, "{:.0f}"},
      {Column::ConnRate, "conn/s", Value::ConnRate, "{:.0f}"},
      {Column::ConnP50, "conn p50 ms", Value::ConnP50Ms, "{:.2f}"},
      {Column::ConnP99, "conn p99 ms", Value::ConnP99Ms, "{:.2f}"},
      {Column::RttP50, "rtt p50 µs", Value::RttP50Us, "{:.0f}"},
      {Column::RttP99, "rtt p99 µs", Value::RttP99Us, "{:.0f}"},
      {Column::HttpRate, "http req/s", Value::HttpRate, "{:.0f}"},
      {Column::ClientRss, "client RSS MiB", std::nullopt, "{:.1f}"},
      {Column::ServerRss, "server RSS MiB", std::nullopt, "{:.1f}"},
      {Column::ClientCpu, "client CPU s", std::nullopt, "{:.2f}"},
      {Column::ServerCpu, "server CPU s", std::nullopt, "{:.2f}"},
      {Column::CpuPerGiB, "CPU s/GiB", std::nullopt, "{:.2f}"},
  };
}

const std::vector<Value>& valuesOf(Figure f) {
  static const std::map<Figure, std::vector<Value>> m = {
      {Figure::Down, {Value::DownMiBs}},
      {Figure::Up, {Value::UpMiBs}},
      {Figure::Streams, {Value::StreamsMiBs}},
      {Figure::Conns, {Value::ConnRate, Value::ConnP50Ms, Value::ConnP99Ms}},
      {Figure::Rtt, {Value::RttP50Us, Value::RttP99Us}},
      {Figure::Http, {Value::HttpRate}},
  };
  return m.at(f);
}

// A measured number, or the mark of a figure that gave none ("err", "t/o",
// "skip"); `partial` when some of its operations failed.
struct Cell {
  double value = 0;
  std::string mark;
  bool partial = false;
};

struct Row {
  std::string proxy, transport;
  std::map<Column, Cell> cells;
  bool failed = false;  // some figure of the row failed
};

struct Notes {
  bool partial = false;
  bool timeout = false;
  bool failed = false;
  bool skipped = false;
};

// Columns are padded to the same width; µ and × take one column each.
std::size_t displayWidth(const std::string& s) {
  std::size_t w = 0;
  for (unsigned char c : s) w += (c & 0xc0) != 0x80;
  return w;
}

std::string cellText(const ColumnDef& c, const Row& r) {
  if (c.column == Column::Proxy) return r.proxy;
  if (c.column == Column::Transport) return r.transport;
  const auto it = r.cells.find(c.column);
  if (it == r.cells.end()) return "-";
  const Cell& cell = it->second;
  if (!cell.mark.empty()) return cell.mark;
  return fmt::format(fmt::runtime(c.format), cell.value) + (cell.partial ? "*" : "");
}

void printTable(const std::vector<ColumnDef>& cols, const std::vector<Row>& rows) {
  std::vector<std::size_t> width;
  for (const auto& c : cols) {
    std::size_t w = displayWidth(c.header);
    for (const auto& r : rows) w = std::max(w, displayWidth(cellText(c, r)));
    width.push_back(w);
  }
  auto line = [&](const std::function<std::string(std::size_t)>& cell, bool rule) {
    std::string out = "|";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const std::string text = rule ? std::string(width[i], '-') : cell(i);
      const std::string pad(width[i] - displayWidth(text), ' ');
      // Text columns to the left, numbers to the right.
      const bool left = i < 2;
      out.append(" ").append(left ? text : pad).append(left ? pad : text).append(" |");
    }
    std::printf("%s\n", out.c_str());
  };
  line([&](std::size_t i) { return cols[i].header; }, false);
  line(nullptr, true);
  for (const auto& r : rows) {
    line(
        [&](std::size_t i) { return cellText(cols[i], r); },
        false);
  }
}

// ---- measuring ----

struct Run {
  Options options;
  Mode mode;
  const tb::TargetPorts* targets = nullptr;
  Clock::time_point figureDeadline;
  std::vector<ColumnDef> cols;
  Notes notes;
};

const ColumnDef& columnFor(const Run& run, Value v) {
  for (const auto& c : run.cols) {
    if (c.value == v) return c;
  }
  return run.cols.front();
}

void splitLabel(const std::string& label, Row& row) {
  const auto slash = label.rfind('/');
  row.proxy = label.substr(0, slash);
  row.transport = slash == std::string::npos ? "-" : label.substr(slash + 1);
}

// The bytes a bulk figure moves; 0 for the others.
std::uint64_t bytesMoved(Figure f, const tb::Sizes& z) {
  switch (f) {
    case Figure::Down:
    case Figure::Up:
      return z.bulkBytes;
    case Figure::Streams:
      return static_cast<std::uint64_t>(z.streams) * z.streamBytes;
    default:
      return 0;
  }
}

// Measures every figure along `route`; with pids, also the CPU of those
// process trees during the row, their CPU per GiB over the figures that
// move bulk data, and their peak RSS during the 64-stream figure, the one
// that holds the most in flight (over the whole row when that figure is
// not measured).
Row measureRow(Run& run, const std::string& label, const tb::Route& route, pid_t clientPid,
               pid_t serverPid) {
  Row row;
  splitLabel(label, row);
  std::fprintf(stderr, "== %s\n", label.c_str());
  const std::vector<std::pair<pid_t, Column>> procs = {{clientPid, Column::ClientRss},
                                                       {serverPid, Column::ServerRss}};
  std::map<pid_t, tb::CpuSample> cpuBefore;
  for (const auto& [pid, col] : procs) {
    if (pid <= 0) continue;
    tb::ResetPeakRss(pid);
    cpuBefore[pid] = tb::SampleCpu(pid);
  }

  std::map<pid_t, double> streamsRss;
  double bulkCpu = 0;
  std::uint64_t bulkBytes = 0;
  for (Figure f : run.options.figures) {
    if (!tb::Applies(f, route)) continue;
    const bool streams = f == Figure::Streams;
    if (streams) {
      for (const auto& [pid, col] : procs)
        if (pid > 0) tb::ResetPeakRss(pid);
    }
    const std::uint64_t moves = bytesMoved(f, run.mode.sizes);
    std::map<pid_t, tb::CpuSample> figureCpuBefore;
    if (moves > 0) {
      for (const auto& [pid, col] : procs)
        if (pid > 0) figureCpuBefore[pid] = tb::SampleCpu(pid);
    }
    const auto left = run.figureDeadline - Clock::now();
    const auto timeout =
        std::min<Clock::duration>(run.mode.figureTimeout, std::max<Clock::duration>(left, {}));
    if (timeout < kMinFigureTime) {
      for (Value v : valuesOf(f)) row.cells[columnFor(run, v).column].mark = "skip";
      run.notes.skipped = true;
      continue;
    }
    const auto r = tb::Measure(f, route, *run.targets, run.mode.sizes, timeout);
    std::string report;
    if (!r.error.empty()) {
      row.failed = true;
      const bool timedOut = r.error == tb::kTimedOut;
      for (Value v : valuesOf(f))
        row.cells[columnFor(run, v).column].mark = timedOut ? "t/o" : "err";
      (timedOut ? run.notes.timeout : run.notes.failed) = true;
      report = r.error;
    } else {
      for (const auto& [v, x] : r.values) {
        const ColumnDef& def = columnFor(run, v);
        Cell& cell = row.cells[def.column];
        cell.value = x;
        cell.partial = r.failures > 0;
        report += fmt::format("{}{}: {}", report.empty() ? "" : ", ", def.header, cellText(def, row));
      }
      if (r.failures > 0) {
        run.notes.partial = true;
        report += fmt::format(" ({} failed, first: {})", r.failures, r.firstFailure);
      }
    }
    std::fprintf(stderr, "   %-8s %s\n", tb::FigureName(f), report.c_str());
    if (streams) {
      for (const auto& [pid, col] : procs)
        if (pid > 0) streamsRss[pid] = tb::PeakRssMiB(pid);
    }
    if (moves > 0 && r.error.empty() && !figureCpuBefore.empty()) {
      for (const auto& [pid, before] : figureCpuBefore)
        bulkCpu += tb::CpuSecondsBetween(before, tb::SampleCpu(pid));
      bulkBytes += moves;
    }
  }
  if (bulkBytes > 0)
    row.cells[Column::CpuPerGiB].value = bulkCpu / (static_cast<double>(bulkBytes) / (1ull << 30));

  for (const auto& [pid, col] : procs) {
    if (pid <= 0) continue;
    const double cpu = tb::CpuSecondsBetween(cpuBefore[pid], tb::SampleCpu(pid));
    const auto measured = streamsRss.find(pid);
    const double rss = measured != streamsRss.end() ? measured->second : tb::PeakRssMiB(pid);
    // A process that ended during the row has no memory left to report.
    if (rss == 0) continue;
    const bool client = col == Column::ClientRss;
    row.cells[col].value = rss;
    row.cells[client ? Column::ClientCpu : Column::ServerCpu].value = cpu;
  }
  return row;
}

Row failedRow(const std::string& label, Run& run) {
  Row row;
  splitLabel(label, row);
  for (const auto& c : run.cols) {
    if (c.value) row.cells[c.column].mark = "err";
  }
  run.notes.failed = true;
  return row;
}

// The wss rows' certificate, made once for all rounds.
struct Certificate {
  std::string certFile, keyFile;
  std::string error;  // why there is none
};

// The burrow rows: every transport × tunnel count × wire form, the wire
// forms of one transport and count next to each other.
std::vector<tb::BurrowSetup> burrowSetups(const Options& o) {
  std::vector<tb::BurrowSetup> out;
  for (const auto& t : o.transports) {
    for (int n : o.conns) {
      for (const auto& w : o.wires) {
        out.push_back({.tls = t == "wss", .legacyWire = w == "legacy", .conns = n});
      }
    }
  }
  return out;
}

// One row per burrow set-up, per peer and for the direct path. Each burrow
// row gets a server and a client of its own.
std::vector<Row> measureRound(Run& run, const std::string& dir, const Certificate& cert) {
  Options& o = run.options;
  std::vector<Row> rows;
  if (o.burrow) {
    for (const auto& setup : burrowSetups(o)) {
      const std::string label = setup.Label();
      if (setup.tls && !cert.error.empty()) {
        std::fprintf(stderr, "== %s\n   certificate: %s\n", label.c_str(), cert.error.c_str());
        rows.push_back(failedRow(label, run));
        continue;
      }
      tb::BurrowUnderTest burrow;
      if (auto e = burrow.Start(o.burrowBin, dir, setup, cert.certFile, cert.keyFile);
          !e.empty()) {
        std::fprintf(stderr, "== %s\n   start: %s\n", label.c_str(), e.c_str());
        rows.push_back(failedRow(label, run));
        burrow.Stop();
        continue;
      }
      tb::Route route = burrow.RouteThrough();
      route.targetName = o.targetName;
      rows.push_back(measureRow(run, label, route, burrow.ClientPid(), burrow.ServerPid()));
      if (rows.back().failed) std::fputs(burrow.LogTails().c_str(), stderr);
      burrow.Stop();
    }
  }
  for (auto& p : o.peers) {
    p.route.targetName = o.targetName;
    rows.push_back(measureRow(run, p.label, p.route, p.clientPid, p.serverPid));
  }
  if (o.direct) rows.push_back(measureRow(run, "direct", tb::Route{}, 0, 0));
  return rows;
}

// The rows of one proxy over the rounds as one: per column the median of
// the numbers. A figure that failed or timed out in any round shows that
// instead; one skipped in some rounds only takes the others' median.
Row medianRow(const std::vector<Row>& rounds) {
  Row out;
  out.proxy = rounds.front().proxy;
  out.transport = rounds.front().transport;
  std::map<Column, std::vector<double>> numbers;
  std::map<Column, std::string> skipped;
  for (const Row& r : rounds) {
    out.failed |= r.failed;
    for (const auto& [column, cell] : r.cells) {
      Cell& merged = out.cells[column];
      merged.partial |= cell.partial;
      if (cell.mark == "skip") {
        skipped[column] = cell.mark;
      } else if (!cell.mark.empty()) {
        if (merged.mark.empty()) merged.mark = cell.mark;
      } else {
        numbers[column].push_back(cell.value);
      }
    }
  }
  for (auto& [column, v] : numbers) {
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    out.cells[column].value = v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  }
  for (const auto& [column, mark] : skipped) {
    if (!numbers.contains(column) && out.cells[column].mark.empty()) out.cells[column].mark = mark;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread, so that only the watchdog takes SIGINT and SIGTERM.
  tb::BlockStopSignals();

  Run run;
  if (const auto err = parseOptions(argc, argv, run.options); !err.empty()) {
    if (err == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "tunnel_bench: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  Options& o = run.options;
  run.mode = o.quick ? kQuick : kFull;
  if (o.timeLimit) run.mode.timeLimit = *o.timeLimit;
  if (o.burrowBin.empty()) o.burrowBin = tb::DefaultBurrowBin();
  run.cols = columns(run.mode.sizes);

  const auto start = Clock::now();
  run.figureDeadline = start + run.mode.timeLimit - kReserve;

  char dirTemplate[] = "/tmp/tunnel_bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("tunnel_bench: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  auto removeDir = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  tb::Watchdog watchdog(start + run.mode.timeLimit, removeDir);

  std::string err;
  const auto targets = tb::Targets::Start(err, kTargetThreads);
  if (!targets) {
    std::fprintf(stderr, "tunnel_bench: %s\n", err.c_str());
    removeDir();
    return 1;
  }
  run.targets = &targets->Ports();

  if (o.burrow && o.conns.empty()) {
    o.conns = {1};
    if (tb::ClientHasConnOption(o.burrowBin, dir)) o.conns.push_back(kDefaultConns);
  }

  Certificate certificate;
  if (o.burrow && std::ranges::count(o.transports, "wss") > 0)
    certificate.error = tb::MakeSelfSignedCert(dir, certificate.certFile, certificate.keyFile);
  // Every round measures every row in the same order, so that the proxies
  // take turns and a busy spell of the machine spreads over all of them.
  std::vector<std::vector<Row>> byRound;
  for (int round = 1; round <= o.rounds; ++round) {
    if (o.rounds > 1) std::fprintf(stderr, "==== round %d of %d\n", round, o.rounds);
    byRound.push_back(measureRound(run, dir, certificate));
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < byRound.front().size(); ++i) {
    std::vector<Row> same;
    for (const auto& r : byRound) same.push_back(r[i]);
    rows.push_back(medianRow(same));
  }

  const auto& z = run.mode.sizes;
  std::printf(
      "tunnel_bench %s, %d cores, %s run: %.0f MiB per direction on one stream, %d streams "
      "× %.0f MiB, %d connections (%d at a time), %d round trips of 64 B, %d HTTP requests "
      "(%d at a time)%s\n\n",
      now("%Y-%m-%d %H:%M").c_str(), tb::CoreCount(), o.quick ? "quick" : "full",
      static_cast<double>(z.bulkBytes) / kMiB, z.streams,
      static_cast<double>(z.streamBytes) / kMiB, z.conns, z.connParallel, z.rttRounds,
      z.httpRequests, z.httpParallel,
      o.rounds > 1 ? fmt::format("; median of {} rounds", o.rounds).c_str() : "");
  printTable(run.cols, rows);
  const Notes& n = run.notes;
  if (n.partial || n.failed || n.timeout || n.skipped) std::printf("\n");
  if (n.partial) std::printf("*: some operations failed; the figure covers the others\n");
  if (n.failed) std::printf("err: the figure failed (see the log on standard error)\n");
  if (n.timeout) std::printf("t/o: the figure did not finish in its time\n");
  if (n.skipped) std::printf("skip: no time left under the run's limit\n");
  std::printf("took %.0f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  removeDir();
  return 0;
}
