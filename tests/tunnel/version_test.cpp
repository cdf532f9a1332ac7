/*
 * Checks the version records that client and server trade at the start of a tunnel, from their
 * JSON text up to a full exchange over a connected websocket pair. Encoding is pinned first
 * against literal bytes, because the exchange tests build their expected messages with the same
 * encoder. Decoding, the choice of extension number and the client's verdict on a server record
 * are then run as plain calls, the verdict with its log lines captured. The exchange tests run a
 * client coroutine and a server coroutine together on one loop and compare what each end returns
 * and how the connection closes.
 */
#include "tunnel/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/ws_pair.hpp"

namespace burrow::tunnel {
namespace {

using wstest::ConnectPair;
using wstest::ReadText;
using wstest::ReadUntilError;
using wstest::RunOnLoop;
using wstest::TestWsServer;
using namespace std::chrono_literals;

TEST(VersionNeg, EncodesByteExact) {
  struct Case {
    VersionNeg record;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Without the extension every byte is the plain record.
      {ClientVersionNeg(0),
       "{\"version\":\"0.5.0\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n"},
      {ServerVersionNeg(true, 0),
       "{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":true}\n"},
      {ServerVersionNeg(false),
       "{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":false}\n"},
      // The announcement is one key at the end.
      {ClientVersionNeg(1),
       "{\"version\":\"0.5.0\",\"comp_version\":0,\"version_code\":4,\"status_page\":false,"
       "\"burrow_ext\":1}\n"},
      {ServerVersionNeg(true, 1),
       "{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":true,"
       "\"burrow_ext\":1}\n"},
      {ServerVersionNeg(false, 18446744073709551615u),
       "{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":false,"
       "\"burrow_ext\":18446744073709551615}\n"},
      {VersionNeg{std::string("<&>"), 1, 2, false, 0},
       "{\"version\":\"\\u003c\\u0026\\u003e\",\"comp_version\":1,\"version_code\":2,"
       "\"status_page\":false}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeVersionNeg(c.record), c.text);
}

// One input text and its expected result; want is compared only when ok is true, so failing rows
// leave it empty.
struct DecodeCase {
  std::string text;
  bool ok;
  VersionNeg want;
};

// A missing or null key yields the field's zero value, unknown keys are skipped, and of a repeated
// key the last one counts: 4 then 5 gives 5. A wrong type fails the whole record for the other
// keys, though not for burrow_ext. Text after the first value fails too, as does a top-level array
// or string, while a top-level null passes as an empty record.
TEST(VersionNeg, DecodesTolerantly) {
  const std::vector<DecodeCase> cases = {
      {"{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":true}\n",
       true,
       {"0.5.0", 3, 4, true}},
      {"{\"version_code\":9,\"extra\":[1,{\"x\":null}],\"version\":\"1.0\"}",
       true,
       {"1.0", 0, 9, false}},
      {"{}", true, {}},
      {"null", true, {}},
      {"{\"version\":null,\"comp_version\":null,\"status_page\":null}", true, {}},
      {"{\"version_code\":18446744073709551615}", true, {"", 0, 18446744073709551615u, false}},
      {"{\"version_code\":4,\"version_code\":5}", true, {"", 0, 5, false}},
      {"{\"version\":\"0.5.0\",\"comp_version\":0,\"version_code\":4,\"status_page\":false,"
       "\"burrow_ext\":1}\n",
       true,
       {"0.5.0", 0, 4, false, 1}},
      {"{\"burrow_ext\":7,\"version_code\":4}", true, {"", 0, 4, false, 7}},
      // A "burrow_ext" of another shape is no announcement; the record
      // still decodes.
      {"{\"version_code\":4,\"burrow_ext\":null}", true, {"", 0, 4, false, 0}},
      {"{\"version_code\":4,\"burrow_ext\":\"1\"}", true, {"", 0, 4, false, 0}},
      {"{\"version_code\":4,\"burrow_ext\":-1}", true, {"", 0, 4, false, 0}},
      {"{\"version_code\":4,\"burrow_ext\":1.5}", true, {"", 0, 4, false, 0}},
      {"{\"version_code\":4,\"burrow_ext\":{\"v\":1}}", true, {"", 0, 4, false, 0}},
      {"not json", false, {}},
      {"{\"version\":\"0.5.0\"", false, {}},
      {"{} {}", false, {}},
      {"[1,2]", false, {}},
      {"\"0.5.0\"", false, {}},
      {"{\"version\":5}", false, {}},
      {"{\"version_code\":\"4\"}", false, {}},
      {"{\"version_code\":-1}", false, {}},
      {"{\"version_code\":4.5}", false, {}},
      {"{\"status_page\":1}", false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a non-default value in each field, so a field the decoder merely leaves alone
    // shows up. For the row with only version_code 9 and version "1.0", CompVersion must go from 7
    // to 0 and EnableStatusPage from true to false.
    VersionNeg got{"junk", 7, 7, true, 7};
    Error err = DecodeVersionNeg(c.text, got);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.Text();
    // What a failed decode leaves in got is not pinned down, so callers can't rely on it.
    if (!c.ok) continue;
    EXPECT_EQ(got.Version, c.want.Version) << c.text;
    EXPECT_EQ(got.CompVersion, c.want.CompVersion) << c.text;
    EXPECT_EQ(got.VersionCode, c.want.VersionCode) << c.text;
    EXPECT_EQ(got.EnableStatusPage, c.want.EnableStatusPage) << c.text;
    EXPECT_EQ(got.Ext, c.want.Ext) << c.text;
  }
}

// In these rows the result is the lower of the two numbers, so 5 against 1 and 1 against 5 both
// give 1, and a 0 on either side turns the extension off.
TEST(VersionNeg, AgreedExt) {
  struct Case {
    std::uint64_t client;  // what the client announced
    std::uint64_t server;  // what the server's record names
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {1, 0, 0},
      // A record that names one the client never announced is not taken up.
      {0, 1, 0}, {1, 1, 1}, {5, 1, 1}, {1, 5, 1}, {7, 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgreedExt(c.client, ServerVersionNeg(false, c.server)), c.want) << c.client << " " << c.server;
  }
}

// Log sink that keeps the written lines in memory, in order, for comparison with the expected
// ones.
class CaptureOutput : public log::Output {
 public:
  void Write(std::string_view line) override {
    // Drop the time field, which changes from run to run.
    const auto at = line.find(" level=");
    // Skipping one character past the match drops the space, so the kept text starts with "level="
    // as the expected lines do. A line without that field is kept whole. The text is copied
    // because the argument is only a view.
    lines.emplace_back(line.substr(at == std::string_view::npos ? 0 : at + 1));
  }
  bool IsTerminal() const override { return false; }
  std::vector<std::string> lines;
};

// Captures the plain log lines written while it lives.
class LogCapture {
 public:
  // The logger's settings are global, so the old level is read before it is overwritten and the
  // old output is kept as SetOutput returns it. Trace lets the lowest levels through as well, so
  // an unexpected debug line also reaches the comparison.
  LogCapture() : out_(std::make_shared<CaptureOutput>()) {
    old_level_ = log::GetLevel();
    log::SetLevel(log::Level::Trace);
    log::ResetFormatForTest();
    old_ = log::SetOutput(out_);
  }
  // Puts back the output and level that the constructor saved, then resets the format once more so
  // that nothing settled during the capture carries over to later tests.
  ~LogCapture() {
    log::SetOutput(old_);
    log::SetLevel(old_level_);
    log::ResetFormatForTest();
  }
  // Refers to the sink's own vector, so it is valid only while the sink lives and grows with
  // further logging.
  const std::vector<std::string>& Lines() const { return out_->lines; }

 private:
  std::shared_ptr<CaptureOutput> out_;
  std::shared_ptr<log::Output> old_;
  log::Level old_level_;
};

// With 3, 4 and "0.5.0" this gives: level=info msg="server version" compatible version code=3
// version code=4 version number=0.5.0, and a newline. The version is put in unquoted, which suits
// the plain release texts used here.
std::string ServerVersionLine(int comp, int code, const std::string& version) {
  return "level=info msg=\"server version\" compatible version code=" + std::to_string(comp) +
         " version code=" + std::to_string(code) + " version number=" + version + "\n";
}

// Fits only rows whose server record says 0.4.1. The client's own release text is written out
// here, so it has to change together with the literals in the encoding test.
const std::string kDifferentVersionLine =
    "level=warning msg=\"different version of client and server burrow\" "
    "client burrow version=0.5.0 server burrow version=0.4.1\n";

// Unlike the version number above, the address stands in quotes in the logged line.
std::string EndpointLine(const std::string& url) {
  return "level=info msg=\"server status is available, you can visit the endpoint to get status.\" "
         "endpoint=\"" +
         url + "\"\n";
}

// The lines list holds the complete expected log in order, for refused records too. OtherError
// stands for an error that is not ErrIncompatibleVersion.
struct CheckCase {
  const char* name;
  VersionNeg server;
  std::string remote;
  enum { Ok, Incompatible, OtherError } outcome;
  std::vector<std::string> lines;
};

// The client's own code is 4, and a server passes when its oldest compatible code is at most 4 and
// its own code at least 4. So 3 with 9 passes, while 5 with 4 and 3 with 3 are refused. The
// version line comes first even on refusal or a bad address. A different release text only adds a
// warning, and the endpoint line comes last.
TEST(CheckServerVersion, AcceptsRefusesAndLogs) {
  const std::string remote = "ws://127.0.0.1:1088";
  const std::vector<CheckCase> cases = {
      {"same codes",
       {"0.5.0", 4, 4, false},
       remote,
       CheckCase::Ok,
       {ServerVersionLine(4, 4, "0.5.0")}},
      {"server needs a newer client",
       {"0.5.0", 5, 4, false},
       remote,
       CheckCase::Incompatible,
       {ServerVersionLine(5, 4, "0.5.0")}},
      // Refused although the server names 3 as its oldest compatible code.
      {"older server",
       {"0.5.0", 3, 3, false},
       remote,
       CheckCase::Incompatible,
       {ServerVersionLine(3, 3, "0.5.0")}},
      {"newer server still compatible",
       {"0.5.0", 3, 9, false},
       remote,
       CheckCase::Ok,
       {ServerVersionLine(3, 9, "0.5.0")}},
      {"other release text",
       {"0.4.1", 3, 4, false},
       remote,
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.4.1"), kDifferentVersionLine}},
      // The page's real address: https for a tunnel over TLS, below the
      // tunnel's path (a base path, or a reverse proxy's prefix), one "/".
      {"status page over wss",
       {"0.5.0", 3, 4, true},
       "wss://tunnel.example:1088",
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.5.0"), EndpointLine("https://tunnel.example:1088/status/")}},
      {"root path, no double slash",
       {"0.5.0", 3, 4, true},
       "ws://host:1088/",
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.5.0"), EndpointLine("http://host:1088/status/")}},
      {"below the base path",
       {"0.5.0", 3, 4, true},
       "ws://host:1088/tunnel/",
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.5.0"), EndpointLine("http://host:1088/tunnel/status/")}},
      {"below a proxy prefix, query dropped",
       {"0.5.0", 3, 4, true},
       "wss://example.org/burrow?x=1",
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.5.0"), EndpointLine("https://example.org/burrow/status/")}},
      {"all three lines",
       {"0.4.1", 3, 4, true},
       remote,
       CheckCase::Ok,
       {ServerVersionLine(3, 4, "0.4.1"), kDifferentVersionLine,
        EndpointLine("http://127.0.0.1:1088/status/")}},
      {"refused before the endpoint",
       {"0.5.0", 5, 4, true},
       remote,
       CheckCase::Incompatible,
       {ServerVersionLine(5, 4, "0.5.0")}},
      {"unparsable address",
       {"0.5.0", 3, 4, true},
       "ws://[bad",
       CheckCase::OtherError,
       {ServerVersionLine(3, 4, "0.5.0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so lines from an earlier row can't leak into this one.
    LogCapture capture;
    const Error err = CheckServerVersion(c.server, c.remote);
    switch (c.outcome) {
      case CheckCase::Ok:
        EXPECT_FALSE(err) << err.Text();
        break;
      case CheckCase::Incompatible:
        EXPECT_EQ(err, ErrIncompatibleVersion) << err.Text();
        // The wording is pinned as well as the identity of the error, so rephrasing the message
        // breaks this test.
        EXPECT_EQ(err.Text(), "incompatible protocol version of client and server");
        break;
      case CheckCase::OtherError:
        EXPECT_TRUE(err);
        EXPECT_NE(err, ErrIncompatibleVersion);
        break;
    }
    // Compares whole lists, so a missing, extra or reordered line fails the case.
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

// For a failing row want is ignored. The extension comes last with a default of 0, so rows without
// one can leave it out.
struct ClientExchangeCase {
  const char* name;
  std::string reply;  // what the server end answers
  bool ok;
  VersionNeg want;
  std::uint64_t ext = 0;  // what the client announces
};

// The client writes its record first and judges nothing here; a reply that
// does not decode closes the connection with 1007.
TEST(ExchangeVersion, ClientSide) {
  const std::vector<ClientExchangeCase> cases = {
      {"server record", EncodeVersionNeg(ServerVersionNeg(true)), true, {"0.5.0", 3, 4, true}},
      {"no status_page key",
       "{\"version\":\"0.4.0\",\"comp_version\":3,\"version_code\":4}\n",
       true,
       {"0.4.0", 3, 4, false}},
      {"not JSON", "hello", false, {}},
      {"extension answered",
       EncodeVersionNeg(ServerVersionNeg(false, 1)),
       true,
       {"0.5.0", 3, 4, false, 1},
       1},
      {"extension not answered",
       EncodeVersionNeg(ServerVersionNeg(false)),
       true,
       {"0.5.0", 3, 4, false, 0},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      // Both ends of the pair are dereferenced below, so the case stops here without a connection.
      if (!Connected(p)) co_return;
      // Reads before it replies, which shows that the client's record goes out without waiting for
      // the server. The final read runs until the connection ends, so that the client's close
      // status has arrived when it is checked.
      auto peer = [&]() -> asio::awaitable<Error> {
        EXPECT_EQ(co_await ReadText(*p.server), EncodeVersionNeg(ClientVersionNeg(c.ext)));
        EXPECT_FALSE(co_await p.server->WriteText(Context::Background(ex), c.reply));
        co_return co_await ReadUntilError(*p.server);
      };
      using namespace asio::experimental::awaitable_operators;
      auto exchange = [&]() -> asio::awaitable<std::pair<VersionNeg, Error>> {
        auto r = co_await ExchangeVersion(Context::WithTimeout(ex, 5s), *p.client, c.ext);
        // After a success the normal close is sent here and ends the peer's last read. After a
        // failure nothing is closed here, so the 1007 the server end sees must come from
        // ExchangeVersion itself.
        if (!r.second) co_await p.client->Close(WsConn::kNormalClosure, "");
        co_return r;
      };
      // Both coroutines have to run at the same time, since each waits for a message from the
      // other; awaiting them one after the other would stall. The results come back in operand
      // order.
      auto [result, peer_err] = co_await (exchange() && peer());
      auto& [got, err] = result;
      EXPECT_EQ(!err, c.ok) << err.Text();
      if (c.ok) {
        EXPECT_EQ(got.Version, c.want.Version);
        EXPECT_EQ(got.CompVersion, c.want.CompVersion);
        EXPECT_EQ(got.VersionCode, c.want.VersionCode);
        EXPECT_EQ(got.EnableStatusPage, c.want.EnableStatusPage);
        EXPECT_EQ(got.Ext, c.want.Ext);
        EXPECT_EQ(p.server->PeerClose().code, WsConn::kNormalClosure);
      } else {
        EXPECT_EQ(p.server->PeerClose().code, WsConn::kInvalidPayload) << peer_err.Text();
        EXPECT_EQ(p.server->PeerClose().reason, "failed to unmarshal JSON");
      }
    });
  }
}

// The close status matters only in refused rows. The two extension numbers default to 0, which is
// a server without the extension.
struct ServerExchangeCase {
  const char* name;
  std::string record;  // what the client end sends
  bool status_page;
  bool ok;
  WsConn::CloseStatus close;  // seen by the client when refused
  std::uint64_t ext = 0;      // what the server speaks
  std::uint64_t agreed = 0;   // and what it answers
};

// The client's version and codes don't affect acceptance: codes 99 and 1 get the usual answer.
// Only the extension number shapes the reply, so a server speaking 3 answers a client's 2 with 2,
// and a server speaking 0 answers 1 with a record that lacks the key.
TEST(ExchangeVersion, ServerSide) {
  const std::vector<ServerExchangeCase> cases = {
      {"client record", EncodeVersionNeg(ClientVersionNeg()), true, true, {}},
      // The server does not look at what the client says.
      {"empty object", "{}", false, true, {}},
      {"other values",
       "{\"version\":\"9.9\",\"comp_version\":99,\"version_code\":1}",
       true,
       true,
       {}},
      {"not JSON",
       "{\"version\"",
       false,
       false,
       {WsConn::kInvalidPayload, "failed to unmarshal JSON"}},
      // The default read limit is still in force during the exchange.
      {"record over the read limit",
       "{\"version\":\"" + std::string(40000, 'v') + "\"}",
       false,
       false,
       {WsConn::kMessageTooBig, ""}},
      {"no announcement", EncodeVersionNeg(ClientVersionNeg(0)), false, true, {}, 1, 0},
      {"announced", EncodeVersionNeg(ClientVersionNeg(1)), true, true, {}, 1, 1},
      // The answer names the lower of the two.
      {"client speaks a newer one",
       "{\"version\":\"0.7.0\",\"comp_version\":0,\"version_code\":4,\"burrow_ext\":5}",
       false,
       true,
       {},
       1,
       1},
      {"server speaks a newer one", EncodeVersionNeg(ClientVersionNeg(2)), false, true, {}, 3, 2},
      {"legacy server", EncodeVersionNeg(ClientVersionNeg(1)), false, true, {}, 0, 0},
      {"announcement of another shape", "{\"version_code\":4,\"burrow_ext\":\"1\"}", false, true, {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      // Both start values are ones no passing row expects, so a server coroutine that never stored
      // its result can't look like a success.
      Error err = Error::New("not run");
      std::uint64_t agreed = 99;
      auto serve = [&]() -> asio::awaitable<void> {
        auto r = co_await ExchangeVersionServer(Context::Background(ex), *p.server, c.status_page, c.ext);
        err = r.second;
        agreed = r.first;
        // Ends the client's last read after a good exchange. On a refusal the close must already
        // have come from ExchangeVersionServer, and its code and reason are what the client
        // checks.
        if (!err) co_await p.server->Close(WsConn::kNormalClosure, "the sky is falling");
      };
      auto client = [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await p.client->WriteText(Context::Background(ex), c.record));
        if (c.ok) {
          // Byte for byte the plain record unless an extension was agreed.
          EXPECT_EQ(co_await ReadText(*p.client),
                    EncodeVersionNeg(ServerVersionNeg(c.status_page, c.agreed)));
        }
        // Reads on to the end of the connection, so the server's close status is in before
        // PeerClose is looked at. In refused rows this is the client's only read, as no answer
        // record is expected.
        co_await ReadUntilError(*p.client);
      };
      using namespace asio::experimental::awaitable_operators;
      co_await (serve() && client());
      EXPECT_EQ(!err, c.ok) << err.Text();
      if (c.ok) {
        EXPECT_EQ(agreed, c.agreed);
      } else {
        EXPECT_EQ(p.client->PeerClose().code, c.close.code);
        EXPECT_EQ(p.client->PeerClose().reason, c.close.reason);
      }
    });
  }
}

// Two burrows, each with or without the extension: both ends come to the
// same version.
TEST(ExchangeVersion, BothEndsAgree) {
  struct Case {
    std::uint64_t client, server, want;
  };
  // In the last row the client announces 2 and the server speaks 1: the server settles on 1 and
  // answers with it, and the client takes the lower of 2 and 1, again 1.
  const std::vector<Case> cases = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}, {2, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.client) + " " + std::to_string(c.server));
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      auto p = co_await ConnectPair(server);
      if (!Connected(p)) co_return;
      // 99 is not an expected result in any row, so a side that never assigns its number fails the
      // comparison.
      std::uint64_t serverAgreed = 99, clientAgreed = 99;
      auto serve = [&]() -> asio::awaitable<void> {
        auto r = co_await ExchangeVersionServer(Context::Background(ex), *p.server, false, c.server);
        EXPECT_FALSE(r.second) << r.second.Text();
        serverAgreed = r.first;
      };
      auto client = [&]() -> asio::awaitable<void> {
        auto r = co_await ExchangeVersion(Context::WithTimeout(ex, 5s), *p.client, c.client);
        EXPECT_FALSE(r.second) << r.second.Text();
        // The two ends get their number differently: the server's call returns it directly, while
        // the client's call returns the server's record, from which the number still has to be
        // worked out.
        clientAgreed = AgreedExt(c.client, r.first);
      };
      using namespace asio::experimental::awaitable_operators;
      // Neither side closes here. Each is done after one write and one read, so both coroutines
      // finish without a close to wake them.
      co_await (serve() && client());
      EXPECT_EQ(serverAgreed, c.want);
      EXPECT_EQ(clientAgreed, c.want);
    });
  }
}

}  // namespace
}  // namespace burrow::tunnel
