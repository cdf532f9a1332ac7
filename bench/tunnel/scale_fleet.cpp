/*
 * Starts one burrow server and many clients on loopback, waits until each listens, and ends them
 * again. The server has to be up first, because the clients get its port in their remote URL.
 * Readiness is read from the table of listening sockets, matched by pid and port, and not from the
 * logs. Clients start in waves, and one that exits early is started again on another port.
 * Failures come back as text with the last log lines, and an empty string means success.
 */
#include "scale_fleet.hpp"

#include "listeners.hpp"
#include "local_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace tunnel_bench {

namespace {

// How long one process may take until it listens on its port; a wave of clients
// starting side by side on a busy machine needs more than one alone.
constexpr auto kReadyTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kStopGrace = std::chrono::milliseconds(3000);
// Starts of one client before its failure counts.
constexpr int kStartAttempts = 3;
// Draws from the kernel before giving up on finding a port not handed out yet.
constexpr int kPortDraws = 100;
constexpr int kTailLines = 10;

constexpr const char* kNoTimeLeft = "no time left under the run's time limit";

std::string addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Call it once Running() has returned false, since the exit status is known only from then on.
std::string endedText(ChildProcess& p, const std::string& name, const std::string& log) {
  return name + " exited with status " + std::to_string(p.Status()) + ":\n" +
         TailOfFile(log, kTailLines);
}

}  // namespace

Fleet::Fleet(std::string bin, std::string dir, std::vector<std::string> serverArgs,
             std::vector<std::string> clientArgs)
    : bin_(std::move(bin)),
      dir_(std::move(dir)),
      serverArgs_(std::move(serverArgs)),
      clientArgs_(std::move(clientArgs)) {
  server_.name = "burrow server";
  server_.log = dir_ + "/burrow-server.log";
}

Fleet::~Fleet() { Stop(); }

// The kernel may offer a port again while the process meant to use it has not bound it yet, so
// ports handed out before are remembered and drawn again. Returns 0 when no draw gives a new one.
std::uint16_t Fleet::freshPort() {
  for (int i = 0; i < kPortDraws; ++i) {
    const std::uint16_t p = FreeLoopbackPort();
    if (p != 0 && taken_.insert(p).second) return p;
  }
  return 0;
}

std::string Fleet::StartServer(Clock::time_point until) {
  if (Clock::now() >= until) return kNoTimeLeft;
  server_.port = freshPort();
  if (server_.port == 0) return "no free loopback port";
  std::vector<std::string> argv = {bin_, "server", "--addr", addr(server_.port)};
  argv.insert(argv.end(), serverArgs_.begin(), serverArgs_.end());
  if (auto err = server_.process->Start(argv, server_.log); !err.empty()) return err;
  // The run's limit wins when it comes first: with 12 s left the server gets 12 s, not 30.
  const auto ready = std::min(until, Clock::now() + kReadyTimeout);
  for (;;) {
    LoopbackListeners listeners;
    if (auto err = listeners.Read(); !err.empty()) return err;
    // Matching the pid as well keeps another program's listener on the same port from passing for
    // the server.
    if (listeners.HeldBy(server_.process->Pid(), server_.port)) break;
    if (!server_.process->Running()) return endedText(*server_.process, server_.name, server_.log);
    if (Clock::now() >= ready) {
      return server_.name + " did not listen on port " + std::to_string(server_.port) + ":\n" +
             TailOfFile(server_.log, kTailLines);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

// Used for the first start and for restarts. Each attempt draws a new port, so a client that lost
// its port to another process does not run into the same conflict again.
std::string Fleet::startClient(Member& m) {
  m.port = freshPort();
  if (m.port == 0) return "no free loopback port";
  ++m.attempts;
  std::vector<std::string> argv = {bin_,   "client",     "--remote", "ws://" + addr(server_.port) + "/",
                                   "--addr", addr(m.port), "--http=false"};
  argv.insert(argv.end(), clientArgs_.begin(), clientArgs_.end());
  return m.process->Start(argv, m.log);
}

std::string Fleet::StartClients(int count, int wave, Clock::time_point until) {
  // With 120 clients and a wave of 50 the ranges are 0 to 49, 50 to 99 and 100 to 119; the next
  // begins only when the one before listens. The wave must be above zero, or the loop would not
  // advance.
  for (int first = 0; first < count; first += wave) {
    if (Clock::now() >= until) return kNoTimeLeft;
    const int last = std::min(count, first + wave);
    for (int i = first; i < last; ++i) {
      Member& m = clients_.emplace_back();
      m.name = "burrow client " + std::to_string(i);
      m.log = dir_ + "/burrow-client-" + std::to_string(i) + ".log";
      if (auto err = startClient(m); !err.empty()) return m.name + ": " + err;
    }
    if (auto err = awaitWave(first, last, until); !err.empty()) return err;
  }
  return {};
}

// Waits for the clients in [first, last), which are positions in clients_. The whole wave shares
// one deadline, and a restart does not extend it.
std::string Fleet::awaitWave(std::size_t first, std::size_t last, Clock::time_point until) {
  const auto ready = std::min(until, Clock::now() + kReadyTimeout);
  std::vector<std::size_t> pending;
  for (std::size_t i = first; i < last; ++i) pending.push_back(i);
  while (!pending.empty()) {
    std::vector<std::size_t> still;
    // One reading of the listeners serves all pending clients of this round.
    LoopbackListeners listeners;
    if (auto err = listeners.Read(); !err.empty()) return err;
    for (std::size_t i : pending) {
      Member& m = clients_[i];
      if (listeners.HeldBy(m.process->Pid(), m.port)) continue;
      if (!m.process->Running()) {
        // The first start counts too, so a client is given up when its third process has exited.
        if (m.attempts >= kStartAttempts) return endedText(*m.process, m.name, m.log);
        if (auto err = startClient(m); !err.empty()) return m.name + ": " + err;
      } else if (Clock::now() >= ready) {
        return m.name + " did not listen on port " + std::to_string(m.port) + ":\n" +
               TailOfFile(m.log, kTailLines);
      }
      // A restarted client stays pending as well, and its new port is looked for in the next
      // round.
      still.push_back(i);
    }
    pending = std::move(still);
    if (!pending.empty()) std::this_thread::sleep_for(kPollInterval);
  }
  return {};
}

std::vector<boost::asio::ip::tcp::endpoint> Fleet::SocksEndpoints() const {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  for (const auto& m : clients_) {
    out.emplace_back(boost::asio::ip::address_v4::loopback(), m.port);
  }
  return out;
}

std::vector<pid_t> Fleet::ClientPids() const {
  std::vector<pid_t> out;
  for (const auto& m : clients_) {
    if (m.process->Pid() > 0) out.push_back(m.process->Pid());
  }
  return out;
}

// An index outside the clients, such as -1, gives the server's log alone.
std::string Fleet::LogTails(int client) {
  std::vector<Member*> members = {&server_};
  if (client >= 0 && client < static_cast<int>(clients_.size())) {
    members.push_back(&clients_[client]);
  }
  std::string out;
  for (Member* m : members) {
    const bool running = m->process->Running();
    out += "   " + m->name +
           (running ? "" : " has ended with status " + std::to_string(m->process->Status())) +
           ", last log lines:\n" + TailOfFile(m->log, kTailLines);
  }
  return out;
}

// Returns an empty text while all clients run; otherwise their number, with the status and log of
// the first one only.
std::string Fleet::EndedClients() {
  int ended = 0;
  std::string first;
  for (auto& m : clients_) {
    if (m.process->Running()) continue;
    if (ended++ == 0) first = endedText(*m.process, m.name, m.log);
  }
  if (ended == 0) return {};
  return std::to_string(ended) + " clients have ended; the first: " + first;
}

void Fleet::Stop() {
  // All clients get the signal before any is waited for, so they share one grace period of 3 s.
  // Stopped one after another, 1000 slow clients could take 3 s each.
  for (auto& m : clients_) m.process->Interrupt();
  const auto until = Clock::now() + kStopGrace;
  auto anyRunning = [this] {
    return std::any_of(clients_.begin(), clients_.end(),
                       [](Member& m) { return m.process->Running(); });
  };
  while (Clock::now() < until && anyRunning()) std::this_thread::sleep_for(kPollInterval);
  // Whatever has not ended by now is killed.
  for (auto& m : clients_) m.process->Stop(std::chrono::milliseconds(0));
  // The server goes last, with a grace period of its own, so the clients can still close their
  // tunnels against a running server.
  server_.process->Stop(kStopGrace);
}

}  // namespace tunnel_bench
