/*
 * Checks how the client command turns an argument list into the options its session is started
 * with. Parsing fills the raw fields, PreRun validates them and derives others such as the parsed
 * URL, the header map and the key, and Run passes the result to the callback given at
 * construction. Most tests go through one helper that takes these three steps in that order and
 * stops at the first error. The log level and the BURROW_KEY variable belong to the whole process,
 * so the tests that change them also reset them. The header functions are tested directly as well.
 */
#include "cmd/client/client.hpp"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "base/test_cert.hpp"
#include "cmds/sub_command.hpp"
#include "cmds/log_capture.hpp"
#include "cmds/temp_file.hpp"

namespace burrow::cmd::client {
namespace {

using burrow::testing::LogCapture;
using burrow::testing::TempFile;

// Parses `args` with the real client command, runs PreRun and hands back
// the options Run received (none when PreRun failed).
struct prepared {
  // The error of the first step that failed, or an empty one when all three succeeded.
  Error err;
  std::optional<ClientOptions> opts;
};

// The callback writes into `p` by reference, which holds because the command is a local that is
// used only while `p` exists. `opts` is filled only when Run is reached, so an empty one proves
// that the callback was not called.
prepared prepare(const std::vector<std::string>& args) {
  prepared p;
  auto cmd = NewClientCommand([&p](const ClientOptions& o) {
    p.opts = o;
    return Error();
  });
  // An Error converts to true when it holds a failure, so the assignment both stores and tests it.
  if ((p.err = cmd->FlagSet.Parse(args))) return p;
  if ((p.err = cmd->Runner->PreRun())) return p;
  p.err = cmd->Runner->Run();
  return p;
}

TEST(ClientCommand, Defaults) {
  const prepared p = prepare({"-remote", "ws://example.com:1088"});
  ASSERT_FALSE(p.err) << p.err.Text();
  // Has to be fatal: the checks below dereference the optional.
  ASSERT_TRUE(p.opts);
  // Loopback: the local proxies have no access control.
  EXPECT_EQ(p.opts->address, "127.0.0.1:1080");
  EXPECT_FALSE(p.opts->http);
  // The HTTP address has its default even while the HTTP proxy is switched off.
  EXPECT_EQ(p.opts->httpAddr, "127.0.0.1:1086");
  EXPECT_EQ(p.opts->remote, "ws://example.com:1088");
  EXPECT_EQ(p.opts->remoteUrl.scheme(), "ws");
  EXPECT_EQ(p.opts->remoteUrl.host(), "example.com");
  EXPECT_EQ(p.opts->remoteUrl.port(), "1088");
  EXPECT_TRUE(p.opts->remoteHeaders.empty());
  // Holds only where BURROW_KEY is not set in the environment, since the key may come from there
  // too.
  EXPECT_EQ(p.opts->key, "");
  EXPECT_FALSE(p.opts->skipTLSVerify);
  EXPECT_EQ(p.opts->tlsCaPem, "");
  EXPECT_EQ(p.opts->tlsServerName, "");
  EXPECT_EQ(p.opts->logLevel.level, log::Level::Trace);
}

// Mixes the accepted spellings: one dash or two, a value after "=" or as the next argument, and
// switches without a value. Each repeated -ws-header adds to the list instead of replacing it.
TEST(ClientCommand, AllOptions) {
  const prepared p =
      prepare({"-addr", "127.0.0.1:1", "-http", "-http-addr=127.0.0.1:2", "--remote",
               "wss://h/base/", "-key", "secret", "-ws-header", "x-one=1", "-ws-header",
               "x-two=2", "-skip-tls-verify"});
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->address, "127.0.0.1:1");
  EXPECT_TRUE(p.opts->http);
  EXPECT_EQ(p.opts->httpAddr, "127.0.0.1:2");
  EXPECT_EQ(p.opts->remoteUrl.path(), "/base/");
  EXPECT_EQ(p.opts->key, "secret");
  EXPECT_EQ(p.opts->headers.values, (std::vector<std::string>{"x-one=1", "x-two=2"}));
  // The raw list above keeps the names as typed, while this derived map has them in canonical
  // form: "x-one=1" becomes "X-One" with the value "1".
  EXPECT_EQ(p.opts->remoteHeaders,
            (HeaderMap{{"X-One", {"1"}}, {"X-Two", {"2"}}}));
  EXPECT_TRUE(p.opts->skipTLSVerify);
}

TEST(ClientCommand, PreRunErrors) {
  // Some cases also fix the order of the checks. With /nonexistent as the CA or key file, the
  // conflict between options is reported and not the failed open, so conflicts are found before
  // the file is read. The -http-addr case fails without -http, so that address is checked even
  // when unused. 0 and 257 lie just outside the accepted 1 to 256.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "empty remote address"},
      {{"-remote", ""}, "empty remote address"},
      {{"-remote", "ws://ex ample.com:1088"}, "parse \"ws://ex ample.com:1088\": leftover"},
      {{"-remote", "127.0.0.1:1088"},
       "parse \"127.0.0.1:1088\": mismatch (--remote is a URL that starts with ws:// or wss://, "
       "e.g. ws://example.com:1088)"},
      {{"-remote", "ws://h", "-addr", "127.0.0.1:99999"},
       "--addr 127.0.0.1:99999: invalid port (a port is a number from 0 to 65535)"},
      {{"-remote", "ws://h", "-http-addr", ":+80"},
       "--http-addr :+80: invalid port (a port is a number from 0 to 65535)"},
      {{"-remote", "ws://h", "-conn", "0"}, "--conn 0: from 1 to 256 tunnels"},
      {{"-remote", "ws://h", "-conn", "257"}, "--conn 257: from 1 to 256 tunnels"},
      {{"-remote", "ws://h", "-tls-server-name", "h"},
       "--tls-ca and --tls-server-name apply to a wss:// remote only"},
      {{"-remote", "wss://h", "-tls-ca", "/nonexistent", "-skip-tls-verify"},
       "--tls-ca and --skip-tls-verify exclude each other; keep --tls-ca"},
      {{"-remote", "wss://h", "-tls-ca", "/nonexistent"},
       "--tls-ca: open /nonexistent: No such file or directory"},
      {{"-remote", "ws://h", "-key", "k", "-key-file", "/nonexistent"},
       "the key is given more than one way (--key, --key-file); give it one way only"},
      {{"-remote", "ws://h", "-ws-header", "novalue="},
       "bad http header in websocket request: novalue="},
      {{"-remote", "ws://h", "-ws-header", "novalue"},
       "bad http header in websocket request: novalue"},
      // The first bad header is reported.
      {{"-remote", "ws://h", "-ws-header", "a=1", "-ws-header", "b", "-ws-header", "c"},
       "bad http header in websocket request: b"},
  };
  for (const auto& [args, want] : cases) {
    const prepared p = prepare(args);
    // The whole text is compared, so a reworded message has to be changed here too.
    EXPECT_EQ(p.err.Text(), want);
    EXPECT_FALSE(p.opts) << want;
  }
}

TEST(ClientCommand, KeyFromFileOrEnvironment) {
  // The line break at the end of the file must not become part of the key.
  const TempFile file("from-file\n");
  const prepared fromFile = prepare({"-remote", "ws://h", "-key-file", file.Path()});
  ASSERT_FALSE(fromFile.err) << fromFile.err.Text();
  EXPECT_EQ(fromFile.opts->key, "from-file");

  ::setenv("BURROW_KEY", "from-env", 1);
  const prepared fromEnv = prepare({"-remote", "ws://h"});
  // Both results are taken while the variable is set and checked only after it is removed. A
  // failing ASSERT leaves the test at once, and would otherwise leave the variable set for later
  // tests.
  const prepared twice = prepare({"-remote", "ws://h", "-key", "k"});
  ::unsetenv("BURROW_KEY");
  ASSERT_FALSE(fromEnv.err) << fromEnv.err.Text();
  EXPECT_EQ(fromEnv.opts->key, "from-env");
  EXPECT_EQ(twice.err.Text(),
            "the key is given more than one way (--key, BURROW_KEY); give it one way only");
}

TEST(ClientCommand, TlsOptions) {
  const TempFile ca(burrow::testing::MakeSelfSignedCert("DNS:localhost").cert_pem);
  const prepared p = prepare({"-remote", "wss://127.0.0.1:1/", "-tls-ca", ca.Path(),
                              "-tls-server-name", "localhost"});
  ASSERT_FALSE(p.err) << p.err.Text();
  // The option holds the content of the file, not its path.
  EXPECT_TRUE(p.opts->tlsCaPem.starts_with("-----BEGIN CERTIFICATE-----")) << p.opts->tlsCaPem;
  EXPECT_EQ(p.opts->tlsServerName, "localhost");

  // This file can be read but holds no certificate block, so the error is about the content and
  // names the path.
  const TempFile notPem("not a certificate\n");
  const prepared bad = prepare({"-remote", "wss://h", "-tls-ca", notPem.Path()});
  EXPECT_TRUE(bad.err.Text().starts_with("--tls-ca " + notPem.Path() + ": no PEM certificate found"))
      << bad.err.Text();
}

// One warning per local proxy that listens beyond loopback; loopback
// addresses, the defaults among them, stay quiet.
TEST(ClientCommand, WarnsOfOpenListeners) {
  struct warnCase {
    std::vector<std::string> args;
    // The expected piece of each warning, in the order logged: the word before "listen address="
    // and the quoted address.
    std::vector<std::string> warnedFields;
  };
  const warnCase cases[] = {
      {{}, {}},
      {{"-http"}, {}},
      {{"-addr", "[::1]:1", "-http", "-http-addr", "localhost:2"}, {}},
      {{"-addr", ":1080"}, {"socks5 listen address=\":1080\""}},
      // The HTTP port listens only with -http.
      {{"-http-addr", ":1086"}, {}},
      {{"-addr", "0.0.0.0:1", "-http", "-http-addr", "192.0.2.1:2"},
       {"socks5 listen address=\"0.0.0.0:1\"", "http listen address=\"192.0.2.1:2\""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // -remote is added to every case because PreRun fails without it. The rest of the arguments
    // decide about the warnings.
    args.insert(args.end(), {"-remote", "ws://h"});
    std::vector<std::string> warned;
    {
      // Limited to this block, so that it covers one prepare call and the lines of one case do not
      // reach the next.
      const LogCapture capture;
      ASSERT_FALSE(prepare(args).err);
      for (const auto& line : capture.lines) {
        if (line.find("level=warning") == std::string::npos) continue;
        EXPECT_NE(line.find("msg=\"the local proxy listens beyond loopback without access "
                            "control: anyone who can reach this address can use it.\""),
                  std::string::npos)
            << line;
        const auto field = line.find(" listen address=");
        ASSERT_NE(field, std::string::npos) << line;
        // `field` is the space before "listen", so the search starts one character earlier to find
        // the space before the proxy's name. With "socks5" at 34 to 39, `field` is 40, rfind gives
        // 33 and `start` is 34.
        const auto start = line.rfind(' ', field - 1) + 1;
        // Cuts off the one character that follows the closing quote. This relies on the address
        // being the last field of the line.
        warned.push_back(line.substr(start, line.size() - 1 - start));
      }
    }
    EXPECT_EQ(warned, c.warnedFields);
  }
}

TEST(ClientCommand, LogLevel) {
  // Only the first pair is spelled out. It fixes the element type of the list, and the braced
  // entries after it convert to that type. "warning" and "warn" are two names for one level.
  for (const auto& [name, level] :
       {std::pair{"trace", log::Level::Trace}, {"debug", log::Level::Debug},
        {"info", log::Level::Info}, {"warning", log::Level::Warning}, {"warn", log::Level::Warning},
        {"error", log::Level::Error}, {"fatal", log::Level::Fatal}, {"panic", log::Level::Panic}}) {
    const prepared p = prepare({"-remote", "ws://h", "-log-level", name});
    ASSERT_FALSE(p.err) << name;
    EXPECT_EQ(p.opts->logLevel.level, level) << name;
    // PreRun does more than store the level: it also applies it to the process-wide logger.
    EXPECT_EQ(log::GetLevel(), level) << name;
  }
  // The last case leaves the process at Panic, and later tests would start from there.
  log::SetLevel(log::Level::Trace);
}

TEST(ClientCommand, HeaderParsing) {
  struct headerCase {
    std::vector<std::string> texts;
    HeaderMap want;
  };
  // The text is split at its first "=", so "a=b=c" gives the value "b=c". Names that differ only
  // in case share one entry, with the values in the order given. An empty name is accepted here,
  // while PreRunErrors shows that an empty value is refused.
  const headerCase cases[] = {
      {{"a=b=c"}, {{"A", {"b=c"}}}},
      {{"x-custom-header=v"}, {{"X-Custom-Header", {"v"}}}},
      {{"x-a=1", "X-A=2", "x-A=3"}, {{"X-A", {"1", "2", "3"}}}},
      {{"Key=k"}, {{"Key", {"k"}}}},
      {{"=v"}, {{"", {"v"}}}},
      {{"bad name=v"}, {{"bad name", {"v"}}}},
  };
  for (const auto& c : cases) {
    HeaderMap got;
    ASSERT_FALSE(ParseHeaders(c.texts, got)) << c.texts.front();
    EXPECT_EQ(got, c.want) << c.texts.front();
  }
}

TEST(ClientCommand, CanonicalHeaderKey) {
  // The first letter and each letter after a "-" become upper case, the others lower case. "_" and
  // "." do not start a new word, and a leading digit stays as it is. A name with a space, a colon
  // or a non-ASCII byte comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"x-custom-header", "X-Custom-Header"},
      {"CONTENT-TYPE", "Content-Type"},
      {"X-Already-Canonical", "X-Already-Canonical"},
      {"a--b", "A--B"},
      {"-lead", "-Lead"},
      {"x_under.score", "X_under.score"},
      {"2fa-code", "2fa-Code"},
      {"with space", "with space"},
      {"colon:name", "colon:name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Built without a callback, the command still parses and validates its options. Only Run fails,
// and it does so with an error instead of calling an empty function.
TEST(ClientCommand, RunWithoutClientSession) {
  auto cmd = NewClientCommand();
  ASSERT_FALSE(cmd->FlagSet.Parse({"-remote", "ws://h:1"}));
  ASSERT_FALSE(cmd->Runner->PreRun());
  EXPECT_EQ(cmd->Runner->Run().Text(), "not implemented yet");
}

}  // namespace
}  // namespace burrow::cmd::client
