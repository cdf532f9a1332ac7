// The real client against a server that knows only the plain protocol:
// whatever its wire options, the client falls back to the plain form byte
// for byte, announces the extension only by its record's key, and never
// answers its local program before the server did.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interop/interop_rig.hpp"
#include "interop/plain_server.hpp"

namespace burrow::interop {
namespace {

struct ClientCase {
  const char* name;
  std::vector<std::string> args;
  bool announces;  // its record carries the extension's key
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

const ClientCase kClientCases[] = {
    {"Default", {}, true},
    {"LegacyWire", {"--legacy-wire"}, false},
    {"EarlyOpen", {"--early-open=true"}, true},
    {"NoEarlyOpen", {"--early-open=false"}, true},
    {"LegacyWireEarlyOpen", {"--legacy-wire", "--early-open=true"}, false},
};

// Bytes of the echoed stream: several data messages each way.
constexpr std::size_t kEchoBytes = 1 << 20;
// How long a local program waits for an answer that must not come yet.
constexpr auto kNoAnswerYet = 300ms;

template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ClientToPlainServer : public ::testing::TestWithParam<ClientCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.Start(plain.Url(), GetParam().args)) << client.proc.All();
    ASSERT_TRUE(Eventually([&] { return plain.HasRecord(); })) << client.proc.All();
  }

  // The local answer of a stream opened with `open` comes only once the
  // server's reply is out; then it is `success`.
  template <class Open, class Answer>
  void AnswerWaitsForTheServer(Open open, Answer answer) {
    plain.HoldReplies(true);
    const int ests = plain.EstsSeen();
    Fd fd = open();
    ASSERT_TRUE(fd);
    ASSERT_TRUE(Eventually([&] { return plain.EstsSeen() > ests; })) << client.proc.All();
    EXPECT_TRUE(Silent(fd.get(), kNoAnswerYet)) << "answered before the server replied";
    plain.HoldReplies(false);
    EXPECT_TRUE(answer(fd.get())) << client.proc.All();
    EXPECT_EQ(EchoBack(fd.get(), RandomBytes(kEchoBytes, 7)), "");
  }

  PlainServer plain;
  BurrowClient client;
};

TEST_P(ClientToPlainServer, RecordIsThePlainOneWithAtMostTheExtensionKey) {
  const Seen record = plain.Record();
  EXPECT_FALSE(record.binary);
  EXPECT_EQ(record.text, GetParam().announces ? WithExt(kPlainClientRecord) : kPlainClientRecord);
  // The plain answer leaves the client on the plain protocol.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.proc.Err().find(kExtInUse), std::string::npos) << client.proc.Err();
}

TEST_P(ClientToPlainServer, StreamsDeliverExactlyInPlainJsonOnly) {
  e2e::TargetServer echo(e2e::Echo);
  e2e::TargetServer http(e2e::HttpOk("through a plain server\n"));

  {
    SCOPED_TRACE("SOCKS5");
    AnswerWaitsForTheServer([&] { return e2e::Socks5Open(client.socksPort, echo.Port()); },
                            [](int fd) { return e2e::RecvN(fd, 10) == kSocks5Reply; });
  }
  {
    SCOPED_TRACE("CONNECT on the SOCKS5 port");
    AnswerWaitsForTheServer([&] { return ConnectOpen(client.socksPort, echo.Port()); },
                            [](int fd) { return IsConnectSuccess(ReadHead(fd)); });
  }
  {
    SCOPED_TRACE("CONNECT on the HTTP port");
    AnswerWaitsForTheServer([&] { return ConnectOpen(client.httpPort, echo.Port()); },
                            [](int fd) { return IsConnectSuccess(ReadHead(fd)); });
  }
  {
    SCOPED_TRACE("HTTP request on the HTTP port");
    const std::string answer = HttpGet(client.httpPort, http.Port(), "/x");
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthrough a plain server\n")) << answer;
  }
  // The local ends are closed: the client says so.
  ASSERT_TRUE(Eventually([&] {
    int finishes = 0;
    for (const Seen& s : plain.Messages()) finishes += s.text.find(R"("type":"finish")") != std::string::npos;
    return finishes >= 3;
  })) << client.proc.All();

  std::vector<std::int64_t> proxyTypes;
  int data = 0;
  for (const Seen& s : plain.Messages()) {
    EXPECT_FALSE(s.binary) << "a binary message toward a plain server";
    PlainMsg m;
    EXPECT_EQ(ParsePlain(s.text, m), "") << s.text.substr(0, 200);
    if (m.type == "est") proxyTypes.push_back(m.proxyType);
    data += m.type == "data";
  }
  EXPECT_EQ(proxyTypes, (std::vector<std::int64_t>{tunnel::ProxyTypeSocks5, tunnel::ProxyTypeHttps,
                                                   tunnel::ProxyTypeHttps, tunnel::ProxyTypeHttp}));
  EXPECT_GE(data, 3 * static_cast<int>(kEchoBytes / 32768)) << "the payloads went another way";
  EXPECT_TRUE(client.proc.Running());
}

INSTANTIATE_TEST_SUITE_P(Options, ClientToPlainServer, ::testing::ValuesIn(kClientCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::interop
