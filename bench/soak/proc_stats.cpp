/*
 * Samples a process's descriptors, resident memory and CPU time from Linux's /proc. Each helper
 * opens its own entry afresh, so the three values are read one after another, not as a single
 * snapshot.
 */
#include "proc_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace soak {

namespace {

int countFds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (const auto& e : it) {
    (void)e;
    ++n;
  }
  return n;
}

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; stod then passes over blanks and stops before the
    // unit, so 20480 kB gives 20 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return -1;
}

// Fields 14 and 15 of /proc/PID/stat, after the command name in parentheses
// (which may hold spaces).
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The fields after ")" start at 3 (state).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Both times are in clock ticks: at 100 per second, 250 + 50 ticks give 3 seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

ProcStats ReadProcStats(pid_t pid) {
  return {countFds(pid), rssMiB(pid), cpuSeconds(pid)};
}

}  // namespace soak
