#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "processes.hpp"

namespace tunnel_bench {

// One `burrow server` and any number of `burrow client` processes on
// loopback over ws, each client with a SOCKS5 port of its own and no HTTP
// proxy. Every process is stopped by its pid when the fleet stops.
class Fleet {
 public:
  using Clock = std::chrono::steady_clock;

  // Logs go to files in `dir`. The extra arguments are appended to every
  // server's and every client's command line.
  Fleet(std::string bin, std::string dir, std::vector<std::string> serverArgs,
        std::vector<std::string> clientArgs);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the server and waits until it listens on its port. Returns an error
  // text that ends with the server's last log lines.
  std::string StartServer(Clock::time_point until);

  // Starts `count` clients, `wave` at a time; each wave is waited for until
  // every client of it listens on its port. A client that ends before that,
  // most likely because its port was taken meanwhile, is started again on
  // another port. Returns an error text with the failing client's log lines.
  std::string StartClients(int count, int wave, Clock::time_point until);

  // The SOCKS5 endpoints, in the order the clients were started.
  std::vector<boost::asio::ip::tcp::endpoint> SocksEndpoints() const;
  pid_t ServerPid() const { return server_.process->Pid(); }
  std::vector<pid_t> ClientPids() const;

  // The last log lines of the server and of client `client` (none when -1),
  // and whether they have ended.
  std::string LogTails(int client);

  // Reports the clients that have ended, with the first one's log lines;
  // empty when all are running.
  std::string EndedClients();

  // Clients first, all at once, so that none logs a lost server; then the
  // server. Safe to call twice.
  void Stop();

 private:
  struct Member {
    std::string name;
    std::string log;
    std::unique_ptr<ChildProcess> process = std::make_unique<ChildProcess>();
    std::uint16_t port = 0;
    int attempts = 0;
  };

  std::uint16_t freshPort();
  std::string startClient(Member& m);
  std::string awaitWave(std::size_t first, std::size_t last, Clock::time_point until);

  std::string bin_;
  std::string dir_;
  std::vector<std::string> serverArgs_;
  std::vector<std::string> clientArgs_;
  Member server_;
  std::vector<Member> clients_;
  // Ports handed out, so that no two processes are given the same one.
  std::set<std::uint16_t> taken_;
};

}  // namespace tunnel_bench
