#pragma once

#include <cstdint>
#include <string>

#include "processes.hpp"
#include "socks5_dial.hpp"

namespace tunnel_bench {

// One `burrow server` and one `burrow client` on loopback, the client with
// its SOCKS5 port and its plain HTTP proxy port.
class BurrowUnderTest {
 public:
  // Starts both over ws, or over wss with the certificate and key files
  // (the client then skips verification), and waits until their ports
  // accept. `legacyWire`: both with --legacy-wire, so that they speak the
  // plain protocol instead of the extension. Logs go to files in `dir`.
  // Returns an error text that ends with the failing process's last log
  // lines.
  std::string Start(const std::string& bin, const std::string& dir, bool tls, bool legacyWire,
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
