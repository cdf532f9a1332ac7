// A client that knows only the plain protocol against the real server:
// the server's record is the plain one byte for byte unless the client
// announced the extension, and everything it sends is plain JSON text.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sortable_id.hpp"
#include "base/ws_dial.hpp"
#include "base/ws_pair.hpp"
#include "interop/interop_rig.hpp"
#include "interop/plain_server.hpp"

namespace burrow::interop {
namespace {

// A tunnel's client end, written from the plain protocol alone.
struct PlainClient {
  std::shared_ptr<WsConn> conn;
  int binaries = 0;  // binary messages from the server

  asio::awaitable<Error> Send(std::string text) {
    co_return co_await conn->WriteText(Context::Background(conn->get_executor()), text);
  }

  // The next message, which must be text; "" when none came in time.
  asio::awaitable<std::string> ReadText() {
    for (;;) {
      std::string text;
      WsConn::MessageKind kind{};
      const Context ctx = Context::WithTimeout(conn->get_executor(), 10s);
      Error err = co_await conn->Read(ctx, text, kind);
      ctx.Cancel();
      if (err) co_return std::string();
      if (kind == WsConn::MessageKind::Text) co_return text;
      ++binaries;
    }
  }

  // The next tunnel message (heartbeats skipped); none when the tunnel ended.
  asio::awaitable<std::optional<PlainMsg>> Next() {
    for (;;) {
      const std::string text = co_await ReadText();
      if (text.empty()) co_return std::nullopt;
      PlainMsg m;
      const std::string why = ParsePlain(text, m);
      EXPECT_EQ(why, "") << text.substr(0, 200);
      if (m.type != "heart_beat") co_return m;
    }
  }

  // Data of stream `id` until `n` bytes came; stops early at its "finish".
  asio::awaitable<std::string> DataOf(const std::string& id, std::size_t n, bool& finished) {
    std::string got;
    finished = false;
    while (got.size() < n) {
      auto m = co_await Next();
      if (!m) break;
      EXPECT_EQ(m->id, id);
      if (m->type == "finish") {
        finished = true;
        break;
      }
      EXPECT_EQ(m->type, "data");
      EXPECT_EQ(m->tag, tunnel::TagPayload);
      got += m->bytes;
    }
    co_return got;
  }
};

// Dials `url` and sends `record`; the tunnel and the server's answer ("" if none).
asio::awaitable<std::pair<PlainClient, std::string>> Open(std::string url, std::string record) {
  const auto ex = co_await asio::this_coro::executor;
  DialOptions opts;
  opts.url = std::move(url);
  auto dialed = co_await DialWebSocket(Context::WithTimeout(ex, 10s), std::move(opts));
  EXPECT_FALSE(dialed.second) << dialed.second.Text();
  PlainClient c{dialed.first};
  if (!c.conn) co_return std::pair{c, std::string()};
  c.conn->SetReadLimit(4 << 20);
  if (Error err = co_await c.Send(record)) co_return std::pair{c, std::string()};
  const std::string answer = co_await c.ReadText();
  co_return std::pair{c, answer};
}

struct ServerCase {
  const char* name;
  std::vector<std::string> args;
  bool speaksExt;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

const ServerCase kServerCases[] = {
    {"Default", {}, true},
    {"LegacyWire", {"--legacy-wire"}, false},
};

class PlainClientToServer : public ::testing::TestWithParam<ServerCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start(GetParam().args)) << server.proc.All(); }

  BurrowServer server;
};

TEST_P(PlainClientToServer, AnswersTheRecordItGot) {
  const bool ext = GetParam().speaksExt;
  struct Case {
    std::string record;
    std::string answer;
  };
  const std::vector<Case> cases{
      {kPlainClientRecord, kPlainServerRecord},
      {WithExt(kPlainClientRecord), ext ? WithExt(kPlainServerRecord) : kPlainServerRecord},
      // A later version than this server's: it names its own.
      {R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false,"burrow_ext":7})" "\n",
       ext ? WithExt(kPlainServerRecord) : kPlainServerRecord},
      // Not a version number: no announcement.
      {R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false,"burrow_ext":"1"})" "\n",
       kPlainServerRecord},
  };
  for (const Case& c : cases) {
    wstest::RunOnLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto opened = co_await Open(server.Url(), c.record);
      EXPECT_EQ(opened.second, c.answer) << "to " << c.record;
      co_await opened.first.conn->Close(WsConn::kNormalClosure, "");
    });
  }
  EXPECT_TRUE(server.proc.Running()) << server.proc.All();
}

TEST_P(PlainClientToServer, StreamsAreAnsweredInPlainJson) {
  e2e::TargetServer echo(e2e::Echo);
  e2e::TargetServer http(e2e::HttpOk("through the real server\n"));
  const std::string echoAddr = "127.0.0.1:" + std::to_string(echo.Port());
  const std::string httpAddr = "127.0.0.1:" + std::to_string(http.Port());
  const std::string request = "GET /p HTTP/1.1\r\nHost: " + httpAddr + "\r\nConnection: close\r\n\r\n";
  // Forwarded requests name their target in full, as a proxy request does.
  const std::string proxyRequest =
      "GET http://" + httpAddr + "/p HTTP/1.1\r\nHost: " + httpAddr + "\r\nConnection: close\r\n\r\n";

  wstest::RunOnLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto opened = co_await Open(server.Url(), kPlainClientRecord);
    EXPECT_EQ(opened.second, kPlainServerRecord);
    PlainClient& c = opened.first;
    if (!c.conn) co_return;
    bool finished = false;

    // SOCKS5 and CONNECT: the reply, then the echo of several messages.
    const std::vector<std::pair<std::int64_t, std::string>> replies{
        {tunnel::ProxyTypeSocks5, kSocks5Reply}, {tunnel::ProxyTypeHttps, kConnectReply}};
    for (const auto& [type, reply] : replies) {
      const std::string id = SortableId::New().String();
      co_await c.Send(EstText(id, type, echoAddr));
      const std::string answer = co_await c.DataOf(id, reply.size(), finished);
      EXPECT_EQ(answer, reply) << "proxy type " << type;
      const std::string payload = RandomBytes(200000, static_cast<std::uint64_t>(type));
      for (std::size_t at = 0; at < payload.size(); at += 30000)
        co_await c.Send(DataText(id, tunnel::TagPayload, payload.substr(at, 30000)));
      const std::string back = co_await c.DataOf(id, payload.size(), finished);
      EXPECT_EQ(back, payload) << "proxy type " << type;
      co_await c.Send(FinishText(id));
    }

    // A target that ends its side: its bytes, then "finish".
    {
      const std::string id = SortableId::New().String();
      co_await c.Send(EstText(id, tunnel::ProxyTypeSocks5, httpAddr));
      const std::string reply = co_await c.DataOf(id, kSocks5Reply.size(), finished);
      EXPECT_EQ(reply, kSocks5Reply);
      co_await c.Send(DataText(id, tunnel::TagPayload, request));
      const std::string answer = co_await c.DataOf(id, 1 << 20, finished);
      EXPECT_TRUE(finished);
      EXPECT_TRUE(answer.ends_with("\r\n\r\nthrough the real server\n")) << answer;
    }

    // Forwarded HTTP: the go-ahead, the end of the body, the answer, "finish".
    {
      const std::string id = SortableId::New().String();
      co_await c.Send(EstText(id, tunnel::ProxyTypeHttp, httpAddr, proxyRequest));
      auto goAhead = co_await c.Next();
      EXPECT_TRUE(goAhead && goAhead->type == "data" && goAhead->tag == tunnel::TagRequestAccepted);
      co_await c.Send(DataText(id, tunnel::TagBodyEnd, ""));
      const std::string answer = co_await c.DataOf(id, 1 << 20, finished);
      EXPECT_TRUE(finished);
      EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
      EXPECT_TRUE(answer.ends_with("through the real server\n")) << answer;
    }

    // A refused dial: "finish" and nothing before it.
    {
      const std::string id = SortableId::New().String();
      co_await c.Send(EstText(id, tunnel::ProxyTypeSocks5, "127.0.0.1:" + std::to_string(FreePort())));
      const std::string got = co_await c.DataOf(id, 1, finished);
      EXPECT_EQ(got, "");
      EXPECT_TRUE(finished);
    }
    EXPECT_EQ(c.binaries, 0) << "binary messages toward a plain client";
    co_await c.conn->Close(WsConn::kNormalClosure, "");
  }, 60s);
  EXPECT_TRUE(server.proc.Running()) << server.proc.All();
}

INSTANTIATE_TEST_SUITE_P(Options, PlainClientToServer, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace burrow::interop
