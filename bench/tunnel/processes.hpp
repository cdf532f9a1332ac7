#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tunnel_bench {

// A process the benchmark started. It dies with the benchmark (parent-death
// signal) and is otherwise ended only through Stop, by its pid.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] looked up in PATH) with standard input from
  // /dev/null and standard output and error appended to `logPath`. The
  // proxy environment variables are left out, so a tunnel under test never
  // sends its traffic anywhere but the loopback targets. Returns an error text.
  std::string Start(const std::vector<std::string>& argv, const std::string& logPath);

  pid_t Pid() const { return pid_; }

  // Whether the process has not ended yet; reaps it when it has.
  bool Running();

  // Exit status once ended: the exit code, or 128 + the signal.
  int Status() const { return status_; }

  // SIGINT without waiting, so that many processes stop side by side; Stop
  // then reaps them.
  void Interrupt();

  // SIGINT, then SIGKILL when it has not ended within `grace`. Safe to call
  // twice.
  void Stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a command to its end; killed when it takes longer than `timeout`.
// Returns an error text, empty when it exited with status 0.
std::string RunToEnd(const std::vector<std::string>& argv, const std::string& logPath,
                     std::chrono::seconds timeout);

// Blocks SIGINT and SIGTERM in the calling thread; call it before any thread
// starts, so that only the watchdog receives them. Children get them back.
void BlockStopSignals();

// Ends the whole run at the deadline, or at SIGINT/SIGTERM: kills every child
// still running, calls `cleanup` and exits with status 124 (deadline) or 130.
class Watchdog {
 public:
  Watchdog(std::chrono::steady_clock::time_point deadline, std::function<void()> cleanup);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// CPU seconds (user + system) of a process and all its descendants, per pid.
using CpuSample = std::map<pid_t, double>;
CpuSample SampleCpu(pid_t root);

// CPU used between two samples of the same tree; processes born in between
// count from zero.
double CpuSecondsBetween(const CpuSample& before, const CpuSample& after);

// Sets the peak resident set size of the tree back to its current size, so a
// process measured for several rows reports each row's own peak.
void ResetPeakRss(pid_t root);

// Sum of the peak resident set sizes (VmHWM) of the tree, in MiB.
double PeakRssMiB(pid_t root);

// Sum of the current resident set sizes (VmRSS) of the tree, in MiB.
double CurrentRssMiB(pid_t root);

// The same over several trees, reading the process table once; a process in
// two of them counts once.
double CurrentRssMiB(const std::vector<pid_t>& roots);

// The last `lines` lines of a file, for error reports.
std::string TailOfFile(const std::string& path, int lines);

}  // namespace tunnel_bench
