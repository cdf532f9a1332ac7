// The client's TLS options, its key from a file or the environment, and
// the hints its dial errors end with, against real `burrow server`s: one
// with TLS and a self-signed certificate made here, one plain that wants a
// key (read from a file), one serving under a base path.

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_cert.hpp"
#include "cmds/temp_file.hpp"
#include "e2e/process.hpp"
#include "e2e/server_process.hpp"

namespace burrow::testing {
namespace {

// Starts three real servers once for the suite, then runs a new client for each expectation and
// judges it by what it writes. One helper leaves the client running and waits for the line that
// its listener is up; the other runs it to its end and compares the fatal line. Servers, ports and
// temporary files are static members that suite setup fills and the tests only read. This limit
// bounds each wait for a client.
constexpr auto kDialLimit = 30s;
constexpr std::string_view kConnected = "listening on local address for incoming proxy requests.";
// Both key files hold this text plus a line ending, so a connection also shows that the ending is
// left out of the key.
constexpr std::string_view kKey = "the-right-key";

class ClientDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const TestCert cert = MakeSelfSignedCert("DNS:localhost");
    certFile_ = new TempFile(cert.cert_pem);
    keyFile_ = new TempFile(cert.key_pem);
    // Same name but a separate certificate: given as --tls-ca it is well formed yet does not vouch
    // for the server, so the refusal comes from the chain and not from the name.
    otherCertFile_ = new TempFile(MakeSelfSignedCert("DNS:localhost").cert_pem);
    connKeyFile_ = new TempFile(std::string(kKey) + "\n");

    tlsPort_ = FreePort();
    tlsServer_ = new ServerProcess({"--addr", "127.0.0.1:" + std::to_string(tlsPort_), "--tls",
                                    "--tls-cert-file", certFile_->Path(), "--tls-key-file",
                                    keyFile_->Path()});
    plainPort_ = FreePort();
    plainServer_ = new ServerProcess({"--addr", "127.0.0.1:" + std::to_string(plainPort_),
                                      "--auth", "--auth_key_file", connKeyFile_->Path()});
    basePathPort_ = FreePort();
    basePathServer_ = new ServerProcess(
        {"--addr", "127.0.0.1:" + std::to_string(basePathPort_), "--ws_base_path", "/tunnel"});
    // A client that dials before its server listens would be refused, and the failure would look
    // like the client's.
    ASSERT_TRUE(tlsServer_->WaitReady(tlsPort_)) << tlsServer_->Log();
    ASSERT_TRUE(plainServer_->WaitReady(plainPort_)) << plainServer_->Log();
    ASSERT_TRUE(basePathServer_->WaitReady(basePathPort_)) << basePathServer_->Log();
  }

  static void TearDownTestSuite() {
    // The servers go before the files whose paths they were given. Deleting a pointer that is
    // still null does nothing.
    for (ServerProcess* s : {tlsServer_, plainServer_, basePathServer_}) delete s;
    for (TempFile* f : {certFile_, keyFile_, otherCertFile_, connKeyFile_}) delete f;
  }

  static std::string url(std::string_view scheme, std::string_view host, std::uint16_t port,
                         std::string_view path = "/") {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) +
           std::string(path);
  }

  // RunToEnd takes the whole command line, so the binary comes first here, unlike in
  // expectConnects. Port 0 lets the system pick a free port, so clients do not compete for one.
  static std::vector<std::string> clientArgs(std::vector<std::string> extra) {
    std::vector<std::string> args{BurrowBin(), "client", "--addr", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The client got through: the tunnel is up and its listener bound.
  static void expectConnects(std::vector<std::string> extra) {
    Process client;
    extra.insert(extra.begin(), "client");
    extra.insert(extra.begin() + 1, {"--addr", "127.0.0.1:0"});
    ASSERT_TRUE(client.Start(extra, {.withoutProxyEnv = true}));
    EXPECT_TRUE(client.WaitFor(std::string(kConnected), kDialLimit)) << client.Err();
  }

  // The client ends with the fatal line "establishing connection error: "
  // followed by `cause` (as the log quotes it).
  static void expectRefused(std::vector<std::string> extra, std::string_view cause) {
    const ProcessResult r = RunToEnd(clientArgs(std::move(extra)), true, kDialLimit);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next
    // expectation.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1);
    // Other log lines may come before, but the closing quote and line feed are part of the search,
    // so `cause` must be the whole rest of the message. Quotes inside it must be written with
    // their backslash.
    EXPECT_NE(r.err.find("level=fatal msg=\"establishing connection error: " + std::string(cause) +
                         "\"\n"),
              std::string::npos)
        << r.err;
  }

  // Static because suite setup and teardown are static functions and gtest builds a new ClientDial
  // object for each test.
  static inline TempFile* certFile_ = nullptr;
  static inline TempFile* keyFile_ = nullptr;
  static inline TempFile* otherCertFile_ = nullptr;
  static inline TempFile* connKeyFile_ = nullptr;
  static inline ServerProcess* tlsServer_ = nullptr;
  static inline ServerProcess* plainServer_ = nullptr;
  static inline ServerProcess* basePathServer_ = nullptr;
  static inline std::uint16_t tlsPort_ = 0;
  static inline std::uint16_t plainPort_ = 0;
  static inline std::uint16_t basePathPort_ = 0;
};

TEST_F(ClientDial, TrustsTheNamedCertificateWithVerificationOn) {
  // The name in the URL is the name in the certificate.
  expectConnects({"--remote", url("wss", "localhost", tlsPort_), "--tls-ca", certFile_->Path()});
  // An address in the URL, the certificate's name given apart.
  expectConnects({"--remote", url("wss", "127.0.0.1", tlsPort_), "--tls-ca", certFile_->Path(),
                  "--tls-server-name", "localhost"});
}

TEST_F(ClientDial, RefusesWhatVerificationRefuses) {
  // The part that all four refusals share, with its trailing space; the reason in brackets and the
  // hint follow.
  const std::string failed = "tls handshake: certificate verify failed (SSL routines) ";
  expectRefused({"--remote", url("wss", "localhost", tlsPort_)},
                failed +
                    "(self-signed certificate); for a private CA or a self-signed certificate, "
                    "name it with --tls-ca");
  // The reason is the same as without --tls-ca, but the hint differs because a CA was named.
  expectRefused({"--remote", url("wss", "localhost", tlsPort_), "--tls-ca", otherCertFile_->Path()},
                failed +
                    "(self-signed certificate); the certificate is not one of --tls-ca, nor "
                    "issued by one");
  // The certificate is trusted here, so only the address in the URL fails.
  expectRefused({"--remote", url("wss", "127.0.0.1", tlsPort_), "--tls-ca", certFile_->Path()},
                failed +
                    "(IP address mismatch); --tls-server-name names the host that the "
                    "certificate is for");
  // The URL's host would match; --tls-server-name replaces it in the check, and that name does
  // not.
  expectRefused({"--remote", url("wss", "localhost", tlsPort_), "--tls-ca", certFile_->Path(),
                 "--tls-server-name", "other.example"},
                failed +
                    "(hostname mismatch); --tls-server-name names the host that the certificate "
                    "is for");
}

TEST_F(ClientDial, TakesTheKeyFromAFileOrTheEnvironment) {
  // This file ends in CR LF and the server's in LF alone. The keys match only if the carriage
  // return is dropped as well.
  const TempFile keyFile(std::string(kKey) + "\r\n");
  expectConnects({"--remote", url("ws", "127.0.0.1", plainPort_), "--key-file", keyFile.Path()});
  ::setenv("BURROW_KEY", std::string(kKey).c_str(), 1);
  // No key option is given, so the key can come only from the environment the client inherits. The
  // variable must be gone afterwards, or the client that is meant to send no key would send this
  // one.
  expectConnects({"--remote", url("ws", "127.0.0.1", plainPort_)});
  ::unsetenv("BURROW_KEY");
}

TEST_F(ClientDial, ErrorsEndWithAHint) {
  expectRefused({"--remote", url("ws", "127.0.0.1", plainPort_), "--key", "wrong"},
                "websocket: bad handshake (HTTP status 401 Unauthorized); the server refused the "
                "connection key");
  // Same 401 as with a wrong key, but the hint adds the ways to give one. This needs BURROW_KEY to
  // be unset in the test's own environment.
  expectRefused({"--remote", url("ws", "127.0.0.1", plainPort_)},
                "websocket: bad handshake (HTTP status 401 Unauthorized); the server refused the "
                "connection key (none was sent: give it with --key-file, BURROW_KEY or --key)");
  expectRefused({"--remote", url("ws", "127.0.0.1", basePathPort_)},
                "websocket: bad handshake (HTTP status 404 Not Found); is this a burrow server, "
                "and is the path right?");
  // Without its final slash the base path is answered with a redirect, which the client reports as
  // an error instead of following.
  expectRefused({"--remote", url("ws", "127.0.0.1", basePathPort_, "/tunnel")},
                "websocket: bad handshake (HTTP status 301 Moved Permanently); is this a burrow "
                "server, and is the path right? (it redirects to \\\"/tunnel/\\\")");
  expectRefused({"--remote", url("wss", "127.0.0.1", plainPort_)},
                "tls handshake: wrong version number (SSL routines); the server does not speak "
                "TLS there: is it a plain ws:// server?");
  expectRefused({"--remote", "http" + url("", "127.0.0.1", plainPort_)},
                "unsupported websocket URL scheme \\\"http\\\"; the server's URL starts with "
                "ws:// or wss://");
  // How a TLS server ends a plain request (no answer, an alert) varies; the
  // hint does not.
  const ProcessResult r =
      RunToEnd(clientArgs({"--remote", url("ws", "127.0.0.1", tlsPort_)}), true, kDialLimit);
  EXPECT_EQ(r.exitStatus, 1);
  // The search starts at the semicolon, which leaves the cause before it open, while the hint must
  // still end the line.
  EXPECT_NE(r.err.find("; the server does not answer in HTTP: is it a wss:// (TLS) server?\"\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace burrow::testing
