/*
 * Runs a burrow server and client as child processes on free loopback ports and tells the
 * benchmark how to reach them. Start brings the server up first, then the client pointed at it,
 * and returns only when the ports accept or something fails. It also records the proxy ports and
 * log paths that RouteThrough and LogTails read, so it has to come before them. Start and
 * MakeSelfSignedCert report failure as a text, with an empty string for success.
 */
#include "burrow_under_test.hpp"

#include "local_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <tuple>

namespace tunnel_bench {

namespace {

// How long a process may take until its port accepts.
constexpr auto kReadyTimeout = std::chrono::seconds(15);
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

// Polls the port every 20 ms and returns an empty string once it accepts. Checking the process in
// each round means that one which exits early, say over an option it does not know, is reported at
// once with its status and log instead of after the full timeout.
std::string waitUntilAccepts(ChildProcess& p, std::uint16_t port, const std::string& name,
                             const std::string& log) {
  const auto until = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!LoopbackAccepts(port)) {
    if (!p.Running()) {
      return name + " exited with status " + std::to_string(p.Status()) + ":\n" +
             TailOfFile(log, 10);
    }
    if (std::chrono::steady_clock::now() >= until) {
      return name + " did not accept on port " + std::to_string(port) + ":\n" +
             TailOfFile(log, 10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

// Four tunnels with the legacy wire over TLS give "burrow conn4 legacy/wss"; the default setup
// gives "burrow/ws".
std::string BurrowSetup::Label() const {
  std::string label = "burrow";
  if (conns != 1) label += " conn" + std::to_string(conns);
  if (legacyWire) label += " legacy";
  return label + (tls ? "/wss" : "/ws");
}

// Also false when the help command itself fails, so a caller cannot tell that case from a missing
// option.
bool ClientHasConnOption(const std::string& bin, const std::string& dir) {
  const std::string help = dir + "/client-help.txt";
  if (!RunToEnd({bin, "client", "--help"}, help, std::chrono::seconds(10)).empty()) return false;
  std::ifstream in(help);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // "-conn" as a whole option name, not the start of a longer one.
  for (auto at = text.find("-conn"); at != std::string::npos; at = text.find("-conn", at + 1)) {
    // Steps over the five characters of "-conn" to the one after them. "--conn int" matches
    // because a blank follows, while "--connect" and "--conn-max" do not; the search then goes on
    // from the next character. The cast is needed because isalnum is undefined for negative char
    // values.
    const auto next = at + 5;
    if (next == text.size() || !(std::isalnum(static_cast<unsigned char>(text[next])) ||
                                 text[next] == '-' || text[next] == '_')) {
      return true;
    }
  }
  return false;
}

std::string BurrowUnderTest::Start(const std::string& bin, const std::string& dir,
                                   const BurrowSetup& setup, const std::string& certFile,
                                   const std::string& keyFile) {
  const bool tls = setup.tls;
  const bool legacyWire = setup.legacyWire;
  const std::string scheme = tls ? "wss" : "ws";
  // Names the logs after the setup, for example "ws-legacy-conn4.log", so different setups sharing
  // a directory keep separate logs.
  const std::string logSuffix = scheme + (legacyWire ? "-legacy" : "") + "-conn" +
                                std::to_string(setup.conns) + ".log";
  const std::uint16_t serverPort = FreeLoopbackPort();
  socksPort_ = FreeLoopbackPort();
  httpPort_ = FreeLoopbackPort();
  // Port 0 stands for failure here, and all three ports are checked before any process is started.
  if (serverPort == 0 || socksPort_ == 0 || httpPort_ == 0) return "no free loopback port";
  auto addr = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };

  std::vector<std::string> server = {bin, "server", "--addr", addr(serverPort)};
  if (tls) {
    server.insert(server.end(),
                  {"--tls", "--tls-cert-file", certFile, "--tls-key-file", keyFile});
  }
  if (legacyWire) server.push_back("--legacy-wire");
  serverLog_ = dir + "/burrow-server-" + logSuffix;
  if (auto err = server_.Start(server, serverLog_); !err.empty()) return err;
  // The client is given this address, so the server must be accepting before the client starts.
  if (auto err = waitUntilAccepts(server_, serverPort, "burrow server", serverLog_);
      !err.empty()) {
    return err;
  }

  std::vector<std::string> client = {bin,    "client", "--remote",
                                     scheme + "://" + addr(serverPort) + "/",
                                     "--addr", addr(socksPort_), "--http", "--http-addr",
                                     addr(httpPort_)};
  if (tls) client.push_back("--skip-tls-verify");
  if (legacyWire) client.push_back("--legacy-wire");
  if (setup.conns != 1) client.insert(client.end(), {"--conn", std::to_string(setup.conns)});
  clientLog_ = dir + "/burrow-client-" + logSuffix;
  if (auto err = client_.Start(client, clientLog_); !err.empty()) return err;
  // One client process opens both ports, so each is waited for in turn, with a fresh timeout for
  // the second.
  for (auto port : {socksPort_, httpPort_}) {
    if (auto err = waitUntilAccepts(client_, port, "burrow client", clientLog_); !err.empty()) {
      return err;
    }
  }
  return {};
}

// Fills in both proxy endpoints whatever the setup; until Start has chosen the ports they hold
// port 0.
Route BurrowUnderTest::RouteThrough() const {
  Route r;
  const auto lo = asio::ip::address_v4::loopback();
  r.socks = tcp::endpoint(lo, socksPort_);
  r.http = tcp::endpoint(lo, httpPort_);
  return r;
}

std::string BurrowUnderTest::LogTails() {
  std::string out;
  // The tuples hold pointers, so the loop works on the member processes and log paths themselves
  // rather than on copies.
  for (auto [p, name, log] : {std::tuple{&server_, "burrow server", &serverLog_},
                              std::tuple{&client_, "burrow client", &clientLog_}}) {
    out += std::string("   ") + name +
           (p->Running() ? "" : " has ended with status " + std::to_string(p->Status())) +
           ", last log lines:\n" + TailOfFile(*log, 10);
  }
  return out;
}

void BurrowUnderTest::Stop() {
  client_.Stop(kStopGrace);
  server_.Stop(kStopGrace);
}

// Both output paths are set before openssl runs, so they are filled in even when it fails.
std::string MakeSelfSignedCert(const std::string& dir, std::string& certFile,
                               std::string& keyFile) {
  certFile = dir + "/cert.pem";
  keyFile = dir + "/key.pem";
  // The -nodes option leaves the key unencrypted, so it can be loaded without a passphrase. The
  // address is also given as a subjectAltName because TLS clients commonly match an IP there
  // rather than in the common name.
  return RunToEnd({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyFile, "-out",
                   certFile, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"},
                  dir + "/openssl.log", std::chrono::seconds(30));
}

}  // namespace tunnel_bench
