/*
 * Starts child processes, stops them and measures the CPU time and memory of their process trees
 * through /proc. Start records each child in a global table of atomics, and the child leaves it
 * once Running or Stop has reaped it; the watchdog thread reads that table to kill what is left
 * when a stop signal or the deadline ends the program. BlockStopSignals has to run before other
 * threads start, because they inherit the mask and the watchdog can only wait for signals that are
 * blocked everywhere.
 */
#include "processes.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tunnel_bench {

namespace {

// Pids of running children, for the watchdog's kill. Slots are claimed and
// freed by the main thread and only read by the watchdog. The scale benchmark
// runs a thousand clients; a child beyond the last slot still dies with the
// benchmark through its parent-death signal.
constexpr std::size_t kMaxChildren = 4096;
std::array<std::atomic<pid_t>, kMaxChildren> gChildren{};

void registerChild(pid_t pid) {
  for (auto& slot : gChildren) {
    // Set anew for each slot, because a failed exchange overwrites it with the slot's current pid.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void unregisterChild(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void killAllChildren() {
  for (auto& slot : gChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
}

bool isProxyVariable(const char* entry) {
  static const char* const names[] = {"http_proxy=", "https_proxy=", "all_proxy=",
                                      "no_proxy=",   "ftp_proxy="};
  for (const char* name : names) {
    // The names include the equals sign, so only whole names match, and ignoring case covers
    // HTTP_PROXY as well.
    if (strncasecmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL gives 128 + 9 = 137.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct StatFields {
  pid_t ppid = 0;
  double cpuSeconds = 0;
};

// /proc/PID/stat: "pid (comm) state ppid ... utime stime ...", where comm may
// hold blanks and parentheses, so the fields are counted from the last ')'.
bool readStat(pid_t pid, StatFields& out) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // Field 3 (state) is f[0]; ppid is field 4, utime 14, stime 15.
  if (f.size() < 13) return false;
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  out.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
  // User and system time together: 150 and 50 ticks at 100 ticks per second make 2.0 seconds.
  out.cpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;
  return true;
}

using ProcessTable = std::map<pid_t, StatFields>;

// Every process alive now, with its stat fields.
ProcessTable allProcesses() {
  ProcessTable all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Entries such as "self" are not processes; the whole name has to be a number.
      if (pid <= 0 || *end != '\0') continue;
      StatFields s;
      // A process that ended since readdir has no readable stat and is left out.
      if (readStat(static_cast<pid_t>(pid), s)) all[static_cast<pid_t>(pid)] = s;
    }
    closedir(dir);
  }
  return all;
}

// The roots and every descendant of them in `all`; a process under two roots
// is taken once.
ProcessTable treesOf(const ProcessTable& all, const std::vector<pid_t>& roots) {
  std::multimap<pid_t, pid_t> children;
  // A process whose parent has ended gets a new ppid, so it no longer counts under its former
  // ancestors.
  for (const auto& [pid, s] : all) children.emplace(s.ppid, pid);
  ProcessTable tree;
  std::deque<pid_t> todo;
  for (pid_t root : roots) {
    if (all.count(root)) todo.push_back(root);
  }
  while (!todo.empty()) {
    const pid_t p = todo.front();
    todo.pop_front();
    // An insert that fails means the process was already reached from another root, and its
    // children are queued already.
    if (!tree.emplace(p, all.at(p)).second) continue;
    const auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) todo.push_back(it->second);
  }
  return tree;
}

// The root and every descendant alive now, with their stat fields.
ProcessTable processTree(pid_t root) { return treesOf(allProcesses(), {root}); }

// A "Name:   N kB" line of /proc/PID/status, in KiB; 0 when it is missing.
double statusKiB(pid_t pid, const std::string& name) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The name carries its colon; atof skips the blanks after it and stops before "kB".
    if (line.rfind(name, 0) == 0) return std::atof(line.c_str() + name.size());
  }
  return 0;
}

double sumStatusMiB(const ProcessTable& tree, const std::string& name) {
  double kib = 0;
  for (const auto& entry : tree) kib += statusKiB(entry.first, name);
  return kib / 1024.0;
}

}  // namespace

ChildProcess::~ChildProcess() { Stop(std::chrono::milliseconds(2000)); }

std::string ChildProcess::Start(const std::vector<std::string>& argv,
                                const std::string& logPath) {
  if (argv.empty()) return "empty command";
  // Both pointer arrays are built before the fork, since the child must not allocate memory. They
  // point into argv and environ, which stay untouched until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isProxyVariable(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);

  // Appending keeps the output of earlier runs that used the same log.
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return "open " + logPath + ": " + std::strerror(errno);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  // The parent-death signal set below is tied to the thread that forks, so that thread has to
  // outlive the child.
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed ppid reveals
    // it.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The blocked mask would survive exec, and the child would then not react to the SIGINT that
    // Stop sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(nullFd, STDIN_FILENO);
    // The copies made by dup2 lack the close-on-exec flag, so they stay open while the original
    // descriptors close.
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execvpe(args[0], args.data(), env.data());
    // Start has already succeeded for the caller, so a failed exec shows only later, as status
    // 127.
    _exit(127);
  }
  // Saved first, because the close calls may change errno.
  const int forkErrno = errno;
  close(logFd);
  if (nullFd >= 0) close(nullFd);
  if (pid < 0) return std::string("fork: ") + std::strerror(forkErrno);
  pid_ = pid;
  status_ = -1;
  registerChild(pid);
  return {};
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == 0) return true;
  // If waitpid fails instead, the status stays at the -1 set by Start, and the child is still
  // forgotten.
  if (r == pid_) status_ = decodeStatus(raw);
  unregisterChild(pid_);
  pid_ = -1;
  return false;
}

void ChildProcess::Interrupt() {
  if (Running()) kill(pid_, SIGINT);
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  // This check also reaps a child that has already ended, so no signal goes to a pid that may be
  // reused.
  if (!Running()) return;
  kill(pid_, SIGINT);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (!Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  int raw = 0;
  // SIGKILL cannot be caught, so a blocking wait is acceptable here; it also prevents a zombie.
  if (waitpid(pid_, &raw, 0) == pid_) status_ = decodeStatus(raw);
  unregisterChild(pid_);
  pid_ = -1;
}

std::string RunToEnd(const std::vector<std::string>& argv, const std::string& logPath,
                     std::chrono::seconds timeout) {
  ChildProcess p;
  if (auto err = p.Start(argv, logPath); !err.empty()) return err;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (p.Running()) {
    if (std::chrono::steady_clock::now() >= until) {
      // With no grace, SIGKILL follows SIGINT almost at once.
      p.Stop(std::chrono::milliseconds(0));
      return argv[0] + " took longer than " + std::to_string(timeout.count()) + " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (p.Status() != 0) {
    return argv[0] + " failed with status " + std::to_string(p.Status()) + ": " +
           TailOfFile(logPath, 5);
  }
  return {};
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watchdog::Watchdog(std::chrono::steady_clock::time_point deadline,
                   std::function<void()> cleanup)
    : thread_([this, deadline, cleanup = std::move(cleanup)] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // Short waits, so that the destructor's flag is seen soon.
        const timespec tick = {0, 200 * 1000 * 1000};
        int code = 0;
        while (!done_.load()) {
          // A timeout returns -1 and falls through to the deadline check, which therefore runs
          // about every 200 ms.
          const int sig = sigtimedwait(&set, nullptr, &tick);
          if (sig > 0) {
            std::fprintf(stderr, "%s: interrupted, stopping\n", program_invocation_short_name);
            code = 130;
            break;
          }
          if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "%s: time limit reached, stopping\n",
                         program_invocation_short_name);
            code = 124;
            break;
          }
        }
        // The destructor ended the loop, so the children and the process are left alone.
        if (code == 0) return;
        killAllChildren();
        cleanup();
        std::fflush(stdout);
        // The main thread may still be running, so the process ends without destructors or exit
        // handlers; that is why stdout is flushed by hand.
        _exit(code);
      }) {}

Watchdog::~Watchdog() {
  done_.store(true);
  thread_.join();
}

CpuSample SampleCpu(pid_t root) {
  CpuSample out;
  for (const auto& [pid, s] : processTree(root)) out[pid] = s.cpuSeconds;
  return out;
}

double CpuSecondsBetween(const CpuSample& before, const CpuSample& after) {
  double sum = 0;
  for (const auto& [pid, secs] : after) {
    // A process that started in between counts in full, and one that ended drops out: {10: 1.5}
    // then {10: 2.0, 11: 0.3} gives 0.8.
    const auto it = before.find(pid);
    sum += secs - (it == before.end() ? 0.0 : it->second);
  }
  return sum;
}

void ResetPeakRss(pid_t root) {
  for (const auto& entry : processTree(root)) {
    // Writing 5 makes the kernel lower VmHWM to the present resident size, so a later PeakRssMiB
    // covers only the time since.
    std::ofstream("/proc/" + std::to_string(entry.first) + "/clear_refs") << "5";
  }
}

// Adds up each process's own peak. These may fall at different moments, so the sum can exceed what
// the tree ever held at once.
double PeakRssMiB(pid_t root) { return sumStatusMiB(processTree(root), "VmHWM:"); }

double CurrentRssMiB(pid_t root) { return CurrentRssMiB(std::vector<pid_t>{root}); }

double CurrentRssMiB(const std::vector<pid_t>& roots) {
  // One scan of /proc serves all roots, which keeps the cost down when there are many.
  return sumStatusMiB(treesOf(allProcesses(), roots), "VmRSS:");
}

std::string TailOfFile(const std::string& path, int lines) {
  std::ifstream in(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    last.push_back(line);
    if (static_cast<int>(last.size()) > lines) last.pop_front();
  }
  std::string out;
  for (const auto& l : last) out += l + "\n";
  return out;
}

}  // namespace tunnel_bench
