// `burrow server` as a process: base path, key, start-up lines, HTTPS, and
// the fatal endings of start-up.

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "e2e/server_process.hpp"
#include "param_name.hpp"

namespace burrow::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

const std::string kClientRecord = R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n";
// Compared whole with the message that comes back, so field order and the final newline count. The
// newline sits in an ordinary literal joined to the raw one, because a raw string would keep the
// backslash and the n as two characters.
const std::string kServerRecord = R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n";

std::string Addr(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Works on a stream that is already connected and, for TLS, already past its handshake, so the
// plain and HTTPS tests share it. The calls without an error code throw on failure, which ends the
// test as failed.
template <class Stream>
http::response<http::string_body> Get(Stream& s, std::uint16_t port, const std::string& target) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, Addr(port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

// Upgrades and exchanges version records; returns the server's record, or
// "" with the HTTP status of a refused upgrade in `status`.
template <class Stream>
std::string Negotiate(websocket::stream<Stream>& ws, std::uint16_t port, const std::string& target,
                      const std::string& key, unsigned& status) {
  // An empty key sends no header at all, which is how the tests play a client without a key. The
  // decorator edits the upgrade request, so it has to be set before the handshake.
  if (!key.empty())
    ws.set_option(websocket::stream_base::decorator(
        [key](websocket::request_type& req) { req.set("Key", key); }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, Addr(port), target, ec);
  // Taken before the error check: a refused upgrade sets `ec` too, and the caller still needs the
  // status, such as 401. An accepted one leaves 101 here.
  status = res.result_int();
  if (ec) return "";
  ws.text(true);
  ws.write(asio::buffer(kClientRecord));
  beast::flat_buffer buf;
  ws.read(buf);
  return beast::buffers_to_string(buf.data());
}

// The io_context is never run, since blocking calls do not need it. The socket is dropped on
// return without a close handshake, so each call is a tunnel of its own.
std::string NegotiatePlain(std::uint16_t port, const std::string& target, const std::string& key,
                           unsigned& status) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return Negotiate(ws, port, target, key, status);
}

http::response<http::string_body> GetPlain(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return Get(s, port, target);
}

struct BasePathCase {
  std::string given;
  std::string served;  // normalised
};

class ServerBasePath : public ::testing::TestWithParam<BasePathCase> {};

TEST_P(ServerBasePath, IsNormalisedAndRedirected) {
  const auto& c = GetParam();
  const std::uint16_t port = FreePort();
  // The "=" form keeps the value in the same argument, so the empty base path still reaches the
  // server as a given, empty value.
  ServerProcess srv({"--addr", Addr(port), "--ws_base_path=" + c.given});
  ASSERT_TRUE(srv.WaitReady(port)) << srv.Log();
  const std::string field = c.served == "/" ? Addr(port) : Addr(port) + c.served;
  EXPECT_NE(srv.Log().find("msg=\"listening for incoming messages.\" listen address=\"" + field + "\""),
            std::string::npos)
      << srv.Log();

  unsigned status = 0;
  EXPECT_EQ(NegotiatePlain(port, c.served, "", status), kServerRecord);
  // The root has no form without its slash: cutting the last character of "/" would leave an empty
  // target. For "/a/b/" the request goes to "/a/b" and must be sent back to "/a/b/", while "/"
  // itself is not served.
  if (c.served != "/") {
    const auto res = GetPlain(port, c.served.substr(0, c.served.size() - 1));
    EXPECT_EQ(res.result_int(), 301);
    EXPECT_EQ(res[http::field::location], c.served);
    EXPECT_EQ(GetPlain(port, "/").result_int(), 404);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ServerBasePath,
                         ::testing::Values(BasePathCase{"ws", "/ws/"}, BasePathCase{"/ws", "/ws/"},
                                           BasePathCase{"ws/", "/ws/"}, BasePathCase{"", "/"},
                                           BasePathCase{"/a/b", "/a/b/"}),
                         [](const auto& info) { return ParamName(info.index, info.param.given); });

TEST(ServerCommand, GeneratesLogsAndRequiresKey) {
  const std::uint16_t port = FreePort();
  ServerProcess srv({"--addr", Addr(port), "--auth"});
  ASSERT_TRUE(srv.WaitReady(port)) << srv.Log();
  EXPECT_NE(srv.Log().find("level=trace msg=\"empty authentication key provided, now it will generate a random authentication key.\""),
            std::string::npos)
      << srv.Log();
  std::smatch m;
  // A named copy, because the match results hold iterators into the searched string and `m[1]` is
  // read afterwards.
  const std::string log = srv.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("msg=\"connection authentication key: ([0-9A-F]{24})\"")))
      << log;
  const std::string key = m[1];

  unsigned status = 0;
  // A missing key and a wrong one must look the same to the client. The last call shows that the
  // logged key is the one the server checks, not just a printed value.
  EXPECT_EQ(NegotiatePlain(port, "/", "", status), "");
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(NegotiatePlain(port, "/", "wrong", status), "");
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(NegotiatePlain(port, "/", key, status), kServerRecord);
  EXPECT_EQ(status, 101u);
}

TEST(ServerCommand, GivenKeyIsUsedAndNotLogged) {
  const std::uint16_t port = FreePort();
  // The space and the "!" show that the key is compared as given, with no change on its way
  // through the command line or the header.
  ServerProcess srv({"--addr", Addr(port), "--auth", "--auth_key", "my key!"});
  ASSERT_TRUE(srv.WaitReady(port)) << srv.Log();
  EXPECT_EQ(srv.Log().find("connection authentication key"), std::string::npos) << srv.Log();
  unsigned status = 0;
  EXPECT_EQ(NegotiatePlain(port, "/", "my key!", status), kServerRecord);
}

// `name` is more than the test's label: the test body compares it with "PortInUse" to choose the
// address, so renaming that case changes what it tests.
struct FatalCase {
  std::string name;
  std::vector<std::string> args;  // after --addr
  std::string logged;
};

class ServerFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(ServerFatal, EndsWithFatalLineAndStatusOne) {
  const auto& c = GetParam();
  // Holds the port, so that "bind" fails where the case wants it.
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor lives until the test ends, so the port stays taken
  // for the server's whole run.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> args{"server", "--addr", Addr(holder.local_endpoint().port())};
  // Index 2 is the address after "server" and "--addr". The other cases get a free port, so that a
  // bind error cannot stand in for the failure they are about.
  if (c.name != "PortInUse") args[2] = Addr(FreePort());
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProcessResult r = RunBurrow(args);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("level=fatal"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  // Only a bound port is announced.
  EXPECT_EQ(r.err.find("listening for incoming messages."), std::string::npos) << r.err;
}

// Each text is a fragment; "bind: " and "open ...: " stop before the system's own error wording.
// In RouteTwice the base path "api/status" is normalised to "/api/status/", which collides with a
// route that --status registers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFatal,
    ::testing::Values(FatalCase{"PortInUse", {}, "bind: "},
                      FatalCase{"TlsWithoutFiles", {"--tls"}, "--tls needs both --tls-cert-file and --tls-key-file"},
                      FatalCase{"TlsCertMissing", {"--tls", "--tls-cert-file", "/nonexistent/cert.pem", "--tls-key-file", "/nonexistent/key.pem"},
                                "open /nonexistent/cert.pem: "},
                      FatalCase{"RouteTwice", {"--status", "--ws_base_path", "api/status"},
                                "http: multiple registrations for /api/status/"}),
    [](const auto& info) { return info.param.name; });

// A self-signed certificate for 127.0.0.1, made by the openssl tool.
class TlsFiles {
 public:
  TlsFiles() {
    char tmpl[] = "/tmp/burrow-tls-XXXXXX";
    // mkdtemp writes the chosen name over the X's, hence the writable array. `dir_` must be set
    // before the command is built, since Key() and Cert() start with it.
    dir_ = ::mkdtemp(tmpl);
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                            " -addext subjectAltName=IP:127.0.0.1 -keyout " + Key() + " -out " + Cert() +
                            " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~TlsFiles() { std::filesystem::remove_all(dir_); }
  bool Ok() const { return ok_; }
  std::string Cert() const { return dir_ + "/cert.pem"; }
  std::string Key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(ServerCommand, ServesHttpsWithPemFiles) {
  // Declared before the server, so it is destroyed after it and the PEM files outlast the process.
  TlsFiles files;
  ASSERT_TRUE(files.Ok()) << "openssl could not make a certificate";
  const std::uint16_t port = FreePort();
  ServerProcess srv({"--addr", Addr(port), "--ws_base_path", "/ws/", "--tls", "--tls-cert-file", files.Cert(),
                     "--tls-key-file", files.Key()});
  ASSERT_TRUE(srv.WaitReady(port)) << srv.Log();

  ssl::context ctx(ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own trust root; without this, verify_peer
  // would reject the server.
  ctx.load_verify_file(files.Cert());
  ctx.set_verify_mode(ssl::verify_peer);
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  {
    beast::ssl_stream<tcp::socket> s(io, ctx);
    s.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s.next_layer().connect(ep);
    s.handshake(ssl::stream_base::client);
    const auto res = Get(s, port, "/ws");
    EXPECT_EQ(res.result_int(), 301);
    EXPECT_EQ(res[http::field::location], "/ws/");
  }
  {
    // Three layers, opened from the bottom up: TCP connect, TLS handshake, then the WebSocket
    // upgrade inside Negotiate.
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    beast::get_lowest_layer(ws).connect(ep);
    ws.next_layer().handshake(ssl::stream_base::client);
    unsigned status = 0;
    EXPECT_EQ(Negotiate(ws, port, "/ws/", "", status), kServerRecord);
  }
  {
    // Plain HTTP on the TLS port gets nowhere.
    tcp::socket s(io);
    s.connect(ep);
    boost::system::error_code ec;
    http::request<http::empty_body> req{http::verb::get, "/ws/", 11};
    // This write may well succeed, as it only hands bytes to the socket, so its result is not
    // checked. The read below overwrites `ec`, and that is the error the test expects: no HTTP
    // response can be parsed from what comes back.
    http::write(s, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    EXPECT_TRUE(ec);
  }
}

}  // namespace
}  // namespace burrow::testing
