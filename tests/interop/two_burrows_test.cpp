// The real client and server with each wire option on each end: every
// stream delivers its bytes exactly whichever form the tunnel takes, and
// the extension is in use exactly when both ends speak it.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/interop_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::interop {
namespace {

using robustness::Count;
using robustness::End;
using robustness::Pattern;

struct PairCase {
  const char* name;
  std::vector<std::string> serverArgs;
  std::vector<std::string> clientArgs;
  bool ext;        // both ends speak the extension
  bool earlyOpen;  // and the client answers its programs at once
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

const PairCase kPairCases[] = {
    {"BothDefault", {}, {}, true, true},
    {"LegacyServer", {"--legacy-wire"}, {}, false, false},
    {"LegacyClient", {}, {"--legacy-wire"}, false, false},
    {"BothLegacy", {"--legacy-wire"}, {"--legacy-wire"}, false, false},
    {"BothDefaultNoEarlyOpen", {}, {"--early-open=false"}, true, false},
};

// Many times the initial window of a stream, so that credit has to flow.
constexpr std::uint64_t kStreamBytes = 4 << 20;
constexpr int kEachWay = 3;
constexpr auto kQuiet = 15s;

class TwoBurrows : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(GetParam().serverArgs)) << server.proc.All();
    ASSERT_TRUE(client.Start(server.Url(), GetParam().clientArgs)) << client.proc.All();
  }

  void ExpectWireForm() {
    if (GetParam().ext) {
      EXPECT_TRUE(client.proc.WaitFor(kExtInUse, 5s)) << client.proc.Err();
    } else {
      EXPECT_EQ(client.proc.Err().find(kExtInUse), std::string::npos) << client.proc.Err();
    }
  }

  BurrowServer server;
  BurrowClient client;
};

TEST_P(TwoBurrows, StreamsOfEveryKindDeliverExactly) {
  e2e::TargetServer source(robustness::Source);
  e2e::TargetServer sink(robustness::Sink);
  e2e::TargetServer echo(e2e::Echo);
  // A body that fits the client's response buffer, and one of many
  // windows that goes past it, waits for credit and, read late, finds the
  // program's socket full.
  const std::vector<std::string> bodies = {"between two burrows\n", RandomBytes(16 << 20, 5)};
  std::vector<std::unique_ptr<e2e::TargetServer>> http;
  for (const auto& body : bodies) http.push_back(std::make_unique<e2e::TargetServer>(e2e::HttpOk(body)));

  // Downloads and uploads side by side, all open before any starts.
  std::vector<Fd> down, up;
  for (int i = 0; i < kEachWay; ++i) {
    down.push_back(e2e::Socks5Open(client.socksPort, source.Port()));
    up.push_back(e2e::Socks5Open(client.socksPort, sink.Port()));
    ASSERT_TRUE(down.back() && up.back());
    ASSERT_EQ(e2e::RecvN(down.back().get(), 10), e2e::kSocks5Success) << client.proc.All();
    ASSERT_EQ(e2e::RecvN(up.back().get(), 10), e2e::kSocks5Success) << client.proc.All();
  }
  for (auto& d : down) ASSERT_TRUE(e2e::SendAll(d.get(), Count(kStreamBytes)));
  std::vector<std::future<std::string>> answers;
  for (auto& u : up)
    answers.push_back(std::async(std::launch::async, [fd = u.get()] {
      if (!e2e::SendAll(fd, Count(kStreamBytes) + Pattern(0, kStreamBytes))) return std::string("send failed");
      return e2e::RecvN(fd, 8);
    }));
  std::vector<int> fds;
  for (auto& d : down) fds.push_back(d.get());
  const auto got = robustness::ReadPatterns(fds, std::vector<std::uint64_t>(fds.size(), kStreamBytes), kQuiet);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, kStreamBytes) << "download " << i;
    EXPECT_TRUE(got[i].exact) << "download " << i;
    EXPECT_EQ(got[i].end, End::kOpen) << "download " << i;
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), Count(kStreamBytes)) << "an upload arrived altered";

  {
    SCOPED_TRACE("bytes right behind the SOCKS5 request");
    Fd fd = e2e::Dial(client.socksPort);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(e2e::SendAll(fd.get(), std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(e2e::RecvN(fd.get(), 2), std::string("\x05\x00", 2));
    ASSERT_TRUE(e2e::SendAll(fd.get(), e2e::Ipv4Request(echo.Port()) + "early bytes"));
    EXPECT_EQ(e2e::RecvN(fd.get(), 10), e2e::kSocks5Success);
    EXPECT_EQ(e2e::RecvN(fd.get(), 11), "early bytes");
    EXPECT_EQ(EchoBack(fd.get(), RandomBytes(1 << 20, 3)), "");
  }
  {
    SCOPED_TRACE("CONNECT on the HTTP port");
    Fd fd = ConnectOpen(client.httpPort, echo.Port());
    ASSERT_TRUE(fd);
    EXPECT_TRUE(IsConnectSuccess(ReadHead(fd.get())));
    EXPECT_EQ(EchoBack(fd.get(), RandomBytes(1 << 20, 4)), "");
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("HTTP request on the HTTP port, body of " + std::to_string(bodies[i].size()) + " bytes");
    const std::string answer = HttpGet(client.httpPort, http[i]->Port(), "/y", i == 0 ? 0ms : 300ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + bodies[i])) << answer.size() << " bytes: " << answer.substr(0, 200);
  }
  ExpectWireForm();
  EXPECT_TRUE(client.proc.Running()) << client.proc.All();
  EXPECT_TRUE(server.proc.Running()) << server.proc.All();
}

// A dial the target refuses: a failure reply where the client has not
// answered yet (general failure on the plain protocol, "connection refused"
// with the extension), a reset where it answered early.
TEST_P(TwoBurrows, ARefusedDialEndsTheLocalConnection) {
  Fd fd = e2e::Socks5Open(client.socksPort, FreePort());
  ASSERT_TRUE(fd);
  const robustness::Drained d = robustness::Drain(fd.get(), kQuiet);
  if (GetParam().earlyOpen) {
    EXPECT_EQ(d.data, e2e::kSocks5Success);
    EXPECT_EQ(d.end, End::kReset);
  } else {
    const char code = GetParam().ext ? '\x05' : '\x01';
    EXPECT_EQ(d.data, std::string("\x05") + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(d.end, End::kClean);
  }
  ExpectWireForm();
  EXPECT_TRUE(client.proc.Running()) << client.proc.All();
}

INSTANTIATE_TEST_SUITE_P(Wire, TwoBurrows, ::testing::ValuesIn(kPairCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::interop
