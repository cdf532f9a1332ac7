/*
 * Tests the status document and the routes that serve it, first with the handler alone and then
 * through a running server. The handler tests pass in their own clock and count function, so the
 * numbers in the body are known in advance. The served tests start an HttpServer on loopback with
 * the WebSocket endpoint and the status routes on one mux, both working on the same hub
 * collection. Tunnel clients change the counts there, and plain HTTP requests read them back.
 * SetUp has to finish before a client connects, because it fills in the endpoint.
 */
#include "tunnel/status/status.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "tunnel/burrow_server.hpp"
#include "tunnel/hub_collection.hpp"
#include "tunnel/status/static_files.hpp"
#include "tunnel/status/status_routes.hpp"

namespace burrow::tunnel::status {
namespace {

using namespace std::chrono_literals;

// A clock standing still at `setup + elapsed`.
struct FixedClock {
  // Not zero, so that an up time computed without subtracting the start would show: 1000h would
  // come out as 3600000 seconds.
  StatusClock::time_point setup = StatusClock::time_point(1000h);
  StatusClock::duration elapsed{};
  // The lambda captures the finished sum by value, so the returned function does not depend on
  // this object and ignores later changes to its fields.
  std::function<StatusClock::time_point()> Now() const {
    return [t = setup + elapsed] { return t; };
  }
};

// One handler configuration and the exact body it must give, with key order and the newline at the
// end included.
struct DocumentCase {
  const char* name;
  bool enableHttp;
  bool enableConnKey;
  std::string baseUrl;
  ConnCount count;
  StatusClock::duration elapsed;
  std::string body;
};

class StatusDocumentTest : public testing::TestWithParam<DocumentCase> {};

TEST_P(StatusDocumentTest, BodyBytes) {
  const DocumentCase& c = GetParam();
  FixedClock clock{.elapsed = c.elapsed};
  // The start and the current time go in separately and the handler reports their difference:
  // setup and setup + 3725s give "up_time":3725.
  handleStatus h([count = c.count] { return count; }, c.enableHttp, c.enableConnKey, c.baseUrl,
                 clock.setup, clock.Now());
  HttpResponse resp;
  h.ServeHTTP(resp);
  EXPECT_EQ(resp.status, 200u);
  EXPECT_EQ(resp.body, c.body);
}

// A feature that is on has an empty disabled reason, one that is off has a text, so each flag
// changes two keys of the document. In the last case 400 days are 400 * 86400 = 34560000 seconds,
// and 4000000000 proxies lie above 2147483647, so a count narrowed to a signed 32-bit integer
// would show.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusDocumentTest,
    testing::Values(
        DocumentCase{"OneClientFourProxiesAfterAnHour", true, false, "/", {1, 4}, 3725s,
                     R"({"info":{"version":{"version_str":"0.5.0","version_code":4,"compatible_version":3},)"
                     R"("server_base_url":"/","socks5_enabled":true,"socks5_disabled_reason":"",)"
                     R"("http_enabled":true,"http_disabled_reason":"","ssl_enabled":false,)"
                     R"("ssl_disabled_reason":"not support","conn_key_enable":false,)"
                     R"("conn_key_disabled_reason":"disabled"},"statistics":{"up_time":3725,)"
                     R"("clients":1,"proxies":4}})"
                     "\n"},
        DocumentCase{"FreshServerHttpOffAuthOn", false, true, "/ws/", {0, 0}, 0s,
                     R"({"info":{"version":{"version_str":"0.5.0","version_code":4,"compatible_version":3},)"
                     R"("server_base_url":"/ws/","socks5_enabled":true,"socks5_disabled_reason":"",)"
                     R"("http_enabled":false,"http_disabled_reason":"disabled","ssl_enabled":false,)"
                     R"("ssl_disabled_reason":"not support","conn_key_enable":true,)"
                     R"("conn_key_disabled_reason":""},"statistics":{"up_time":0,)"
                     R"("clients":0,"proxies":0}})"
                     "\n"},
        // Up time is cut down, never rounded; the base path is escaped
        // like every tunnel text.
        DocumentCase{"FractionalUpTimeAndEscapedBasePath", true, true, "/<a>&\"b\"/", {2, 3},
                     59900ms,
                     R"({"info":{"version":{"version_str":"0.5.0","version_code":4,"compatible_version":3},)"
                     R"("server_base_url":"/\u003ca\u003e\u0026\"b\"/","socks5_enabled":true,)"
                     R"("socks5_disabled_reason":"","http_enabled":true,"http_disabled_reason":"",)"
                     R"("ssl_enabled":false,"ssl_disabled_reason":"not support",)"
                     R"("conn_key_enable":true,"conn_key_disabled_reason":""},)"
                     R"("statistics":{"up_time":59,"clients":2,"proxies":3}})"
                     "\n"},
        DocumentCase{"LongUptimeAndLargeCounts", true, false, "/", {100000, 4000000000}, 400 * 24h,
                     R"({"info":{"version":{"version_str":"0.5.0","version_code":4,"compatible_version":3},)"
                     R"("server_base_url":"/","socks5_enabled":true,"socks5_disabled_reason":"",)"
                     R"("http_enabled":true,"http_disabled_reason":"","ssl_enabled":false,)"
                     R"("ssl_disabled_reason":"not support","conn_key_enable":false,)"
                     R"("conn_key_disabled_reason":"disabled"},"statistics":{"up_time":34560000,)"
                     R"("clients":100000,"proxies":4000000000}})"
                     "\n"}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

TEST(StatusHandlerTest, HeadersAreSetOnceAndKeepOthers) {
  FixedClock clock;
  handleStatus h([] { return ConnCount{}; }, true, false, "/", clock.setup, clock.Now());
  HttpResponse resp;
  resp.Add("Access-Control-Allow-Headers", "X-Earlier");
  // Seeded with another value, so that finding one Content-Type with application/json proves a
  // replacement and not a second header.
  resp.Set("Content-Type", "text/plain");
  h.ServeHTTP(resp);

  // Collected in the order they appear, so the comparison below also requires the earlier value to
  // come first.
  std::vector<std::string> allowHeaders;
  int origins = 0, types = 0;
  for (const auto& f : resp.headers) {
    if (f.name == "Access-Control-Allow-Headers") allowHeaders.push_back(f.value);
    if (f.name == "Access-Control-Allow-Origin") {
      ++origins;
      EXPECT_EQ(f.value, "*");
    }
    if (f.name == "Content-Type") {
      ++types;
      EXPECT_EQ(f.value, "application/json");
    }
  }
  EXPECT_EQ(origins, 1);
  EXPECT_EQ(types, 1);
  // "Add", not "Set": a value put there before stays.
  EXPECT_EQ(allowHeaders, (std::vector<std::string>{"X-Earlier", "Content-Type"}));
}

// Both callbacks capture by reference, so the one handler sees changes made to current and now
// between requests. A document kept from an earlier request would show old numbers. The call
// counter adds that each request asks for the counts exactly once.
TEST(StatusHandlerTest, EveryRequestTakesAFreshSnapshot) {
  std::atomic<int> calls = 0;
  ConnCount current{};
  auto now = StatusClock::time_point(5h);
  handleStatus h(
      [&] {
        ++calls;
        return current;
      },
      true, false, "/", now, [&] { return now; });

  // advance is what one step adds to the clock, while upTime is the total since the start. After
  // 2s, another 1500ms make 3.5s and show as 3, and 500ms more make a full 4.
  struct Step {
    ConnCount count;
    StatusClock::duration advance;
    std::int64_t upTime;
  };
  // Clients connect, open proxies, and go away again.
  const Step steps[] = {
      {{0, 0}, 0s, 0}, {{1, 0}, 2s, 2}, {{1, 3}, 1500ms, 3}, {{2, 4}, 500ms, 4}, {{0, 0}, 10s, 14},
  };
  for (const Step& s : steps) {
    current = s.count;
    now += s.advance;
    HttpResponse resp;
    h.ServeHTTP(resp);
    // doc owns the parsed object and has to outlive stats, which is a reference into it.
    const auto doc = boost::json::parse(resp.body).as_object();
    const auto& stats = doc.at("statistics").as_object();
    EXPECT_EQ(stats.at("clients").as_int64(), s.count.clients);
    EXPECT_EQ(stats.at("proxies").as_int64(), s.count.proxies);
    EXPECT_EQ(stats.at("up_time").as_int64(), s.upTime);
  }
  EXPECT_EQ(calls, static_cast<int>(std::size(steps)));
}

TEST(StatusHandlerTest, NewStatusHandleStartsTheClockNow) {
  auto h = NewStatusHandle([] { return ConnCount{}; }, true, false, "/");
  const Status s = h.Snapshot();
  // Holds as long as less than a second passes between the two calls, since up time counts whole
  // seconds.
  EXPECT_EQ(s.statistics.UpTime, 0);
  EXPECT_EQ(s.info.ServerBaseUrl, "/");
}

// ---------------------------------------------------------------- served

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The first message a tunnel client sends after the WebSocket handshake, one JSON object ended by
// a newline. Its version and version_code are the ones the status document shows.
constexpr std::string_view kClientRecord =
    "{\"version\":\"0.5.0\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n";
// An upper bound and not a fixed delay: ExpectCounts goes on as soon as the numbers match.
constexpr std::chrono::seconds kCountWait{10};

// What Fetch returns. The status stays 0 when the exchange fails, which no expected status equals.
struct Reply {
  unsigned status = 0;
  http::fields headers;
  std::string body;
};

// A real server with the WebSocket endpoint at the base path (BasePath(),
// "/" here) and the status routes, driven by blocking clients on the test
// thread.
class StatusServerTest : public testing::Test {
 protected:
  // Called from SetUp, when the object is fully built, so the override of a derived fixture takes
  // effect.
  virtual std::string BasePath() const { return "/"; }

  void SetUp() override {
    hc_ = NewHubCollection();
    auto mux = std::make_shared<HttpMux>();
    BurrowServerConfig config;
    config.EnableHttp = true;
    config.EnableStatusPage = true;
    auto ws = NewServeWS(hc_, config);
    // The handler holds its own copy of ws, because the local one goes when SetUp returns.
    ASSERT_FALSE(mux->Handle(BasePath(), [ws](HttpExchange& ex) { return ws->ServeHTTP(ex); }));
    // Gets the same collection as the WebSocket server above; with a separate one the counts would
    // never follow the clients.
    const Error regErr = RegisterStatusRoutes(*mux, hc_, true, false, BasePath());
    ASSERT_FALSE(regErr) << regErr.Text();
    HttpServerConfig listen;
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // number chosen is read back for endpoint_.
    listen.address = "127.0.0.1:0";
    listen.threads = 2;
    auto [server, err] = HttpServer::Listen(listen, mux);
    ASSERT_FALSE(err) << err.Text();
    server_ = std::move(server);
    server_->Start();
    endpoint_ = {boost::asio::ip::make_address("127.0.0.1"), server_->Port()};
  }

  void TearDown() override {
    // server_ is null when SetUp stopped at a failed assertion, and TearDown runs in that case
    // too.
    if (server_) server_->Stop();
  }

  // Sends one request on a connection of its own and blocks until the whole reply is read. A
  // network error is recorded as a test failure and an empty Reply comes back, so the caller still
  // runs its own checks.
  Reply Fetch(http::verb verb, const std::string& target, std::string body = {}) {
    Reply reply;
    boost::asio::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(endpoint_, ec);
    if (ec) {
      ADD_FAILURE() << "connect: " << ec.message();
      return reply;
    }
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.body() = std::move(body);
    // Sets the Content-Length that belongs to the body, so the body has to be assigned first.
    req.prepare_payload();
    http::write(sock, req, ec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A reply to HEAD announces the length of a body that is not sent. Without this the parser
    // would wait for bytes that do not come.
    parser.skip(verb == http::verb::head);
    // A failed write leaves ec set, so the read is skipped and the one check below reports either
    // error.
    if (!ec) http::read(sock, buf, parser, ec);
    if (ec) {
      ADD_FAILURE() << target << ": " << ec.message();
      return reply;
    }
    const auto& res = parser.get();
    reply.status = res.result_int();
    reply.headers = res.base();
    reply.body = res.body();
    return reply;
  }

  // Reads the counts through the status route itself. Such a plain request is not a tunnel client
  // and does not change them: ExpectCounts(0, 0) can hold although each poll opens a connection.
  // After a failed Fetch the body is empty and parse throws, so a lost reply is not taken for
  // counts of zero.
  Statistics Counts() {
    const Reply r = Fetch(http::verb::get, "/api/status/");
    // Copies the object, because the parsed document is a temporary that is gone at the end of
    // this statement.
    const auto stats = boost::json::parse(r.body).at("statistics").as_object();
    return {stats.at("up_time").as_int64(), stats.at("clients").as_int64(),
            stats.at("proxies").as_int64()};
  }

  // The counts change after the server's tasks have run; wait for them.
  void ExpectCounts(std::int64_t clients, std::int64_t proxies) {
    const auto deadline = std::chrono::steady_clock::now() + kCountWait;
    Statistics s = Counts();
    while ((s.Clients != clients || s.Proxies != proxies) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s = Counts();
    }
    // The last sample is compared after the loop, so running out of time shows up as a mismatch
    // with the numbers last seen.
    EXPECT_EQ(s.Clients, clients);
    EXPECT_EQ(s.Proxies, proxies);
  }

  std::shared_ptr<HubCollection> hc_;
  std::unique_ptr<HttpServer> server_;
  tcp::endpoint endpoint_;
};

// One tunnel client past version negotiation.
struct TunnelClient {
  // Stands before ws, which is built on it and therefore has to be destroyed first.
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buf;

  // Opens the TCP connection, upgrades it at "/", and then exchanges version records. The server's
  // record must be read here, or OpenProxy would take it for its first data message. These calls
  // throw on an error, which ends the test.
  void Connect(const tcp::endpoint& ep) {
    ws.next_layer().connect(ep);
    ws.handshake("127.0.0.1:" + std::to_string(ep.port()), "/");
    ws.text(true);
    ws.write(boost::asio::buffer(kClientRecord));
    Read();  // the server's record
  }

  std::string Read() {
    // ws.read appends to the buffer, so without clearing it the previous message would be returned
    // again in front of the new one.
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }

  // Asks for a TCP connection to `target` and waits for the server's first
  // data message, sent once the connection is in the hub's pool.
  void OpenProxy(std::string_view id, const tcp::endpoint& target) {
    // Doubled braces are fmt's way to write a single one; only the id and the port are filled in.
    const std::string est = fmt::format(
        R"({{"id":"{}","type":"est","data":{{"proxy_type":0,"addr":"127.0.0.1:{}",)"
        R"("with_data":false,"base64":""}}}})"
        "\n",
        id, target.port());
    ws.write(boost::asio::buffer(est));
    const auto msg = boost::json::parse(Read()).as_object();
    EXPECT_EQ(msg.at("id").as_string(), id);
    EXPECT_EQ(msg.at("type").as_string(), "data");
  }

  // Performs the closing handshake. With the error code overload a connection that is already gone
  // does not throw.
  void Close() {
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
};

TEST_F(StatusServerTest, CountsFollowClientsAndProxyConnections) {
  // Only blocking calls are made on this context, so it is never run.
  boost::asio::io_context io;
  tcp::acceptor targets(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint target = targets.local_endpoint();

  ExpectCounts(0, 0);
  TunnelClient a, b;
  a.Connect(endpoint_);
  ExpectCounts(1, 0);

  a.OpenProxy("1nYz7gAACOWDKnY3vjztg4IXkiN", target);
  // The system completes the connection in the listen queue, so OpenProxy can return before accept
  // is called. The accepted socket stays in a variable for the time it should count, since closing
  // it ends the proxy connection.
  tcp::socket targetA = targets.accept();
  ExpectCounts(1, 1);

  b.Connect(endpoint_);
  b.OpenProxy("1nYz7gAACOWDKnY3vjztg4IXkiM", target);
  tcp::socket targetB1 = targets.accept();
  b.OpenProxy("1nYz7gAACOWDKnY3vjztg4IXkiL", target);
  tcp::socket targetB2 = targets.accept();
  ExpectCounts(2, 3);

  // The target ends a's connection: the server says "finish" and forgets it.
  targetA.close();
  // OpenProxy has already read a's first data message, so the next one to arrive is the end of the
  // connection.
  const auto finish = boost::json::parse(a.Read()).as_object();
  EXPECT_EQ(finish.at("type").as_string(), "finish");
  ExpectCounts(2, 2);

  // A client that leaves takes its proxy connections with it.
  b.Close();
  // b had two of the two connections left, so (2, 2) becomes (1, 0).
  ExpectCounts(1, 0);
  a.Close();
  ExpectCounts(0, 0);
}

// One request to the running server. An empty contentType or location means that the header is not
// checked, not that it must be absent.
struct RouteCase {
  http::verb verb;
  std::string target;
  unsigned status;
  std::string contentType;
  std::string location;
};

TEST_F(StatusServerTest, RoutesAnswerLikeAFileServerAndAnApi) {
  const EmbeddedFileTree* tree = OpenEmbeddedTree("default").first;
  ASSERT_NE(tree, nullptr);
  const std::string index(tree->Find("index.html")->Data());
  const std::string json = "application/json";

  // The API route answers the same way for GET, POST and DELETE, and for deeper paths. Two
  // redirect forms occur: the missing slash of a route's own root is answered with an absolute
  // path, as "/status" with "/status/", while redirects inside the file tree are relative, as
  // "static/?v=1".
  const RouteCase cases[] = {
      {http::verb::get, "/api/status/", 200, json, ""},
      {http::verb::post, "/api/status/", 200, json, ""},
      {http::verb::delete_, "/api/status/any/deeper/path?x=1", 200, json, ""},
      {http::verb::get, "/api/status", 301, "", "/api/status/"},
      {http::verb::get, "/status", 301, "", "/status/"},
      {http::verb::get, "/status/", 200, "text/html; charset=utf-8", ""},
      {http::verb::head, "/status/", 200, "text/html; charset=utf-8", ""},
      {http::verb::get, "/status/static/css/main.css", 200, "text/css; charset=utf-8", ""},
      {http::verb::get, "/status/static/js/main.js", 200, "text/javascript; charset=utf-8", ""},
      {http::verb::get, "/status/favicon.ico", 200, "image/x-icon", ""},
      {http::verb::get, "/status/index.html", 301, "", "./"},
      {http::verb::get, "/status/static?v=1", 301, "", "static/?v=1"},
      {http::verb::get, "/status/nothing.js", 404, "text/plain; charset=utf-8", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.verb)) + " " + c.target);
    // Only POST sends a body, and the answer must not depend on it.
    const Reply r = Fetch(c.verb, c.target, c.verb == http::verb::post ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.headers[http::field::content_type], c.contentType);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers[http::field::location], c.location);
    }
    if (c.contentType == json) {
      EXPECT_EQ(r.headers[http::field::access_control_allow_origin], "*");
      EXPECT_EQ(r.headers[http::field::access_control_allow_headers], "Content-Type");
      // The up time depends on when the request arrives, so only the fixed start and the end of
      // the document are compared.
      EXPECT_TRUE(r.body.starts_with(R"({"info":{"version":{"version_str":"0.5.0")")) << r.body;
      EXPECT_TRUE(r.body.ends_with("}}\n")) << r.body;
    }
    if (c.target == "/status/" && c.verb == http::verb::get) {
      EXPECT_EQ(r.body, index);
    }
    if (c.verb == http::verb::head) {
      // HEAD must announce the size of the page that GET would send, yet send none of it.
      EXPECT_EQ(r.headers[http::field::content_length], std::to_string(index.size()));
      EXPECT_EQ(r.body, "");
    }
    if (c.status == 404) {
      // nosniff tells a browser to keep to the declared text/plain instead of guessing a type from
      // the content.
      EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
    }
  }
}

// With a base path the page and its document are also served below it, so
// that a reverse proxy forwarding only the base path reaches them; the rest
// of the base path's subtree stays the WebSocket endpoint's.
class StatusBelowBasePathTest : public StatusServerTest {
 protected:
  // SetUp uses this for both the WebSocket handler and the status routes, so the whole server
  // moves below it.
  std::string BasePath() const override { return "/tunnel/"; }
};

TEST_F(StatusBelowBasePathTest, PageAndDocumentAnswerAtBothPlaces) {
  const EmbeddedFileTree* tree = OpenEmbeddedTree("default").first;
  ASSERT_NE(tree, nullptr);
  const std::string index(tree->Find("index.html")->Data());
  const std::string html = "text/html; charset=utf-8";
  const std::string json = "application/json";
  // Each page and document address is asked for at the root and below the base path.
  // "/tunnel/statusx" only shares its beginning with "/tunnel/status", so it must fall through to
  // the WebSocket endpoint.
  const RouteCase cases[] = {
      {http::verb::get, "/status/", 200, html, ""},
      {http::verb::get, "/api/status/", 200, json, ""},
      {http::verb::get, "/tunnel/status/", 200, html, ""},
      {http::verb::get, "/tunnel/status/static/js/main.js", 200, "text/javascript; charset=utf-8",
       ""},
      {http::verb::get, "/tunnel/status/index.html", 301, "", "./"},
      {http::verb::get, "/tunnel/status", 301, "", "/tunnel/status/"},
      {http::verb::get, "/tunnel/api/status/", 200, json, ""},
      {http::verb::get, "/tunnel/api/status", 301, "", "/tunnel/api/status/"},
      // Not an upgrade: the WebSocket endpoint refuses it.
      {http::verb::get, "/tunnel/", 400, "", ""},
      {http::verb::get, "/tunnel/statusx", 400, "", ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply r = Fetch(c.verb, c.target);
    EXPECT_EQ(r.status, c.status);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.headers[http::field::content_type], c.contentType);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers[http::field::location], c.location);
    }
    if (c.contentType == html) {
      EXPECT_EQ(r.body, index);
    }
    if (c.contentType == json) {
      // The document names the configured base path in both places, not the path it was asked for
      // at.
      EXPECT_TRUE(r.body.find(R"("server_base_url":"/tunnel/")") != std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace burrow::tunnel::status
