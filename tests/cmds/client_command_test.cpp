#include "cmd/client/client.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmds/sub_command.hpp"

namespace burrow::cmd::client {
namespace {

// Parses `args` with the real client command, runs PreRun and hands back
// the options Run received (none when PreRun failed).
struct prepared {
  Error err;
  std::optional<ClientOptions> opts;
};

prepared prepare(const std::vector<std::string>& args) {
  prepared p;
  auto cmd = NewClientCommand([&p](const ClientOptions& o) {
    p.opts = o;
    return Error();
  });
  if ((p.err = cmd->FlagSet.Parse(args))) return p;
  if ((p.err = cmd->Runner->PreRun())) return p;
  p.err = cmd->Runner->Run();
  return p;
}

TEST(ClientCommand, Defaults) {
  const prepared p = prepare({"-remote", "ws://example.com:1088"});
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->address, ":1080");
  EXPECT_FALSE(p.opts->http);
  EXPECT_EQ(p.opts->httpAddr, ":1086");
  EXPECT_EQ(p.opts->remote, "ws://example.com:1088");
  EXPECT_EQ(p.opts->remoteUrl.scheme(), "ws");
  EXPECT_EQ(p.opts->remoteUrl.host(), "example.com");
  EXPECT_EQ(p.opts->remoteUrl.port(), "1088");
  EXPECT_TRUE(p.opts->remoteHeaders.empty());
  EXPECT_EQ(p.opts->key, "");
  EXPECT_FALSE(p.opts->skipTLSVerify);
}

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
  EXPECT_EQ(p.opts->remoteHeaders,
            (HeaderMap{{"X-One", {"1"}}, {"X-Two", {"2"}}}));
  EXPECT_TRUE(p.opts->skipTLSVerify);
}

TEST(ClientCommand, PreRunErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "empty remote address"},
      {{"-remote", ""}, "empty remote address"},
      {{"-remote", "ws://ex ample.com:1088"}, "parse \"ws://ex ample.com:1088\": leftover"},
      {{"-remote", "127.0.0.1:1088"}, "parse \"127.0.0.1:1088\": mismatch"},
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
    EXPECT_EQ(p.err.Text(), want);
    EXPECT_FALSE(p.opts) << want;
  }
}

TEST(ClientCommand, HeaderParsing) {
  struct headerCase {
    std::vector<std::string> texts;
    HeaderMap want;
  };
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

TEST(ClientCommand, RunWithoutClientSession) {
  auto cmd = NewClientCommand();
  ASSERT_FALSE(cmd->FlagSet.Parse({"-remote", "ws://h:1"}));
  ASSERT_FALSE(cmd->Runner->PreRun());
  EXPECT_EQ(cmd->Runner->Run().Text(), "not implemented yet");
}

}  // namespace
}  // namespace burrow::cmd::client
