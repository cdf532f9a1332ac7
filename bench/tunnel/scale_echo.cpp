/*
 * Serves the echo target from a second copy of the running executable, so that its sockets count
 * against a descriptor limit of their own. The log file is the only channel back: the child prints
 * its ports to standard output, and the parent polls the log until enough of them appear. The
 * child then sleeps until a signal ends it.
 */
#include "scale_echo.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "targets.hpp"

namespace tunnel_bench {

namespace {

// The line the child prints once its targets listen, followed by the port.
constexpr const char* kPortLine = "echo port ";
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
constexpr long kMaxPort = 65535;

// The ports printed into the child's log so far.
std::vector<std::uint16_t> portsInLog(const std::string& logPath) {
  std::vector<std::uint16_t> out;
  std::ifstream in(logPath);
  const std::string prefix = kPortLine;
  for (std::string line; std::getline(in, line);) {
    // The child's error messages land in the same log, so lines without the prefix are skipped.
    if (line.rfind(prefix, 0) != 0) continue;
    const long port = std::atol(line.c_str() + prefix.size());
    if (port > 0 && port <= kMaxPort) out.push_back(static_cast<std::uint16_t>(port));
  }
  return out;
}

}  // namespace

std::string EchoProcess::Start(const std::string& logPath, int ports) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "find this program: " + ec.message();
  if (auto err = child_.Start({self.string(), kServeEchoOption, std::to_string(ports)}, logPath);
      !err.empty()) {
    return err;
  }
  const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
  // Each round rereads the log from its start and replaces the list, so no port is counted twice.
  while (static_cast<int>((ports_ = portsInLog(logPath)).size()) < ports) {
    // Checked before the timeout, so a child that could not start its targets is reported at once
    // with its status.
    if (!child_.Running()) {
      return "echo target exited with status " + std::to_string(child_.Status()) + ":\n" +
             TailOfFile(logPath, 5);
    }
    if (std::chrono::steady_clock::now() >= until) return "echo target did not print its ports";
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

void EchoProcess::Stop() { child_.Stop(kStopGrace); }

int ServeEcho(int ports) {
  std::vector<std::unique_ptr<Targets>> all;
  for (int i = 0; i < ports; ++i) {
    std::string err;
    auto targets = Targets::Start(err);
    if (!targets) {
      std::fprintf(stderr, "echo target: %s\n", err.c_str());
      return 1;
    }
    std::printf("%s%u\n", kPortLine, static_cast<unsigned>(targets->Ports().echo));
    all.push_back(std::move(targets));
  }
  // Standard output is a file here and thus fully buffered; without the flush the ports could stay
  // in memory while the process sleeps, and the parent would time out.
  std::fflush(stdout);
  // The targets serve on their own thread; SIGINT from the benchmark, or its
  // death, ends this process.
  for (;;) pause();
}

}  // namespace tunnel_bench
