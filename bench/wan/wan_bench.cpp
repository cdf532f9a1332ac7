// The tunnel benchmark across an emulated WAN: bench/wan/wan.sh builds two
// network namespaces joined by a link with delay and loss, and runs this
// program twice:
//   wan_bench targets --listen ADDR   in the server's namespace: the source,
//       sink and echo targets; prints "ports SOURCE SINK ECHO" and serves
//       until SIGINT or SIGTERM (or its time limit);
//   wan_bench measure ...             in the client's namespace: measures
//       every row through the proxies' SOCKS5 ports on its loopback (and
//       straight to the server host for "direct"), prints one table.
// Every figure is bounded by bytes and by time, and the run by a time limit.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "tunnel/local_host.hpp"
#include "tunnel/processes.hpp"
#include "wan_figures.hpp"
#include "wan_table.hpp"
#include "wan_targets.hpp"

namespace wb = wan_bench;
namespace tb = tunnel_bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Left before the hard limit for printing the table.
constexpr auto kReserve = std::chrono::seconds(10);
// A figure with less time left than this under the run's limit is skipped.
constexpr auto kMinFigureTime = std::chrono::seconds(2);
// Between two figures: a bulk figure ended by its time leaves the link's
// queues full, and the next figure's first packets would be lost in them.
constexpr auto kSettleTime = std::chrono::seconds(2);
// The targets serve no longer than this (by default) without being told to stop.
constexpr auto kTargetsTimeLimit = std::chrono::seconds(3600);

// The sizes of a run. runMeasure copies one of the two presets below and then lays --time-limit
// and --figure-time over the copy. timeLimit bounds the whole run, limits.figureTime each figure.
struct Mode {
  wb::Limits limits;
  std::chrono::seconds timeLimit;
};

// Eight rows of about a minute each at 20 ms and 1 % loss.
const Mode kFull = {{.bulkBytes = 1024 * 1024 * 1024ull,
                     .streams = 16,
                     .streamBytes = 64 * 1024 * 1024ull,
                     .conns = 1000,
                     .connParallel = 50,
                     .rttRounds = 300,
                     .figureTime = std::chrono::seconds(15)},
                    std::chrono::seconds(1200)};

// Both presets keep the total of the concurrent streams equal to that of the single stream: 16 × 8
// MiB is 128 MiB here, 16 × 64 MiB is 1 GiB in the full run. Five figures of 5 s with a 2 s pause
// before each take about 35 s a row, so 300 s less the 10 s reserve has room for eight rows if no
// figure overruns.
const Mode kQuick = {{.bulkBytes = 128 * 1024 * 1024ull,
                      .streams = 16,
                      .streamBytes = 8 * 1024 * 1024ull,
                      .conns = 200,
                      .connParallel = 50,
                      .rttRounds = 50,
                      .figureTime = std::chrono::seconds(5)},
                     std::chrono::seconds(300)};

// One row to measure. An empty socks means the straight path, which parseMeasureOptions lets
// through for the direct row alone. A pid of 0 means that the process tree is not measured; pids
// from the command line start at 1.
struct RowOption {
  std::string label;  // NAME/TRANSPORT, or "direct"
  std::optional<wb::tcp::endpoint> socks;
  pid_t clientPid = 0;
  pid_t serverPid = 0;
};

// What the command line asked for. timeLimit and figureTime stay empty when not given, so
// runMeasure can lay them over either preset and the place of --quick among the options does not
// matter. A pathRttMs of 0 means unknown.
struct Options {
  bool quick = false;
  wb::TargetPorts targets;
  std::optional<boost::asio::ip::address> serverHost;
  std::vector<RowOption> rows;
  std::vector<wb::Figure> figures = wb::AllFigures();
  double pathRttMs = 0;
  std::optional<std::chrono::seconds> timeLimit;
  std::optional<std::chrono::seconds> figureTime;
};

// Goes to standard output for --help and to standard error after a mistake. The defaults named in
// it are written out by hand, so a change to kFull or kQuick has to be repeated here.
const char kUsage[] =
    "usage: wan_bench targets --listen ADDR [--time-limit SECONDS]\n"
    "       wan_bench measure [options]\n"
    "  --targets SOURCE,SINK,ECHO  the target ports (as `wan_bench targets` printed them)\n"
    "  --server-host ADDR          the server host's 10.x address in its namespace\n"
    "  --proxy LABEL=HOST:PORT     measure the SOCKS5 proxy at HOST:PORT, a loopback\n"
    "                              address (repeatable; rows in this order); a LABEL of\n"
    "                              the form NAME/TRANSPORT fills both text columns\n"
    "  --client-pid LABEL=PID      measure RSS and CPU of that proxy's client process tree\n"
    "  --server-pid LABEL=PID      ... and of its server process tree\n"
    "  --direct                    also measure straight to the server host, first\n"
    "  --path-rtt MS               the link's round trip when there is no direct row\n"
    "  --figures LIST              of down,up,streams,conns,rtt (default all)\n"
    "  --quick                     smaller sizes and 5 s figures\n"
    "  --figure-time SECONDS       time bound of each figure (default 15, quick 5)\n"
    "  --time-limit SECONDS        hard limit of the whole run (default 1200, quick 300)\n"
    "measure refuses to run in the machine's own network namespace.\n";

// Empty items are dropped: "a,,b" gives a and b, and an empty string gives an empty list. A caller
// that needs an exact number of items must count what comes back.
std::vector<std::string> splitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto at = s.find(sep, start);
    const auto end = at == std::string::npos ? s.size() : at;
    if (end > start) out.push_back(s.substr(start, end - start));
    // After the last item end is s.size(), so start moves one past it and the loop ends.
    start = end + 1;
  }
  return out;
}

// Takes a decimal number from lo to hi, both included. strtol turns an overflowing number into the
// nearest limit of long, which the range check then refuses as long as lo and hi lie inside those
// limits.
std::optional<long> parseNumber(const std::string& s, long lo, long hi) {
  char* end = nullptr;
  const long n = std::strtol(s.c_str(), &end, 10);
  // Empty text needs its own test: strtol then returns 0 and leaves end at the terminating zero,
  // just as after a good number. A tail, as in "15s", leaves end at the s.
  if (s.empty() || *end != '\0' || n < lo || n > hi) return std::nullopt;
  return n;
}

// "HOST:PORT" with a loopback HOST.
std::optional<wb::tcp::endpoint> parseLoopback(const std::string& s, std::string& err) {
  // The last colon splits off the port, so an IPv6 host keeps its own colons: "::1:1080" gives ::1
  // and 1080. Without a colon the whole text is tried as the host, and the missing port makes it a
  // bad address.
  const auto colon = s.rfind(':');
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(
      colon == std::string::npos ? s : s.substr(0, colon), ec);
  const auto port =
      colon == std::string::npos ? std::nullopt : parseNumber(s.substr(colon + 1), 1, 65535);
  if (ec || !port) {
    err = "bad address " + s;
    return std::nullopt;
  }
  if (!addr.is_loopback()) {
    err = s + " is not a loopback address";
    return std::nullopt;
  }
  return wb::tcp::endpoint(addr, static_cast<unsigned short>(*port));
}

// Finds the row of a label or appends one, so the three options of one label may come in any
// order, and the row stands where its label was first named. The reference points into o.rows and
// is invalid once another row is added.
RowOption& rowNamed(Options& o, const std::string& label) {
  for (auto& r : o.rows) {
    if (r.label == label) return r;
  }
  RowOption& r = o.rows.emplace_back();
  r.label = label;
  return r;
}

// Fills o and returns an empty string, or else the message to print; "help" is a special value
// that runMeasure turns into the usage text and exit code 0. Checks that involve several options
// wait until the loop is over, so that the options may come in any order.
std::string parseMeasureOptions(const std::vector<std::string>& args, Options& o) {
  bool direct = false;
  bool havePorts = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Moves i onto the value it takes, so that the loop does not read it as an option next. name
    // keeps referring to the option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // LABEL=VALUE of the per-row options.
    auto labelled = [&](std::string& label, std::string& rest) -> std::string {
      const auto v = value();
      const auto eq = v ? v->find('=') : std::string::npos;
      // The first equals sign splits, so a label cannot contain one. An empty label is refused
      // here; an empty value is refused later, as a bad address or pid.
      if (!v || eq == 0 || eq == std::string::npos) return name + " wants LABEL=VALUE";
      label = v->substr(0, eq);
      rest = v->substr(eq + 1);
      return {};
    };
    if (name == "--help" || name == "-h") return "help";
    if (name == "--quick") {
      o.quick = true;
    } else if (name == "--direct") {
      direct = true;
    } else if (name == "--proxy" || name == "--client-pid" || name == "--server-pid") {
      std::string label, rest, err;
      if (auto e = labelled(label, rest); !e.empty()) return e;
      // measureRow knows the direct row by this label and takes the path's round trip from it, so
      // a proxy must not carry it.
      if (label == "direct") return "the label direct is taken by the direct row";
      RowOption& row = rowNamed(o, label);
      if (name == "--proxy") {
        row.socks = parseLoopback(rest, err);
        if (!row.socks) return err;
      } else {
        const auto pid = parseNumber(rest, 1, 1 << 30);
        if (!pid) return "bad pid " + rest;
        (name == "--client-pid" ? row.clientPid : row.serverPid) = static_cast<pid_t>(*pid);
      }
    } else {
      const auto v = value();
      if (!v) return name + " wants a value";
      if (name == "--targets") {
        const auto ports = splitList(*v, ',');
        std::vector<std::uint16_t> p;
        for (const auto& s : ports) {
          if (const auto n = parseNumber(s, 1, 65535)) p.push_back(static_cast<std::uint16_t>(*n));
        }
        // Bad ports are left out of p, so both lists are counted: "80,x,90,91" has three good
        // ports but four items and is refused.
        if (ports.size() != 3 || p.size() != 3) return "--targets wants SOURCE,SINK,ECHO";
        o.targets = {p[0], p[1], p[2]};
        havePorts = true;
      } else if (name == "--server-host") {
        boost::system::error_code ec;
        const auto a = boost::asio::ip::make_address(*v, ec);
        // Only the private range of the namespaces' own link.
        if (ec || !a.is_v4() || (a.to_v4().to_uint() >> 24) != 10) {
          return "--server-host wants a 10.x address";
        }
        o.serverHost = a;
      } else if (name == "--figures") {
        // The default list is dropped first; the figures are then measured in the order given
        // here.
        o.figures.clear();
        for (const auto& f : splitList(*v, ',')) {
          bool known = false;
          for (wb::Figure g : wb::AllFigures()) {
            if (f == wb::FigureName(g)) {
              o.figures.push_back(g);
              known = true;
            }
          }
          if (!known) return "unknown figure " + f;
        }
      } else if (name == "--path-rtt") {
        // Whole milliseconds. 0 is accepted and has the same effect as leaving the option out.
        const auto n = parseNumber(*v, 0, 10000);
        if (!n) return "bad --path-rtt";
        o.pathRttMs = static_cast<double>(*n);
      } else if (name == "--time-limit" || name == "--figure-time") {
        const auto n = parseNumber(*v, 1, 24 * 3600);
        if (!n) return "bad " + name;
        (name == "--time-limit" ? o.timeLimit : o.figureTime) = std::chrono::seconds(*n);
      } else {
        return "unknown option " + name;
      }
    }
  }
  if (!havePorts) return "--targets is missing";
  // A label that was named in a pid option alone has no address to measure.
  for (const auto& r : o.rows) {
    if (!r.socks) return "no --proxy address for " + r.label;
  }
  // Goes in front wherever --direct stood, because the round trip measured in this row is the unit
  // for the rows after it.
  if (direct) {
    if (!o.serverHost) return "--direct wants --server-host";
    RowOption d;
    d.label = "direct";
    o.rows.insert(o.rows.begin(), d);
  }
  if (o.rows.empty()) return "nothing to measure";
  return {};
}

// The inode of the kernel's first network namespace (PROC_NET_INIT_INO).
constexpr ino_t kInitialNetNamespace = 0xEFFFFFF9U;

// Whether this process runs in a network namespace of its own, not in the
// machine's: across the emulated link only the namespaces' hosts answer.
// PID 1's namespace is not always readable, even for root; the kernel's
// first one always has the same inode.
bool inOwnNetworkNamespace() {
  struct stat self{}, init{};
  // If its own namespace cannot be read the answer is no, so doubt leads to a refusal.
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  if (self.st_ino == kInitialNetNamespace) return false;
  // A failed stat of PID 1's entry leaves this comparison out instead of deciding against the
  // process.
  if (stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino) return false;
  return true;
}

// Local time in a strftime format. The text has to fit into the 64 bytes of buf; the heading's
// format gives 16 characters.
std::string now(const char* format) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// ---- targets ----

int runTargets(const std::vector<std::string>& args) {
  std::optional<boost::asio::ip::address> listen;
  auto limit = kTargetsTimeLimit;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    boost::system::error_code ec;
    if (args[i] == "--listen") {
      listen = boost::asio::ip::make_address(args[i + 1], ec);
      if (ec) listen.reset();
    } else if (args[i] == "--time-limit") {
      const auto n = parseNumber(args[i + 1], 1, kTargetsTimeLimit.count());
      if (!n) listen.reset();
      // A bad limit becomes 0, which the check after the loop refuses even if a later --listen
      // sets the address again.
      limit = std::chrono::seconds(n.value_or(0));
    }
  }
  if (!listen || limit.count() == 0) {
    std::fprintf(stderr, "wan_bench targets: wants --listen ADDR [--time-limit SECONDS]\n%s",
                 kUsage);
    return 2;
  }
  std::string err;
  const auto targets = wb::Targets::Start(*listen, err);
  if (!targets) {
    std::fprintf(stderr, "wan_bench targets: %s\n", err.c_str());
    return 1;
  }
  const auto& p = targets->Ports();
  std::printf("ports %u %u %u\n", p.source, p.sink, p.echo);
  // Standard output is fully buffered when it is a pipe or a file, and this function does not
  // return after this point, so without the flush a script waiting for the ports would not get
  // them.
  std::fflush(stdout);
  // Serves until SIGINT or SIGTERM, or the time limit: the watchdog then
  // ends the process.
  tb::Watchdog watchdog(Clock::now() + limit, [] {});
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- measure ----

struct Run {
  Options options;
  Mode mode;
  // A figure starts only with at least kMinFigureTime left before this point, and its own time is
  // shortened to what is left.
  Clock::time_point figureDeadline;
  double pathRttMs = 0;  // of the direct row when it was measured
  // Set while the rows are measured and read after the last one, so that the legend explains just
  // the marks that occurred.
  bool partial = false, failed = false, timedOut = false, skipped = false;
};

// The values that belong to a figure, so that a failed or skipped one can be marked in all of its
// cells. at() throws for a figure without an entry: a new figure needs one here, and each of its
// values one in columnOf.
const std::vector<wb::Value>& valuesOf(wb::Figure f) {
  using wb::Value;
  static const std::map<wb::Figure, std::vector<Value>> m = {
      {wb::Figure::Down, {Value::DownMiBs}},
      {wb::Figure::Up, {Value::UpMiBs}},
      {wb::Figure::Streams, {Value::StreamsMiBs}},
      {wb::Figure::Conns, {Value::ConnRate, Value::TtfbP50Ms, Value::TtfbP99Ms}},
      {wb::Figure::Rtt, {Value::RttP50Ms, Value::RttP99Ms}},
  };
  return m.at(f);
}

// The column of each measured value. Columns that are computed from others, such as TtfbRtts and
// CpuPerGiB, have no entry; measureRow writes them itself.
wb::Column columnOf(wb::Value v) {
  using wb::Column;
  using wb::Value;
  static const std::map<Value, Column> m = {
      {Value::DownMiBs, Column::Down},      {Value::UpMiBs, Column::Up},
      {Value::StreamsMiBs, Column::Streams}, {Value::ConnRate, Column::ConnRate},
      {Value::TtfbP50Ms, Column::TtfbP50},  {Value::TtfbP99Ms, Column::TtfbP99},
      {Value::RttP50Ms, Column::RttP50},    {Value::RttP99Ms, Column::RttP99},
  };
  return m.at(v);
}

// Creates the cells where needed. A mark that is not empty tells the later steps of measureRow
// that the cell holds no usable number.
void markFigure(wb::Row& row, wb::Figure f, const std::string& mark) {
  for (wb::Value v : valuesOf(f)) row.cells[columnOf(v)].mark = mark;
}

// Every figure along one row; with pids also the CPU of those process trees
// during the row, their CPU per GiB of the bulk figures, and their peak RSS
// during the concurrent streams (over the whole row when that figure is not
// measured).
wb::Row measureRow(Run& run, const RowOption& ro) {
  wb::Row row;
  // The last slash splits: "a/b/tcp" gives the proxy a/b and the transport tcp. Without a slash
  // rfind gives npos, so substr takes the whole label and the transport becomes a dash.
  const auto slash = ro.label.rfind('/');
  row.proxy = ro.label.substr(0, slash);
  row.transport = slash == std::string::npos ? "-" : ro.label.substr(slash + 1);
  std::fprintf(stderr, "== %s\n", ro.label.c_str());
  wb::Path path;
  path.socks = ro.socks;
  if (run.options.serverHost) path.serverHost = *run.options.serverHost;

  // The flag tells the client's tree from the server's when the cells are written at the end. Pids
  // of 0 stay in the list, so each loop over it has to pass over them.
  const std::vector<std::pair<pid_t, bool>> procs = {{ro.clientPid, true},
                                                     {ro.serverPid, false}};
  std::map<pid_t, tb::CpuSample> cpuBefore;
  for (const auto& [pid, client] : procs) {
    if (pid <= 0) continue;
    tb::ResetPeakRss(pid);
    cpuBefore[pid] = tb::SampleCpu(pid);
  }
  std::map<pid_t, double> streamsRss;
  double bulkCpu = 0;
  std::uint64_t bulkBytes = 0;
  for (wb::Figure f : run.options.figures) {
    std::this_thread::sleep_for(kSettleTime);
    const bool streams = f == wb::Figure::Streams;
    // The peak is reset just before the concurrent streams and read just after them, so that
    // memory used by earlier figures does not count.
    if (streams) {
      for (const auto& [pid, client] : procs)
        if (pid > 0) tb::ResetPeakRss(pid);
    }
    std::map<pid_t, tb::CpuSample> figureCpuBefore;
    // Sampled after the pause, so that work left over from the figure before is not charged to
    // this one.
    for (const auto& [pid, client] : procs)
      if (pid > 0) figureCpuBefore[pid] = tb::SampleCpu(pid);
    wb::Limits limits = run.mode.limits;
    // The cast drops fractions: 2.9 s left count as 2 and the figure still runs, 1.9 s count as 1
    // and it is skipped.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(run.figureDeadline -
                                                                        Clock::now());
    if (left < kMinFigureTime) {
      markFigure(row, f, "skip");
      run.skipped = true;
      continue;
    }
    limits.figureTime = std::min(limits.figureTime, left);
    const auto r = wb::Measure(f, path, run.options.targets, limits);
    std::string report;
    if (!r.error.empty()) {
      // kTimedOut means that Measure had to abandon the figure; other errors were reported by the
      // figure itself. The two get different marks and different legend lines.
      const bool timedOut = r.error == wb::kTimedOut;
      markFigure(row, f, timedOut ? "t/o" : "err");
      (timedOut ? run.timedOut : run.failed) = true;
      report = r.error;
    } else {
      for (const auto& [v, x] : r.values) {
        wb::Cell& cell = row.cells[columnOf(v)];
        cell.value = x;
        cell.partial = r.failures > 0;
        report += fmt::format("{}{} {:.2f}", report.empty() ? "" : ", ",
                              wb::FigureName(f), x);
      }
      if (r.bytes > 0) report += fmt::format(", {:.0f} MiB", static_cast<double>(r.bytes) / kMiB);
      if (r.cut) report += " (ended by time)";
      if (r.failures > 0) {
        run.partial = true;
        report += fmt::format(" ({} failed, first: {})", r.failures, r.firstFailure);
      }
    }
    std::fprintf(stderr, "   %-8s %s\n", wb::FigureName(f), report.c_str());
    if (streams) {
      for (const auto& [pid, client] : procs)
        if (pid > 0) streamsRss[pid] = tb::PeakRssMiB(pid);
    }
    // The three bulk figures alone report bytes, so the connection and round-trip figures add no
    // CPU here. A failed figure is left out of both sums, which keeps the quotient consistent.
    if (r.bytes > 0 && r.error.empty()) {
      for (const auto& [pid, before] : figureCpuBefore)
        bulkCpu += tb::CpuSecondsBetween(before, tb::SampleCpu(pid));
      bulkBytes += r.bytes;
    }
  }
  if (ro.label == "direct") {
    const auto rtt = row.cells.find(wb::Column::RttP50);
    // find is used because operator[] would create the cell. A mark here would be err, t/o or
    // skip, and the nominal round trip then stays in use.
    if (rtt != row.cells.end() && rtt->second.mark.empty()) run.pathRttMs = rtt->second.value;
  }
  const double pathRtt = run.pathRttMs > 0 ? run.pathRttMs : run.options.pathRttMs;
  const auto ttfb = row.cells.find(wb::Column::TtfbP50);
  // A first byte after 60 ms on a path of 20 ms gives 3 round trips. When the path's round trip is
  // unknown the cell is not written.
  if (pathRtt > 0 && ttfb != row.cells.end() && ttfb->second.mark.empty()) {
    row.cells[wb::Column::TtfbRtts].value = ttfb->second.value / pathRtt;
  }
  // CPU seconds of both process trees together for each GiB moved: 12 s over 3 GiB give 4.
  if (bulkBytes > 0 && (ro.clientPid > 0 || ro.serverPid > 0)) {
    row.cells[wb::Column::CpuPerGiB].value =
        bulkCpu / (static_cast<double>(bulkBytes) / (1ull << 30));
  }
  for (const auto& [pid, client] : procs) {
    if (pid <= 0) continue;
    // Covers the whole row with the pauses between its figures, unlike bulkCpu.
    const double cpu = tb::CpuSecondsBetween(cpuBefore[pid], tb::SampleCpu(pid));
    const auto measured = streamsRss.find(pid);
    const double rss = measured != streamsRss.end() ? measured->second : tb::PeakRssMiB(pid);
    // A process that ended during the row has no memory left to report.
    if (rss == 0) continue;
    row.cells[client ? wb::Column::ClientRss : wb::Column::ServerRss].value = rss;
    row.cells[client ? wb::Column::ClientCpu : wb::Column::ServerCpu].value = cpu;
  }
  return row;
}

int runMeasure(const std::vector<std::string>& args) {
  Run run;
  if (const auto err = parseMeasureOptions(args, run.options); !err.empty()) {
    if (err == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "wan_bench: %s\n%s", err.c_str(), kUsage);
    return 2;
  }
  Options& o = run.options;
  if (o.serverHost && !inOwnNetworkNamespace()) {
    std::fprintf(stderr, "wan_bench: run measure inside the client's network namespace\n");
    return 2;
  }
  run.mode = o.quick ? kQuick : kFull;
  if (o.timeLimit) run.mode.timeLimit = *o.timeLimit;
  if (o.figureTime) run.mode.limits.figureTime = *o.figureTime;
  const auto start = Clock::now();
  // With the full preset figures are given time up to 1190 s after the start, and the watchdog
  // acts at 1200 s. A limit of 10 s or less puts this point at or before the start, and each
  // figure is then skipped.
  run.figureDeadline = start + run.mode.timeLimit - kReserve;
  tb::Watchdog watchdog(start + run.mode.timeLimit, [] {});

  std::vector<wb::Row> rows;
  // One row at a time: the rows share the link, the deadline and run.pathRttMs, which the direct
  // row sets for those after it.
  for (const auto& ro : o.rows) rows.push_back(measureRow(run, ro));

  // The limits as set for the run; a figure close to the deadline may have had less time than the
  // heading says.
  const auto& z = run.mode.limits;
  const double pathRtt = run.pathRttMs > 0 ? run.pathRttMs : o.pathRttMs;
  std::string rttText = "unknown";
  if (run.pathRttMs > 0) {
    rttText = fmt::format("{:.1f} ms (rtt p50 of the direct row)", pathRtt);
  } else if (pathRtt > 0) {
    rttText = fmt::format("{:.1f} ms (nominal)", pathRtt);
  }
  std::printf(
      "wan_bench %s, %d cores, %s run: each figure ends after %lld s or when done: %.0f MiB "
      "per direction on one stream, %d streams × %.0f MiB, %d connections (%d at a time), "
      "%d round trips of 64 B. Path round trip %s.\n\n",
      now("%Y-%m-%d %H:%M").c_str(), tb::CoreCount(), o.quick ? "quick" : "full",
      static_cast<long long>(z.figureTime.count()), static_cast<double>(z.bulkBytes) / kMiB,
      z.streams, static_cast<double>(z.streamBytes) / kMiB, z.conns, z.connParallel,
      z.rttRounds, rttText.c_str());
  // The heading, table and legend go to standard output and the progress lines to standard error,
  // so the result can be redirected by itself.
  std::fputs(wb::FormatTable(rows, z.streams).c_str(), stdout);
  if (run.partial || run.failed || run.timedOut || run.skipped) std::printf("\n");
  if (run.partial) std::printf("*: some connections failed; the figure covers the others\n");
  if (run.failed) std::printf("err: the figure failed (see the log on standard error)\n");
  if (run.timedOut) std::printf("t/o: the figure did not end within its time\n");
  if (run.skipped) std::printf("skip: no time left under the run's limit\n");
  std::printf("took %.0f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
  // Once the table is printed the exit code is 0, even with failed or skipped figures; the marks
  // are what tells of them.
  return 0;
}

}  // namespace

// Exit codes: 0 for help or a printed table, 1 when the targets cannot start, 2 for a refused
// command line or network namespace.
int main(int argc, char** argv) {
  // Before any thread, so that only the watchdog takes SIGINT and SIGTERM.
  tb::BlockStopSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  // Without arguments begin() equals end() and must not be advanced.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "targets") return runTargets(rest);
  if (command == "measure") return runMeasure(rest);
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}
