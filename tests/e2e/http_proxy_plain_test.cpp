// Plain HTTP proxying with the real binaries: curl asks the client's HTTP
// proxy port, the server performs the request against a loopback origin,
// and what curl gets back is what the origin answered.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback_http_server.hpp"
#include "e2e/http_proxy_test_rig.hpp"

namespace burrow::e2e {
namespace {

using testing::LoopbackHttpServer;
using testing::RawResponse;
using testing::SeenRequest;

// "decoded on the way: " followed by "burrow " twenty times and a line
// feed, gzip-compressed.
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\xc8\xcf\x53\x28"
    "\xc9\x48\x55\x28\x4f\xac\xb4\x52\x48\x2a\x2d\x2a\xca\x2f\x1f\x1c\x14\x17\x00\xb0\x47\xcc"
    "\x8f\xa1\x00\x00\x00",
    49);

std::string gunzipped() {
  std::string s = "decoded on the way: ";
  for (int i = 0; i < 20; ++i) s += "burrow ";
  return s + "\n";
}

RawResponse answer(const SeenRequest& req) {
  using R = LoopbackHttpServer;
  if (req.target == "/hello") return {R::Response("200 OK", "hello")};
  if (req.target == "/upload")
    return {R::Response("200 OK", "got " + std::to_string(req.body.size()) + " bytes")};
  if (req.target == "/missing") return {R::Response("404 Not Found", "nope")};
  if (req.target == "/moved")
    return {R::Response("302 Found", "moved", "Location: http://127.0.0.1:1/elsewhere\r\n")};
  if (req.target == "/multi")
    return {R::Response("200 OK", "two", "X-Multi: one\r\nX-Multi: two\r\n")};
  if (req.target == "/gzip")
    return {R::Response("200 OK", kGzipped, "Content-Encoding: gzip\r\nContent-Type: text/plain\r\n")};
  if (req.target == "/head")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-Head: yes\r\n\r\n"};
  return {R::Response("500 Internal Server Error", "unknown target " + req.target)};
}

class HttpProxyPlain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnel.Ready());
    origin = loop.Run([this] {
      return std::make_unique<LoopbackHttpServer>(
          loop.executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
            co_return answer(req);
          });
    });
  }
  void TearDown() override {
    loop.Run([this] {
      origin.reset();
      return 0;
    });
  }

  std::string Url(const std::string& path) const {
    return "http://" + Loopback(origin->Port()) + path;
  }

  std::vector<SeenRequest> Seen() {
    return loop.Run([this] { return origin->Requests(); });
  }

  // curl through the proxy; prints the status code. `extra` goes before
  // the URL.
  ProgramResult Curl(const std::string& path, std::vector<std::string> extra) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20", "-x", tunnel.HttpProxy(),
                                  "-o", dir.Path("body"), "-D", dir.Path("head"),
                                  "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(Url(path));
    return RunProgram(argv);
  }
  std::string Body() const { return TempDir::Read(dir.Path("body")); }
  std::string Head() const { return TempDir::Read(dir.Path("head")); }

  Tunnel tunnel;
  BackgroundLoop loop;
  std::unique_ptr<LoopbackHttpServer> origin;
  TempDir dir;
};

TEST_F(HttpProxyPlain, GetReachesTheOriginAndTheResponseComesBack) {
  const auto r = Curl("/hello", {"-H", "Connection: keep-alive"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << tunnel.ClientLog();
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(Body(), "hello");
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/hello");
  ASSERT_TRUE(seen[0].Field("Host"));
  EXPECT_EQ(*seen[0].Field("Host"), Loopback(origin->Port()));
  ASSERT_TRUE(seen[0].Field("User-Agent"));
  EXPECT_EQ(seen[0].Field("User-Agent")->rfind("curl/", 0), 0u);
}

// Whether the process has libcurl mapped, from its memory map.
bool MapsLibcurl(pid_t pid) {
  const std::string maps = TempDir::Read("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_FALSE(maps.empty()) << "no memory map for process " << pid;
  return maps.find("libcurl") != std::string::npos;
}

// libcurl and the libraries it brings cost every process about 4 MiB
// resident, so only a server that proxies plain HTTP opens it.
TEST_F(HttpProxyPlain, LibcurlIsOpenedByTheServerOnlyForItsFirstRequest) {
  EXPECT_FALSE(MapsLibcurl(tunnel.ServerPid()));
  EXPECT_FALSE(MapsLibcurl(tunnel.ClientPid()));
  const auto r = Curl("/hello", {});
  EXPECT_EQ(r.out, "200") << r.err << tunnel.ServerLog();
  EXPECT_EQ(Body(), "hello");
  EXPECT_TRUE(MapsLibcurl(tunnel.ServerPid()));
  EXPECT_FALSE(MapsLibcurl(tunnel.ClientPid()));
}

std::string randomBody(std::size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(HttpProxyPlain, RequestBodiesReachTheOriginWhole) {
  const std::string big = randomBody(1 << 20);
  const std::string file = dir.File("big.bin", big);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"1 MB with a length", {"--data-binary", "@" + file}},
      {"1 MB chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file}},
      {"told to go on first", {"-H", "Expect: 100-continue", "--data-binary", "@" + file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = Seen().size();
    const auto r = Curl("/upload", c.args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "200");
    EXPECT_EQ(Body(), "got 1048576 bytes");
    const auto seen = Seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().body.size(), big.size());
    EXPECT_TRUE(seen.back().body == big) << "the body arrived altered";
  }
}

TEST_F(HttpProxyPlain, StatusAndHeaderFieldsArriveAsTheOriginSentThem) {
  struct Case {
    const char* path;
    std::string code;
    std::string body;
    std::vector<std::string> lines;  // each must be in the head
  } cases[] = {
      {"/missing", "404", "nope", {"HTTP/1.1 404 Not Found\r\n"}},
      // not followed: curl and the server both leave it to the user
      {"/moved", "302", "moved",
       {"HTTP/1.1 302 Found\r\n", "Location: http://127.0.0.1:1/elsewhere\r\n"}},
      {"/multi", "200", "two", {"X-Multi: one\r\n", "X-Multi: two\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = Curl(c.path, {});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, c.code);
    EXPECT_EQ(Body(), c.body);
    const std::string head = Head();
    for (const auto& line : c.lines) EXPECT_NE(head.find(line), std::string::npos) << head;
  }
  // One origin request each: the redirect was not followed.
  EXPECT_EQ(Seen().size(), 3u);
}

TEST_F(HttpProxyPlain, RequestFieldWithTwoValuesReachesTheOriginTwice) {
  const auto r = Curl("/hello", {"-H", "X-Req: first", "-H", "X-Req: second"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> values;
  for (const auto& [name, value] : seen[0].fields)
    if (name == "X-Req" || name == "x-req") values.push_back(value);
  EXPECT_EQ(values, (std::vector<std::string>{"first", "second"})) << seen[0].rawHead;
}

// curl asks for no encoding; the server's HTTP client asks for gzip itself
// and hands the body on decoded.
TEST_F(HttpProxyPlain, GzipIsDecodedOnTheWay) {
  const auto r = Curl("/gzip", {});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  EXPECT_EQ(Body(), gunzipped());
  EXPECT_EQ(Head().find("Content-Encoding"), std::string::npos) << Head();
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].Field("Accept-Encoding")) << seen[0].rawHead;
  EXPECT_NE(seen[0].Field("Accept-Encoding")->find("gzip"), std::string::npos);
}

TEST_F(HttpProxyPlain, HeadGetsTheHeadAlone) {
  const auto r = Curl("/head", {"-I"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  EXPECT_NE(Head().find("X-Head: yes\r\n"), std::string::npos) << Head();
  // With -I, curl writes the head where the body would go.
  EXPECT_EQ(Body(), Head());
  const auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
}

// Asked as a web server rather than as a proxy, the port refuses.
TEST_F(HttpProxyPlain, RequestThatIsNoProxyRequestGets403) {
  const auto r = RunProgram({"curl", "-sS", "--max-time", "20", "-o", dir.Path("body"), "-w",
                             "%{http_code}", "http://" + Loopback(tunnel.httpPort) + "/index.html"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "403");
  EXPECT_EQ(Body(), "This is a proxy server. Does not respond to non-proxy requests.");
  EXPECT_EQ(Seen().size(), 0u);
}

// With the server's HTTP proxying off, the request is refused in the
// tunnel, and the local program learns it from a 502.
TEST(HttpProxyServerOff, RequestIsAnswered502) {
  Tunnel tunnel(TunnelOptions{.serverHttp = false});
  ASSERT_TRUE(tunnel.Ready());
  BackgroundLoop loop;
  auto origin = loop.Run([&] {
    return std::make_unique<LoopbackHttpServer>(
        loop.executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
          co_return answer(req);
        });
  });
  const auto r = RunProgram({"curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w",
                             "%{http_code}", "-x", tunnel.HttpProxy(),
                             "http://" + Loopback(origin->Port()) + "/hello"});
  EXPECT_EQ(r.exitStatus, 0) << r.err << tunnel.ClientLog();
  EXPECT_EQ(r.out, "502");
  EXPECT_EQ(loop.Run([&] { return origin->Requests().size(); }), 0u);
  loop.Run([&] {
    origin.reset();
    return 0;
  });
}

// A port that cannot be bound is never announced as listening: the bind
// error is logged and the client ends.
TEST(HttpProxyPort, PortThatCannotBeBoundIsNotAnnounced) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string takenAddr = Loopback(taken.local_endpoint().port());
  const std::uint16_t serverPort = FreePort();
  Process server;
  ASSERT_TRUE(server.Start({"server", "--addr", Loopback(serverPort)}) && WaitForPort(serverPort))
      << server.All();
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", "ws://" + Loopback(serverPort), "--addr",
                            Loopback(FreePort()), "--http", "--http-addr", takenAddr}));
  EXPECT_TRUE(client.Wait(20s).has_value()) << "the client did not end\n" << client.All();
  const std::string log = client.Err();
  EXPECT_NE(log.find("listen tcp " + takenAddr + ": bind: Address already in use"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("http listen address"), std::string::npos) << log;
}

}  // namespace
}  // namespace burrow::e2e
