// The client session's connecting steps: headers, TLS settings, the proxy
// from the environment and the version check.

#include "client/client.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/url/parse.hpp>

#include "tunnel/client_test_peer.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// Runs the client's dial and its version exchange against live servers on loopback, each run on a
// fresh io_context through RunOnLoop. The connection tests call dial, which accepts and connects
// at once and hands back only the client's error, so what reached the server is read from
// LastRequest afterwards. The version tests call negotiate, which plays the server's half by hand
// and returns plain values that outlive the loop. Accepting runs in a detached coroutine that
// refers to the test's server, so the two ends meet through shared slots.
client::Options optionsFor(const std::string& url) {
  client::Options o;
  o.RemoteUrl = *boost::urls::parse_uri(url);
  return o;
}

// Dials with CreateServerConn while `server` accepts; the dial's error.
asio::awaitable<Error> dial(TestWsServer& server, client::Options& options) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Shared because the accepting coroutine can outlast this one: when the dial fails before it
  // reaches the server, AcceptOne stays suspended until the acceptor goes away, and its result
  // still needs somewhere to land.
  auto accepted = std::make_shared<std::shared_ptr<WsConn>>();
  asio::co_spawn(
      ex,
      [&server, accepted]() -> asio::awaitable<void> {
        auto r = co_await server.AcceptOne();
        *accepted = r.first;
      },
      asio::detached);
  auto r = co_await client::CreateServerConn(options, Context::WithTimeout(ex, 5s));
  // A successful dial can return before the accepting coroutine has stored its end, so this waits
  // up to 500 × 2 ms, about a second. After a failed dial there may be nothing to wait for, and
  // the loop is skipped.
  for (int i = 0; i < 500 && !r.second && !*accepted; ++i) co_await Sleep(2ms);
  if (*accepted) (*accepted)->Abort();
  if (r.first) r.first->WsConn->Abort();
  co_return r.second;
}

TEST(ClientSession, TheKeyReplacesAUserKeyHeader) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    client::Options o = optionsFor(server.Url());
    // Two values under the same name, so the test shows that the key displaces the whole entry and
    // not just its first value.
    o.RemoteHeaders["Key"] = {"from-header", "second"};
    o.RemoteHeaders["X-Other"] = {"v"};
    o.ConnectionKey = "the-key";
    Error err = co_await dial(server, o);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> keys;
    // Walks all the fields because a lookup by name yields only the first match and would hide a
    // duplicate Key header.
    for (const auto& f : server.LastRequest())
      if (f.name_string() == "Key") keys.emplace_back(f.value());
    EXPECT_EQ(keys, std::vector<std::string>{"the-key"});
    EXPECT_EQ(server.LastRequest()["X-Other"], "v");
  });
}

TEST(ClientSession, SkippingTlsVerificationOnlyCountsForWss) {
  const auto cert = wstest::MakeSelfSignedCert("DNS:localhost,IP:127.0.0.1");
  struct Case {
    const char* name;
    bool tls;
    bool skip;
    bool connects;
    bool warned;
  } cases[] = {
      {"wss with skip accepts a self-signed certificate", true, true, true, true},
      {"wss without skip verifies", true, false, false, false},
      {"ws with skip: no effect, no warning", false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      wstest::ServerOptions so;
      // Left null, tls makes the server speak plain ws and Url() give a ws address, so this one
      // flag picks both ends' scheme.
      if (c.tls) so.tls = wstest::ServerTls(cert);
      TestWsServer server(ex, so);
      client::Options o = optionsFor(server.Url());
      o.SkipTLSVerify = c.skip;
      Error err = co_await dial(server, o);
      EXPECT_EQ(!err, c.connects) << err.Text();
      if (err) {
        EXPECT_TRUE(err.Text().starts_with("establishing connection error: ")) << err.Text();
      }
    });
    EXPECT_EQ(logs->Count("Warning: you have skipped verification of the server's certificate "
                          "chain and host name."),
              c.warned ? 1u : 0u)
        << logs->All();
  }
}

// A CONNECT proxy on loopback that tunnels every request to `target`,
// whatever it names, and remembers the request line.
class ConnectProxy {
 public:
  ConnectProxy(asio::any_io_executor ex, std::uint16_t target)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}), target_(target) {}
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  const std::string& RequestLine() const { return requestLine_; }

  // Serves a single connection and returns early on a failed step. RequestLine() stays empty
  // unless a complete request head arrived.
  asio::awaitable<void> ServeOne() {
    auto [ec, in] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    asio::streambuf head;
    auto [rec, n] = co_await asio::async_read_until(in, head, "\r\n\r\n", kTuple);
    if (rec) co_return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    requestLine_ = text.substr(0, text.find("\r\n"));
    tcp::socket out(in.get_executor());
    auto [cec] = co_await out.async_connect({asio::ip::make_address("127.0.0.1"), target_}, kTuple);
    if (cec) co_return;
    // The client holds back its WebSocket handshake until it has this answer, so it must go out
    // before the piping starts.
    co_await WriteAll(in, "HTTP/1.1 200 Connection established\r\n\r\n");
    using namespace asio::experimental::awaitable_operators;
    // With || the first direction to end cancels the other, so ServeOne returns as soon as either
    // side closes.
    co_await (pipe(in, out) || pipe(out, in));
  }

 private:
  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    char buf[8192];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      // A read may fill only part of buf, so exactly n bytes go on, and async_write finishes them
      // all before the next read reuses the buffer.
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t target_;
  std::string requestLine_;
};

// Sets an environment variable for the length of a scope and leaves it unset afterwards. Only the
// pointer to the name is kept, so the name must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ClientSession, DialsThroughTheProxyOfTheEnvironment) {
  for (const bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "exempt by NO_PROXY" : "proxied");
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      ConnectProxy proxy(ex, server.Port());
      ScopedEnv httpProxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
      // Optional, so that the variable exists only in the exempt run. emplace builds the object in
      // place; a temporary would unset the variable again when destroyed.
      std::optional<ScopedEnv> noProxy;
      if (exempt) noProxy.emplace("no_proxy", "tunnel.invalid");
      auto served = std::make_shared<bool>(false);
      asio::co_spawn(
          ex,
          [&proxy, served]() -> asio::awaitable<void> {
            co_await proxy.ServeOne();
            *served = true;
          },
          asio::detached);
      // Never resolved by the client when it goes through the proxy.
      client::Options o = optionsFor("ws://tunnel.invalid:1088/");
      Error err = co_await dial(server, o);
      // Exempt, the client must resolve tunnel.invalid itself, which fails because .invalid is a
      // reserved name. Proxied, the name travels unresolved in the CONNECT line and the proxy
      // leads to the test server's port.
      if (exempt) {
        EXPECT_TRUE(err);
        EXPECT_EQ(proxy.RequestLine(), "");
      } else {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(proxy.RequestLine(), "CONNECT tunnel.invalid:1088 HTTP/1.1");
        EXPECT_EQ(server.LastRequest()["Host"], "tunnel.invalid:1088");
      }
      // Ends the proxy's accept, if it is still waiting.
      if (!*served) {
        // Connecting completes the pending accept, and closing at once ends the read of the
        // request head, so ServeOne returns.
        tcp::socket poke(ex);
        co_await poke.async_connect({asio::ip::make_address("127.0.0.1"), proxy.Port()}, kTuple);
        poke.close();
      }
      // ServeOne works on proxy by reference, so the test gives it up to about a second to finish
      // before proxy is destroyed.
      for (int i = 0; i < 500 && !*served; ++i) co_await Sleep(2ms);
    });
  }
}

// The version exchange against a hand-driven server that answers `record`:
// what the client sent, what NegotiateVersion returned, and the extension
// the tunnel speaks then.
struct exchanged {
  std::string sent;
  Error err;
  std::uint64_t ext = 0;
};

exchanged negotiate(const client::Options& base, const std::string& record) {
  exchanged out;
  RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    client::Options o = base;
    // The port is known only once the server listens, so the URL is filled into a copy of the
    // caller's options.
    o.RemoteUrl = *boost::urls::parse_uri(server.Url());
    auto peer = std::make_shared<std::shared_ptr<WsConn>>();
    asio::co_spawn(
        ex,
        [&server, peer, record, &out]() -> asio::awaitable<void> {
          auto r = co_await server.AcceptOne();
          *peer = r.first;
          if (!*peer) co_return;
          WsConn::MessageKind kind{};
          const auto bg = Context::Background((*peer)->get_executor());
          // A failed read ends the server's part without an answer; otherwise the client's record
          // is now in out.sent, byte for byte.
          if (co_await (*peer)->Read(bg, out.sent, kind)) co_return;
          co_await (*peer)->WriteText(bg, record + "\n");
        },
        asio::detached);
    // One deadline of 5 s covers both the dial and the exchange, well inside RunOnLoop's 20 s.
    const Context ctx = Context::WithTimeout(ex, 5s);
    auto dialed = co_await client::CreateServerConn(o, ctx);
    CO_REQUIRE(!dialed.second);
    out.err = co_await client::NegotiateVersion(ctx, *dialed.first, server.Url(), o);
    out.ext = dialed.first->ExtVersion();
    dialed.first->WsConn->Abort();
    if (*peer) (*peer)->Abort();
  });
  return out;
}

constexpr std::string_view kPlainRecord =
    R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n";
constexpr std::string_view kAnnouncingRecord =
    R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false,"burrow_ext":1})" "\n";

// What the server answers decides whether the client goes on.
TEST(ClientSession, NegotiateVersionJudgesTheServersRecord) {
  // The client's own version_code is 4. A comp_version of 4 is still accepted and 5 is not, while
  // a version_code of 3 is refused even with the comp_version of 3 that passes in the first row.
  // The second row also leaves out status_page.
  struct Case {
    std::string record;
    std::string err;
  } cases[] = {
      {R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})", ""},
      {R"({"version":"0.5.0","comp_version":4,"version_code":4})", ""},
      {R"({"version":"0.9.0","comp_version":5,"version_code":9})",
       "incompatible protocol version of client and server"},
      {R"({"version":"0.4.0","comp_version":3,"version_code":3})",
       "incompatible protocol version of client and server"},
      // Refused: the extension it names is not taken up.
      {R"({"version":"0.4.0","comp_version":3,"version_code":3,"burrow_ext":1})",
       "incompatible protocol version of client and server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    ScopedLogCapture logs;
    const exchanged r = negotiate(client::Options{}, c.record);
    EXPECT_EQ(r.sent, kAnnouncingRecord);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.ext, 0u);
    // The server's version is logged for refused records too.
    EXPECT_EQ(logs->Count("msg=\"server version\""), 1u) << logs->All();
  }
}

// The extension is used only when the client announced it and the server's
// answer names it, at the lower of the two versions.
TEST(ClientSession, NegotiateVersionAgreesOnTheExtension) {
  const std::string plain = R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})";
  // Cuts the closing brace off plain to append a field; each row supplies the number and the
  // brace, so named + "7}" ends in "burrow_ext":7}.
  const std::string named = plain.substr(0, plain.size() - 1) + R"(,"burrow_ext":)";
  struct Case {
    const char* name;
    bool legacy;
    std::string record;
    std::string_view sent;
    // The client announces 1, so a server's 7 gives 1 and a server's 0 gives 0. With LegacyWire
    // nothing is announced, and the server's 1 still gives 0.
    std::uint64_t ext;
  } cases[] = {
      {"a server without it", false, plain, kAnnouncingRecord, 0},
      {"a server that names it", false, named + "1}", kAnnouncingRecord, 1},
      {"a server of a later version", false, named + "7}", kAnnouncingRecord, 1},
      {"a server that names none", false, named + "0}", kAnnouncingRecord, 0},
      {"--legacy-wire, even when the server names it", true, named + "1}", kPlainRecord, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    client::Options o;
    o.LegacyWire = c.legacy;
    const exchanged r = negotiate(o, c.record);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.sent, c.sent);
    EXPECT_EQ(r.ext, c.ext);
    // The log line appears only when an extension was agreed, so a result of 0 must leave no trace
    // of it.
    EXPECT_EQ(logs->Count("wire extension in use"), c.ext != 0 ? 1u : 0u) << logs->All();
  }
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
