#pragma once

#include <cstdint>
#include <string>

#include "processes.hpp"
#include "socks5_dial.hpp"

namespace tunnel_bench {

// The most tunnels one client may open (the client's own cap).
inline constexpr int kMaxConns = 256;

// What one burrow row runs: a wire form, a transport and a tunnel count.
struct BurrowSetup {
  bool tls = false;
  // Both ends with --legacy-wire, so that they speak the plain protocol
  // instead of the extension.
  bool legacyWire = false;
  // The client's --conn: that many tunnels to the one server. 1 is the
  // client without the option, so that a binary from before it runs too.
  int conns = 1;

  // "burrow", "burrow legacy", "burrow conn4", "burrow conn4 legacy", then
  // "/ws" or "/wss": the row's label, proxy and transport column.
  std::string Label() const;
};

// Whether `bin client --help` lists --conn; `dir` takes the help text.
bool ClientHasConnOption(const std::string& bin, const std::string& dir);

// One `burrow server` and one `burrow client` on loopback, the client with
// its SOCKS5 port and its plain HTTP proxy port.
class BurrowUnderTest {
 public:
  // Starts both as `setup` says, over wss with the certificate and key
  // files (the client then skips verification), and waits until their
  // ports accept. Logs go to files in `dir`. Returns an error text that
  // ends with the failing process's last log lines.
  std::string Start(const std::string& bin, const std::string& dir, const BurrowSetup& setup,
                    const std::string& certFile, const std::string& keyFile);

  Route RouteThrough() const;
  pid_t ClientPid() const { return client_.Pid(); }
  pid_t ServerPid() const { return server_.Pid(); }

  // The last lines of both logs, and whether a process has ended, for the
  // report of a failed figure.
  std::string LogTails();

  // Client first, so that it does not log a lost server on the way out.
  void Stop();

 private:
  ChildProcess server_;
  ChildProcess client_;
  std::string serverLog_;
  std::string clientLog_;
  std::uint16_t socksPort_ = 0;
  std::uint16_t httpPort_ = 0;
};

// Writes a throwaway self-signed certificate for 127.0.0.1 and its key.
std::string MakeSelfSignedCert(const std::string& dir, std::string& certFile,
                               std::string& keyFile);

}  // namespace tunnel_bench
