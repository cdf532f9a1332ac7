/*
 * Runs the real server command as a command line would, but with a callback in place of the
 * serving code, and checks the options that reach it. Arguments go through the option parser, then
 * PreRun, which checks and completes them, then Run, which hands them over. A failure at one stage
 * keeps the later ones from running, so absent options show that serving would not have started.
 * The key tests also use temporary files, the environment and the captured log.
 */
#include "cmd/server/server.hpp"

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmds/log_capture.hpp"
#include "cmds/sub_command.hpp"
#include "cmds/temp_file.hpp"

namespace burrow::cmd::server {
namespace {

// Parses `args` with the real server command, runs PreRun and hands back
// the options Run received.
struct prepared {
  // The first failure of the three stages, or no error if all passed.
  Error err;
  // Empty unless Run was reached, so tests assert on it or on the error before reading through it.
  std::optional<ServerOptions> opts;
};

// Each condition assigns the stage's error and returns if there is one, which keeps Run from
// seeing options that were not checked. The callback copies the options, so they remain after the
// command is destroyed on return.
prepared prepare(const std::vector<std::string>& args) {
  prepared p;
  auto cmd = NewServerCommand([&p](const ServerOptions& o) {
    p.opts = o;
    return Error();
  });
  if ((p.err = cmd->FlagSet.Parse(args))) return p;
  if ((p.err = cmd->Runner->PreRun())) return p;
  p.err = cmd->Runner->Run();
  return p;
}

// Also true for an empty string, so the caller checks the length as well.
bool isUpperHex(const std::string& s) {
  return s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

TEST(ServerCommand, Defaults) {
  const prepared p = prepare({});
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->address, ":1088");
  EXPECT_EQ(p.opts->wsBasePath, "/");
  EXPECT_TRUE(p.opts->http);
  EXPECT_FALSE(p.opts->authEnable);
  EXPECT_EQ(p.opts->authKey, "");
  EXPECT_FALSE(p.opts->keyGenerated);
  EXPECT_FALSE(p.opts->tls);
  EXPECT_EQ(p.opts->tlsCertFile, "");
  EXPECT_EQ(p.opts->tlsKeyFile, "");
  EXPECT_FALSE(p.opts->status);
  EXPECT_FALSE(p.opts->legacyWire);
}

TEST(ServerCommand, AllOptions) {
  // Mixes one and two dashes, and "=" with separate values, as all spellings must reach the same
  // options. Every value differs from its default, so an option that is not wired through shows
  // up.
  const prepared p = prepare({"-addr", "127.0.0.1:9", "-ws_base_path=ws", "-http=false", "-auth",
                              "-auth_key", "k", "-tls", "-tls-cert-file", "c.pem",
                              "--tls-key-file", "k.pem", "-status", "--legacy-wire"});
  ASSERT_FALSE(p.err) << p.err.Text();
  ASSERT_TRUE(p.opts);
  EXPECT_EQ(p.opts->address, "127.0.0.1:9");
  // Given as "ws": PreRun has added the slash at both ends.
  EXPECT_EQ(p.opts->wsBasePath, "/ws/");
  EXPECT_FALSE(p.opts->http);
  EXPECT_TRUE(p.opts->authEnable);
  EXPECT_EQ(p.opts->authKey, "k");
  EXPECT_TRUE(p.opts->tls);
  EXPECT_EQ(p.opts->tlsCertFile, "c.pem");
  EXPECT_EQ(p.opts->tlsKeyFile, "k.pem");
  EXPECT_TRUE(p.opts->status);
  EXPECT_TRUE(p.opts->legacyWire);
}

// A switch never takes the next word, and the word left over is refused,
// so "-status" after it is not silently dropped.
TEST(ServerCommand, SwitchDoesNotTakeTheNextWord) {
  const prepared p = prepare({"-tls", "false", "-status"});
  EXPECT_EQ(p.err.Text(), "unexpected argument \"false\"");
  // The refusal comes from the parser, so neither PreRun nor Run was called.
  EXPECT_FALSE(p.opts);
}

TEST(ServerCommand, PreRunErrors) {
  // The row with both a key and a missing key file expects the "more than one way" error, not the
  // failure to open the file. This fixes the order: the conflict is found before the file is read.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-addr", "127.0.0.1:99999"},
       "--addr 127.0.0.1:99999: invalid port (a port is a number from 0 to 65535)"},
      {{"-addr", ":-1"}, "--addr :-1: invalid port (a port is a number from 0 to 65535)"},
      {{"-addr", "1088"},
       "--addr 1088: address 1088: missing port in address (e.g. 127.0.0.1:1080, or :1080 for "
       "every interface)"},
      {{"-tls"}, "--tls needs both --tls-cert-file and --tls-key-file"},
      {{"-tls", "-tls-cert-file", "c.pem"}, "--tls needs both --tls-cert-file and --tls-key-file"},
      {{"-tls-key-file", "k.pem"}, "--tls-key-file given without --tls; add --tls to serve wss://"},
      {{"-auth", "-auth_key", "k", "-auth_key_file", "/nonexistent"},
       "the key is given more than one way (--auth_key, --auth_key_file); give it one way only"},
      {{"-auth", "-auth_key_file", "/nonexistent"},
       "--auth_key_file: open /nonexistent: No such file or directory"},
  };
  for (const auto& [args, want] : cases) {
    const prepared p = prepare(args);
    EXPECT_EQ(p.err.Text(), want);
    // Shows that Run was not reached with the refused options.
    EXPECT_FALSE(p.opts) << want;
  }
  // Listen addresses that pass: any port from 0 to 65535, a service name,
  // the empty address (the protocol's standard port).
  for (const std::string addr : {":0", "127.0.0.1:65535", "[::1]:1088", "localhost:http", ""}) {
    const prepared p = prepare({"-addr", addr});
    EXPECT_FALSE(p.err) << addr << ": " << p.err.Text();
  }
}

// A slash is added only at an end that lacks one. The empty path becomes a single "/", and "//"
// stays as it is because inner or repeated slashes are not merged.
TEST(ServerCommand, BasePathNormalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},       {"/", "/"},         {"ws", "/ws/"},    {"/ws", "/ws/"},
      {"ws/", "/ws/"}, {"/ws/", "/ws/"},   {"a/b", "/a/b/"}, {"//", "//"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormaliseBasePath(in), want) << in;
    // The same input again through the command, to show that PreRun applies the function to the
    // option.
    const prepared p = prepare({"-ws_base_path", in});
    ASSERT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.opts->wsBasePath, want) << in;
  }
}

TEST(ServerCommand, GeneratesAKeyOnlyWhenAuthIsOnAndNoneGiven) {
  // Two runs with the same arguments, so that their keys can be compared below.
  const prepared first = prepare({"-auth"});
  const prepared second = prepare({"-auth"});
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_FALSE(second.err) << second.err.Text();
  for (const prepared* p : {&first, &second}) {
    EXPECT_TRUE(p->opts->keyGenerated);
    // Each random byte is written as two hex digits.
    EXPECT_EQ(p->opts->authKey.size(), 2 * kGeneratedKeyBytes);
    EXPECT_TRUE(isUpperHex(p->opts->authKey)) << p->opts->authKey;
  }
  EXPECT_NE(first.opts->authKey, second.opts->authKey);

  // A given key is used as it is, whatever it looks like.
  const prepared given = prepare({"-auth", "-auth_key", "not hex!"});
  // This text would fail the hex check above, so it cannot be a generated key, and no such check
  // may be applied to given ones.
  EXPECT_EQ(given.opts->authKey, "not hex!");
  EXPECT_FALSE(given.opts->keyGenerated);

  // An empty key counts as none given, but with authentication off nothing is generated in its
  // place.
  const prepared off = prepare({"-auth_key", ""});
  EXPECT_EQ(off.opts->authKey, "");
  EXPECT_FALSE(off.opts->keyGenerated);
}

// A key from a file or the environment is used like one given with
// auth_key: not generated, not logged.
TEST(ServerCommand, KeyFromFileOrEnvironment) {
  // The line end written here must not become part of the key.
  const burrow::testing::TempFile file("from-file\n");
  const prepared fromFile = prepare({"-auth", "-auth_key_file", file.Path()});
  ASSERT_FALSE(fromFile.err) << fromFile.err.Text();
  EXPECT_EQ(fromFile.opts->authKey, "from-file");
  EXPECT_FALSE(fromFile.opts->keyGenerated);

  ::setenv("BURROW_AUTH_KEY", "from-env", 1);
  // No key option is given: the variable alone supplies the key and keeps one from being
  // generated.
  const prepared fromEnv = prepare({"-auth"});
  // Has to run while the variable is still set, since the conflict needs both ways present.
  const prepared twice = prepare({"-auth", "-auth_key_file", file.Path()});
  ::unsetenv("BURROW_AUTH_KEY");
  // The assertions wait until the variable is unset. A failed ASSERT returns from the test at
  // once, and would otherwise leave the key in the environment for later tests.
  ASSERT_FALSE(fromEnv.err) << fromEnv.err.Text();
  EXPECT_EQ(fromEnv.opts->authKey, "from-env");
  EXPECT_FALSE(fromEnv.opts->keyGenerated);
  EXPECT_EQ(twice.err.Text(),
            "the key is given more than one way (--auth_key_file, BURROW_AUTH_KEY); give it one "
            "way only");
}

// A key that is not checked is worth a warning, whichever way it came.
TEST(ServerCommand, WarnsOfAKeyWithoutAuth) {
  const burrow::testing::TempFile file("k\n");
  // The flag says whether a warning is wanted. With -auth alone a key is generated, and as it is
  // checked there is none.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"-auth"}, false},
      {{"-auth", "-auth_key", "k"}, false},
      {{"-auth_key", "k"}, true},
      {{"-auth_key_file", file.Path()}, true},
      {{"-auth=false", "-auth_key_file", file.Path()}, true},
  };
  for (const auto& [args, warned] : cases) {
    // Made before the command runs and anew for each row, so it holds only that row's lines. The
    // previous log output comes back at the end of the pass.
    const burrow::testing::LogCapture capture;
    ASSERT_FALSE(prepare(args).err);
    const auto warnings = capture.At("warning");
    // Asserted rather than expected, because front() below needs at least one line.
    ASSERT_EQ(warnings.size(), warned ? 1u : 0u) << ::testing::PrintToString(args);
    if (warned) {
      // Searches within the line, since it carries other fields besides the message.
      EXPECT_NE(warnings.front().find("msg=\"a connection key is given but --auth is off: "
                                      "clients are not asked for it.\""),
                std::string::npos)
          << warnings.front();
    }
  }
}

// Without a callback, parsing and PreRun still work in full, and only Run reports an error.
// Checking the first two separately shows that the error comes from Run.
TEST(ServerCommand, RunWithoutServingCode) {
  auto cmd = NewServerCommand();
  ASSERT_FALSE(cmd->FlagSet.Parse({}));
  ASSERT_FALSE(cmd->Runner->PreRun());
  EXPECT_EQ(cmd->Runner->Run().Text(), "not implemented yet");
}

}  // namespace
}  // namespace burrow::cmd::server
