// Soak: one tunnel carries a long run of short proxied connections (SOCKS5
// connect through the client, a 64-byte echo, close; a fixed number at a
// time) to a loopback echo target. Every so many connections it samples both
// processes' descriptors, resident memory and CPU, and prints a table. At
// the end every connection must have echoed exactly, both processes must be
// back at the descriptor counts they started with, and their memory must
// not have grown after the first sample (the warm-up). Exits 1 when a check
// fails; the whole run ends by itself within its time limit.
//
// Usage: burrow_soak [--connections N] [--parallel N] [--sample N]
//                    [--time-limit SECONDS] [--rss-slack MIB] [--burrow PATH]
//                    [--logs DIR]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "proc_stats.hpp"
#include "tunnel/local_host.hpp"
#include "tunnel/processes.hpp"
#include "tunnel/socks5_dial.hpp"
#include "tunnel/targets.hpp"

namespace tb = tunnel_bench;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kEchoBytes = 64;
// One connection on a loaded machine: connect, SOCKS5, the target's dial
// through the tunnel, one echo.
constexpr auto kConnectionTimeout = std::chrono::seconds(30);
// Closing a connection goes on in both processes after the local close; the
// descriptors may lag the last connection by this much.
constexpr auto kSettle = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::milliseconds(3000);
constexpr auto kReadyTimeout = std::chrono::seconds(15);

struct Options {
  long connections = 1000000;
  int parallel = 50;
  long sampleEvery = 100000;
  std::chrono::seconds timeLimit{1800};
  // Growth of resident memory from the first sample to any later one that
  // still counts as flat: allocator noise, not a per-connection cost.
  double rssSlackMiB = 4;
  std::string bin;
  std::string logDir;  // empty: the processes' logs are dropped
};

struct Sample {
  long done = 0;
  double elapsed = 0;
  double rate = 0;  // connections per second since the previous sample
  soak::ProcStats client;
  soak::ProcStats server;
};

struct Run {
  explicit Run(const Options& o) : opts(o) {}
  const Options& opts;
  tb::Route route;
  std::uint16_t echoPort = 0;
  pid_t clientPid = -1;
  pid_t serverPid = -1;
  Clock::time_point start;
  long next = 0;
  long done = 0;
  long failures = 0;
  std::string firstFailure;
  std::vector<Sample> samples;
};

void printHeader() {
  fmt::print("| connections | elapsed s | conn/s | client fds | server fds | client RSS MiB | "
             "server RSS MiB | client CPU s | server CPU s | failures |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|\n");
}

void printSample(const Sample& s, long failures) {
  fmt::print("| {} | {:.1f} | {:.0f} | {} | {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} | {} |\n", s.done,
             s.elapsed, s.rate, s.client.fds, s.server.fds, s.client.rssMiB, s.server.rssMiB,
             s.client.cpuSeconds, s.server.cpuSeconds, failures);
  std::fflush(stdout);
}

void takeSample(Run& run) {
  Sample s;
  s.done = run.done;
  s.elapsed = std::chrono::duration<double>(Clock::now() - run.start).count();
  const Sample* prev = run.samples.empty() ? nullptr : &run.samples.back();
  const double span = s.elapsed - (prev ? prev->elapsed : 0);
  s.rate = span > 0 ? static_cast<double>(s.done - (prev ? prev->done : 0)) / span : 0;
  s.client = soak::ReadProcStats(run.clientPid);
  s.server = soak::ReadProcStats(run.serverPid);
  run.samples.push_back(s);
  printSample(s, run.failures);
}

// 64 bytes that differ per connection, so that a reply meant for another
// connection shows.
std::array<std::uint8_t, kEchoBytes> echoPayload(long seq) {
  std::array<std::uint8_t, kEchoBytes> p;
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(seq) * 131 + i * 7) & 0xff);
  return p;
}

asio::awaitable<std::string> echoOnce(tcp::socket& s, long seq) {
  const auto payload = echoPayload(seq);
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(payload), kUse); ec)
    co_return "echo write: " + ec.message();
  std::array<std::uint8_t, kEchoBytes> back;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), kUse); ec)
    co_return "echo read: " + ec.message();
  if (back != payload) co_return std::string("echo came back altered");
  co_return std::string();
}

asio::awaitable<void> worker(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  while (run.next < run.opts.connections) {
    const long seq = run.next++;
    std::string err;
    bool timedOut = false;
    {
      tcp::socket s(ex);
      tb::SocketDeadline deadline(s, kConnectionTimeout);
      err = co_await tb::OpenStream(s, run.route, run.echoPort);
      if (err.empty()) err = co_await echoOnce(s, seq);
      boost::system::error_code ignored;
      s.close(ignored);
      timedOut = deadline.Fired();
    }
    if (!err.empty() && run.failures++ == 0)
      run.firstFailure = fmt::format("connection {}: {}{}", seq, err, timedOut ? " (timed out)" : "");
    if (++run.done % run.opts.sampleEvery == 0) takeSample(run);
  }
}

std::string waitUntilAccepts(tb::ChildProcess& p, std::uint16_t port, const char* name) {
  const auto until = Clock::now() + kReadyTimeout;
  while (!tb::LoopbackAccepts(port)) {
    if (!p.Running()) return fmt::format("{} exited with status {}", name, p.Status());
    if (Clock::now() >= until) return fmt::format("{} did not accept on port {}", name, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// Descriptor counts once they hold still: the readiness probes' connections
// are still being closed just after start.
std::pair<int, int> settledFds(pid_t client, pid_t server, int wantClient, int wantServer) {
  const auto until = Clock::now() + kSettle;
  int c = -1, s = -1;
  for (;;) {
    const int c2 = soak::ReadProcStats(client).fds, s2 = soak::ReadProcStats(server).fds;
    const bool reached = wantClient >= 0 ? c2 <= wantClient && s2 <= wantServer : c2 == c && s2 == s;
    c = c2;
    s = s2;
    if (reached || Clock::now() >= until) return {c, s};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    auto value = [&] { return std::string(argv[++i]); };
    if (a == "--connections" && hasValue) o.connections = std::stol(value());
    else if (a == "--parallel" && hasValue) o.parallel = std::stoi(value());
    else if (a == "--sample" && hasValue) o.sampleEvery = std::stol(value());
    else if (a == "--time-limit" && hasValue) o.timeLimit = std::chrono::seconds(std::stol(value()));
    else if (a == "--rss-slack" && hasValue) o.rssSlackMiB = std::stod(value());
    else if (a == "--burrow" && hasValue) o.bin = value();
    else if (a == "--logs" && hasValue) o.logDir = value();
    else return false;
  }
  return o.connections > 0 && o.parallel > 0 && o.sampleEvery > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.bin = tb::DefaultBurrowBin();
  if (!parse(argc, argv, opts)) {
    std::fprintf(stderr,
                 "usage: burrow_soak [--connections N] [--parallel N] [--sample N] "
                 "[--time-limit SECONDS] [--rss-slack MIB] [--burrow PATH] [--logs DIR]\n");
    return 2;
  }
  tb::BlockStopSignals();
  tb::Watchdog watchdog(Clock::now() + opts.timeLimit, [] {});

  std::string err;
  auto targets = tb::Targets::Start(err);
  if (!targets) {
    std::fprintf(stderr, "soak: %s\n", err.c_str());
    return 1;
  }
  const std::uint16_t serverPort = tb::FreeLoopbackPort();
  const std::uint16_t socksPort = tb::FreeLoopbackPort();
  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  auto log = [&](const char* name) {
    return opts.logDir.empty() ? std::string("/dev/null") : opts.logDir + "/" + name + ".log";
  };
  tb::ChildProcess server, client;
  if (err = server.Start({opts.bin, "server", "--addr", addr(serverPort)}, log("server"));
      err.empty())
    err = waitUntilAccepts(server, serverPort, "burrow server");
  if (err.empty())
    err = client.Start({opts.bin, "client", "--remote", "ws://" + addr(serverPort) + "/", "--addr",
                        addr(socksPort)},
                       log("client"));
  if (err.empty()) err = waitUntilAccepts(client, socksPort, "burrow client");
  if (!err.empty()) {
    std::fprintf(stderr, "soak: %s\n", err.c_str());
    return 1;
  }

  Run run(opts);
  run.echoPort = targets->Ports().echo;
  run.clientPid = client.Pid();
  run.serverPid = server.Pid();
  run.route.socks = tcp::endpoint(asio::ip::address_v4::loopback(), socksPort);
  const auto [clientFds0, serverFds0] = settledFds(client.Pid(), server.Pid(), -1, -1);
  fmt::print("soak: {} connections, {} at a time, 64-byte echo each; descriptors at start: "
             "client {}, server {}\n\n",
             opts.connections, opts.parallel, clientFds0, serverFds0);
  printHeader();

  asio::io_context io(1);
  run.start = Clock::now();
  for (int i = 0; i < opts.parallel; ++i) asio::co_spawn(io, worker(run), asio::detached);
  io.run();
  const double elapsed = std::chrono::duration<double>(Clock::now() - run.start).count();
  const auto [clientFds1, serverFds1] =
      settledFds(client.Pid(), server.Pid(), clientFds0, serverFds0);

  std::vector<std::string> faults;
  if (run.failures > 0)
    faults.push_back(fmt::format("{} connections failed, first: {}", run.failures, run.firstFailure));
  if (!client.Running() || !server.Running()) faults.push_back("a burrow process ended during the soak");
  if (clientFds1 != clientFds0 || serverFds1 != serverFds0)
    faults.push_back(fmt::format("descriptors not back: client {} -> {}, server {} -> {}", clientFds0,
                                 clientFds1, serverFds0, serverFds1));
  double clientGrowth = 0, serverGrowth = 0;
  for (const Sample& s : run.samples) {
    clientGrowth = std::max(clientGrowth, s.client.rssMiB - run.samples.front().client.rssMiB);
    serverGrowth = std::max(serverGrowth, s.server.rssMiB - run.samples.front().server.rssMiB);
  }
  if (clientGrowth > opts.rssSlackMiB || serverGrowth > opts.rssSlackMiB)
    faults.push_back(fmt::format("resident memory grew after warm-up: client {:.1f} MiB, server "
                                 "{:.1f} MiB (slack {:.1f})",
                                 clientGrowth, serverGrowth, opts.rssSlackMiB));

  fmt::print("\nsoak: {} connections in {:.1f} s ({:.0f}/s), {} failed; descriptors client {} -> {}, "
             "server {} -> {}; RSS growth after the first sample: client {:.1f} MiB, server {:.1f} MiB\n",
             run.done, elapsed, static_cast<double>(run.done) / elapsed, run.failures, clientFds0,
             clientFds1, serverFds0, serverFds1, clientGrowth, serverGrowth);
  client.Stop(kStopGrace);
  server.Stop(kStopGrace);
  for (const auto& f : faults) fmt::print("soak: FAILED: {}\n", f);
  if (faults.empty()) fmt::print("soak: ok\n");
  return faults.empty() ? 0 : 1;
}
