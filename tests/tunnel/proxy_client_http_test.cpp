// The plain HTTP proxy port, against a hand-driven tunnel server: what the
// server is told for each request and in which order, and what the local
// program gets back.

#include <random>
#include <string>

#include <boost/asio/read.hpp>
#include <vector>

#include "client_rigs.hpp"
#include "client_test_peer.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/connect_codec.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/proxy_client_http.hpp"

namespace burrow::tunnel::clienttest {
namespace {

using httpproxy::ErrServerClosed;
using httpproxy::LocalHttpServer;

// The interim answer that the client port itself gives to "Expect: 100-continue". It is kept apart
// from the final response because the test takes it off the socket by its exact size before
// reading on.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Builds the answer expected for a request that names no proxy target. The length stays 63 when
// the body is left out, since an answer to HEAD states the length of the body it omits. The number
// is written out here, so a change to the length of kNonProxyText has to be made here as well.
std::string forbidden(std::string_view version, bool withBody) {
  return std::string(version) +
         " 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 63\r\n"
         "Connection: close\r\n\r\n" +
         (withBody ? std::string(httpproxy::kNonProxyText) : "");
}

// The answer to a request whose stream ended before any response.
std::string badGateway(std::string_view target, std::string_view version = "HTTP/1.1",
                       bool withBody = true) {
  // Built first because its size goes into the header, also when the body itself is dropped for
  // HEAD. For the target "h.example" that is 25 + 9 + 25 = 59 bytes, the newline included.
  const std::string body =
      fmt::format("burrow: no response from {} came through the tunnel\n", target);
  return fmt::format(
      "{} 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      version, body.size(), withBody ? body : "");
}

// Everything up to the end of the stream; stops early after `limit`.
asio::awaitable<std::string> ReadToEnd(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::string out;
  // One fixed end for the whole read: each round waits for what is left of it, so a peer that
  // trickles bytes cannot stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= 0s) {
      ADD_FAILURE() << "the stream did not end";
      co_return out;
    }
    char buf[8192];
    auto r = co_await (s.async_read_some(asio::buffer(buf), kTuple) || Sleep(left));
    // The sleep won, so the read was cancelled and there is nothing to take over. The next round
    // finds the time used up and reports the failure.
    if (r.index() != 0) continue;
    auto [ec, n] = std::get<0>(r);
    // Appended before the error is looked at, so bytes that come together with the end are kept.
    out.append(buf, n);
    // Any error counts as the end, a reset as much as an orderly close. A test that must tell the
    // two apart has to read the socket itself, as the lost-tunnel test does.
    if (ec) co_return out;
  }
}

// Passes the other overload's awaitable straight on, with five seconds as the limit for tests
// where the end should come at once.
asio::awaitable<std::string> ReadToEnd(tcp::socket& s) { return ReadToEnd(s, 5s); }

// Nothing arrives within the limit (and the stream does not end).
asio::awaitable<bool> ReadsNothing(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  char c;
  auto r = co_await (s.async_read_some(asio::buffer(&c, 1), kTuple) || Sleep(limit));
  // Index 1 is the sleep. An end of stream or an error completes the read just as a byte does and
  // therefore gives false. A byte that does arrive is consumed, so the stream cannot be compared
  // in full after a false result.
  co_return r.index() == 1;
}

// The client's HTTP proxy port.
class Rig : public TunnelRig {
 public:
  explicit Rig(asio::any_io_executor ex) : TunnelRig(ex) {}

  asio::awaitable<bool> Start() { return Start(httpproxy::kRequestHeadTimeout); }

  // Brings the tunnel up first, then the proxy port on a port picked by the system. The head
  // timeout is set before the accept loop is spawned, so that it holds from the first connection
  // on. False means that the tunnel did not start or the port did not begin to listen.
  asio::awaitable<bool> Start(std::chrono::steady_clock::duration headTimeout) {
    if (!co_await StartTunnel()) co_return false;
    http = httpproxy::NewLocalHttpServer(ex_, slot, record, "127.0.0.1:0");
    http->SetHeadTimeout(headTimeout);
    // The coroutine is detached and holds its own shared copies of the server and of the result
    // record. It does not touch the rig, so it may end after the rig is gone.
    asio::co_spawn(
        ex_,
        [http = http, served = served_]() -> asio::awaitable<void> {
          served->err = co_await http->ListenAndServe();
          served->ended = true;
        },
        asio::detached);
    // Addr() stays empty until the server listens. The wait is bounded at 500 rounds of 2 ms,
    // about a second, so a failed listen makes Start return false instead of hanging the test.
    for (int i = 0; i < 500 && !http->Addr(); ++i) co_await Sleep(2ms);
    if (!http->Addr()) co_return false;
    port = http->Addr()->port();
    co_return true;
  }

  // Ends the rig in the order the checks need: the requests finish first, then the port closes and
  // ListenAndServe has to return ErrServerClosed, and the tunnel goes last. A test may have called
  // Shutdown already, so the call here can be the second one.
  asio::awaitable<void> Stop() {
    co_await WaitNoneLive("request");
    co_await http->Shutdown();
    for (int i = 0; i < 500 && !served_->ended; ++i) co_await Sleep(2ms);
    EXPECT_TRUE(served_->ended);
    EXPECT_TRUE(served_->err.Is(ErrServerClosed)) << served_->err.Text();
    co_await StopTunnel();
  }

  // Connects and writes the whole request before returning. The caller owns the socket, and
  // letting it go out of scope closes the connection, which the client port sees as the local
  // program leaving.
  asio::awaitable<tcp::socket> Send(std::string_view request) {
    tcp::socket s = co_await ConnectLocal(port);
    co_await WriteAll(s, request);
    co_return s;
  }

  // What a test needs from an "est" message to go on: the id to answer under, and the request head
  // that came as the message's bytes.
  struct Est {
    SortableId id;
    std::string head;
  };

  // The next message must be the "est" of a request to `addr`.
  asio::awaitable<std::optional<Est>> ExpectEst(std::string_view addr) {
    // Just a missing message gives nullopt. Wrong fields are recorded as failures, but the id is
    // still handed back so that the test can carry on and show what follows.
    auto m = co_await t.inbox->NextTunnel();
    if (!m) {
      ADD_FAILURE() << "no est";
      co_return std::nullopt;
    }
    EXPECT_EQ(m->type, "est") << m->text;
    EXPECT_EQ(m->data.at("proxy_type").as_int64(), ProxyTypeHttp);
    EXPECT_EQ(m->data.at("addr").as_string(), addr) << m->text;
    EXPECT_EQ(m->data.at("with_data").as_bool(), true);
    co_return Est{IdOf(*m), m->Bytes()};
  }

  // The next message must be a "data" of `id` with `tag`; gives its bytes.
  asio::awaitable<std::optional<std::string>> ExpectData(const SortableId& id, std::int64_t tag) {
    auto m = co_await t.inbox->NextTunnel();
    if (!m) {
      ADD_FAILURE() << "no data";
      co_return std::nullopt;
    }
    EXPECT_EQ(m->type, "data") << m->text;
    EXPECT_EQ(m->id, id.String());
    // Another type of message need not have a tag, so the check stops here before it looks for
    // one.
    if (m->type != "data") co_return std::nullopt;
    EXPECT_EQ(m->data.at("tag").as_int64(), tag) << m->text;
    co_return m->Bytes();
  }

  // Body messages up to the end marker, joined.
  asio::awaitable<std::optional<std::string>> ExpectBody(const SortableId& id) {
    // Collects payload messages until the end marker and checks each one on the way: same id, not
    // empty, at most 32768 bytes. A body of 100000 bytes thus takes at least four messages, since
    // three carry no more than 98304.
    std::string body;
    for (;;) {
      auto m = co_await t.inbox->NextTunnel();
      // A "finish" or silence in place of the marker is a failure, so a test of a body that breaks
      // off has to read the messages itself.
      if (!m || m->type != "data") {
        ADD_FAILURE() << "body ended without the end marker: " << (m ? m->text : "nothing");
        co_return std::nullopt;
      }
      EXPECT_EQ(m->id, id.String());
      const auto tag = m->data.at("tag").as_int64();
      if (tag == TagBodyEnd) {
        // The marker is compared as raw text, which pins the order of the keys, the empty base64
        // field and the closing newline along with the values.
        EXPECT_EQ(m->text, R"({"id":")" + id.String() + R"(","type":"data","data":{"tag":3,"base64":""}})" "\n");
        co_return body;
      }
      EXPECT_EQ(tag, TagPayload);
      const std::string bytes = m->Bytes();
      EXPECT_GT(bytes.size(), 0u);
      EXPECT_LE(bytes.size(), 32768u);
      body += bytes;
    }
  }

  // Proves that nothing was sent for an earlier request: a fresh request's
  // "est" is the next message.
  asio::awaitable<void> ExpectNothingBefore(const char* what) {
    // Messages reach the inbox in the order they were sent, so anything still sent for the earlier
    // request would be read here in place of the probe's "est". This needs no waiting time to show
    // that nothing came.
    tcp::socket probe = co_await Send("GET http://probe.example/ HTTP/1.1\r\nHost: probe.example\r\n\r\n");
    auto m = co_await t.inbox->NextTunnel();
    EXPECT_TRUE(m && m->type == "est" && m->data.at("addr").as_string() == "probe.example:80")
        << what << ": " << (m ? m->text : "nothing");
    // The probe is ended without a go-ahead, which gives it the 502 checked below and leaves no
    // request live. It also adds a start and an end of its own to the recorded changes, which
    // tests that count them have to allow for.
    if (m && m->type == "est") co_await t.SendFinish(IdOf(*m));
    EXPECT_EQ(co_await ReadToEnd(probe), badGateway("probe.example"));
  }

  using TunnelRig::WaitNoneLive;

  std::shared_ptr<LocalHttpServer> http;
  // Zero until Start has seen the server listen; from then on the port that the system picked.
  std::uint16_t port = 0;

 private:
  // How ListenAndServe ended. The record is shared with the detached coroutine, which writes `err`
  // before `ended`, so once `ended` is true the error can be read.
  struct Served {
    bool ended = false;
    Error err;
  };
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
};

TEST(HttpClientPort, AnswersRequestsThatAreNoProxyRequestsItself) {
  // One request that the port has to answer without the tunnel. The 403 answers are compared in
  // full; for the 400, 431 and 501 ones `prefix` limits the check to the status line. The
  // oversized head has a field value as long as the whole limit, so the request line and the field
  // name push it over.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // exact, or the start of it with `prefix`
    bool prefix;
  } cases[] = {
      {"path only", "GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n",
       forbidden("HTTP/1.1", true), false},
      {"keep-alive asked for", "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
       forbidden("HTTP/1.1", true), false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", forbidden("HTTP/1.0", true), false},
      {"HEAD gets no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", forbidden("HTTP/1.1", false), false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", forbidden("HTTP/1.1", true), false},
      {"CONNECT to no target", "CONNECT /just/a/path HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"target no URL", "GET http://a/%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", true},
      {"unknown transfer coding",
       "POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", true},
      {"head too large",
       "GET http://a/ HTTP/1.1\r\nX-Pad: " + std::string(httpproxy::kMaxRequestHeadSize, 'p') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
  };
  // Each case runs on a loop and a rig of its own, so the recorded changes and the messages of one
  // case cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await rig.Send(c.request);
      const std::string got = co_await ReadToEnd(local);
      if (c.prefix)
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
      else
        EXPECT_EQ(got, c.answer);
      // Shows that the refused request did not reach the tunnel. It has to run before the count
      // below, whose two changes are the start and the end of this probe.
      co_await rig.ExpectNothingBefore(c.name);
      EXPECT_EQ(rig.changes().size(), 2u) << "only the probe is recorded";
      co_await rig.Stop();
    });
  }
}

TEST(HttpClientPort, GetSendsItsHeadThenOnlyTheEndMarkerAndGetsTheResponseRaw) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Send(
        "GET http://Example.com:8080/p?q=1 HTTP/1.1\r\nHost: Example.com:8080\r\n"
        "User-Agent: t/1\r\nX-Two: a\r\nX-Two: b\r\nConnection: keep-alive\r\n\r\n");
    auto est = co_await rig.ExpectEst("Example.com:8080");
    CO_REQUIRE(est);
    // The head as it is forwarded: the target keeps its absolute form and the case of its host,
    // the field names are in lower case, Host is gone, and the repeated X-Two stays as two fields
    // in their order.
    EXPECT_EQ(est->head,
              "GET http://Example.com:8080/p?q=1 HTTP/1.1\r\n"
              "user-agent: t/1\r\nx-two: a\r\nx-two: b\r\nconnection: keep-alive\r\n\r\n");
    // The head alone goes out at first. Even the end marker of an empty body has to wait until the
    // server has accepted the request.
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(150ms)) << "sent before the go-ahead";

    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    auto body = co_await rig.ExpectBody(est->id);
    CO_REQUIRE(body);
    EXPECT_EQ(*body, "") << "a GET has no body";

    // This response has neither a length nor chunks, so the close of the connection is what marks
    // its end. Head and body come in separate messages and must reach the program joined and
    // unchanged.
    const std::string head = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n";
    co_await rig.t.SendData(est->id, head);
    co_await rig.t.SendData(est->id, "body");
    co_await rig.t.SendFinish(est->id);
    // The end of the response is the end of the connection, keep-alive or
    // not.
    EXPECT_EQ(co_await ReadToEnd(local), head + "body");
    co_await rig.ExpectNothingBefore("the server's finish is not answered");

    // The request's own start and end are the first two changes. The probe above adds more behind
    // them, hence "at least two" and not an exact count.
    CO_REQUIRE(rig.changes().size() >= 2u);
    EXPECT_EQ(rig.changes()[0].Address, "Example.com:8080");
    EXPECT_TRUE(rig.changes()[0].IsNew);
    EXPECT_EQ(rig.changes()[0].Type, ProxyTypeHttp);
    EXPECT_EQ(rig.changes()[1].Address, "Example.com:8080");
    EXPECT_FALSE(rig.changes()[1].IsNew);
    EXPECT_EQ(rig.changes()[1].Type, ProxyTypeHttp);
    co_await rig.Stop();
  });
}

// Browsers leave bytes such as "|" unescaped in targets that RFC 3986
// does not allow them in; such requests are served, the bytes escaped.
TEST(HttpClientPort, EscapesLooseBytesOfTheTargetInsteadOfRefusing) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Send(
        "GET http://h.example/a{b}?q=1|2^3 HTTP/1.1\r\nHost: h.example\r\n\r\n");
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);
    // Four bytes are escaped: "{" to %7B, "}" to %7D, "|" to %7C and "^" to %5E. The "?" and "="
    // that give the target its structure stay as they are.
    EXPECT_EQ(est->head, "GET http://h.example/a%7Bb%7D?q=1%7C2%5E3 HTTP/1.1\r\n\r\n");
    co_await rig.t.SendFinish(est->id);
    EXPECT_EQ(co_await ReadToEnd(local), badGateway("h.example"));
    co_await rig.Stop();
  });
}

// The seed is fixed, so each run sees the same bytes and a failure can be repeated. A shorter
// result is the start of a longer one. The bytes can hold zeros and line ends, which shows that
// bodies are not handled as text.
std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Encodes a body in chunks of `piece` bytes, which must not be zero or the loop would not advance.
// "hello world" in pieces of 5 gives "hello", " worl" and "d" with the sizes 5, 5 and 1. Sizes are
// in hex, so a piece of 7000 bytes is announced as 1b58. The closing chunk of size 0 is added for
// an empty body too.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size());
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpClientPort, StreamsTheBodyDecodedAfterTheGoAhead) {
  const std::string big = randomBytes(100000);
  // The same upload framed by a length and in chunks, small and large. With a length the field is
  // forwarded; the chunked cases expect no framing field at all, because the server gets the
  // decoded bytes and learns the end from the marker.
  struct Case {
    const char* name;
    std::string head;
    std::string body;    // as sent on the wire
    std::string decoded;
    std::string forwardedHead;  // the head's fields as the server gets them
  } cases[] = {
      {"with a length", "Content-Length: 11\r\n", "hello world", "hello world",
       "content-length: 11\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked("hello world", 5), "hello world", ""},
      {"large, with a length", "Content-Length: 100000\r\n", big, big, "content-length: 100000\r\n"},
      {"large, chunked", "Transfer-Encoding: chunked\r\n", chunked(big, 7000), big, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      // Head and body are written in one go, so body bytes are already there while the request
      // waits. The silence checked below is therefore the client holding them back and not a body
      // that has yet to arrive.
      tcp::socket local = co_await rig.Send("POST http://h.example/up HTTP/1.1\r\nHost: h.example\r\n" +
                                            c.head + "\r\n" + c.body);
      auto est = co_await rig.ExpectEst("h.example:80");
      CO_REQUIRE(est);
      EXPECT_EQ(est->head, "POST http://h.example/up HTTP/1.1\r\n" + c.forwardedHead + "\r\n");
      EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(150ms)) << "body sent before the go-ahead";

      co_await rig.t.SendData(est->id, "", TagRequestAccepted);
      auto body = co_await rig.ExpectBody(est->id);
      CO_REQUIRE(body);
      // Size first, then a plain comparison: a mismatch reports two numbers and does not print
      // 100000 random bytes.
      EXPECT_EQ(body->size(), c.decoded.size());
      EXPECT_TRUE(*body == c.decoded);

      co_await rig.t.SendData(est->id, "HTTP/1.1 204 No Content\r\n\r\n");
      co_await rig.t.SendFinish(est->id);
      EXPECT_EQ(co_await ReadToEnd(local), "HTTP/1.1 204 No Content\r\n\r\n");
      co_await rig.Stop();
    });
  }
}

// Clients such as curl hold a body back until told to go on; the go-ahead
// comes only once the server has taken the request.
TEST(HttpClientPort, AnswersExpectContinueWhenTheBodyIsFirstRead) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Send(
        "PUT http://h.example/f HTTP/1.1\r\nHost: h.example\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n");
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);
    // The Expect field is forwarded as well, though the client port answers it to the local
    // program itself.
    EXPECT_EQ(est->head,
              "PUT http://h.example/f HTTP/1.1\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(co_await ReadsNothing(local, 150ms)) << "told to go on before the go-ahead";

    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    // Reads exactly the interim answer. The body is written after that, as a waiting program would
    // do it, and the final response is then compared without the interim one in front.
    EXPECT_EQ(co_await ReadN(local, kContinue.size()), kContinue);
    co_await WriteAll(local, "12345");
    auto body = co_await rig.ExpectBody(est->id);
    CO_REQUIRE(body);
    EXPECT_EQ(*body, "12345");

    co_await rig.t.SendData(est->id, "HTTP/1.1 201 Created\r\n\r\n");
    co_await rig.t.SendFinish(est->id);
    EXPECT_EQ(co_await ReadToEnd(local), "HTTP/1.1 201 Created\r\n\r\n");
    co_await rig.Stop();
  });
}

// Refusal (tag 2), or "finish" before any response byte (the server's HTTP
// proxying is off, or the target could not be reached): no "finish" in
// answer, and the local program gets 502 instead of a silent close.
TEST(HttpClientPort, RequestThatGetsNoResponseIsAnswered502) {
  // One way for a request to end without a response. `server` lists the tags sent before "finish";
  // an empty list ends the request while it still waits. `answer` names the target as the request
  // wrote it: "h.example" without a port although the "est" says port 80, but "h.example:81" where
  // the port was given.
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::int64_t> server;  // tags sent before "finish"
    std::string answer;
  } cases[] = {
      {"refused", "POST http://h.example/ HTTP/1.1\r\nHost: h.example\r\nContent-Length: 3\r\n\r\nabc",
       {TagRequestRefused}, badGateway("h.example")},
      {"finished before the go-ahead",
       "POST http://h.example/ HTTP/1.1\r\nHost: h.example\r\nContent-Length: 3\r\n\r\nabc", {},
       badGateway("h.example")},
      {"finished after the go-ahead", "GET http://h.example:81/ HTTP/1.1\r\nHost: h.example:81\r\n\r\n",
       {TagRequestAccepted}, badGateway("h.example:81")},
      {"HTTP/1.0", "GET http://h.example/ HTTP/1.0\r\n\r\n", {TagRequestAccepted},
       badGateway("h.example", "HTTP/1.0")},
      {"HEAD gets no body", "HEAD http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n",
       {TagRequestAccepted}, badGateway("h.example", "HTTP/1.1", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // Declared before the rig and so destroyed after it, which lets it catch what the rig logs
      // while it is torn down.
      ScopedLogCapture logs;
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await rig.Send(c.request);
      // Read directly and not with ExpectEst, because the address differs between the cases.
      auto m = co_await rig.t.inbox->NextTunnel();
      CO_REQUIRE(m && m->type == "est");
      const SortableId id = IdOf(*m);
      for (const std::int64_t tag : c.server) {
        co_await rig.t.SendData(id, "", tag);
        // After the go-ahead the client sends its body, here just the end marker. It has to be
        // taken out of the inbox, or the probe below would find it in place of its own "est".
        if (tag == TagRequestAccepted) CO_REQUIRE(co_await rig.ExpectBody(id));
      }
      co_await rig.t.SendFinish(id);
      EXPECT_EQ(co_await ReadToEnd(local), c.answer);
      co_await rig.ExpectNothingBefore(c.name);
      // A request that the server turns down is an ordinary outcome, so it must not show up in the
      // log as an error.
      EXPECT_EQ(logs->Count("level=error"), 0u) << logs->All();
      co_await rig.Stop();
    });
  }
}

TEST(HttpClientPort, LocalProgramLeavingInsideTheBodyTellsTheServer) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScopedLogCapture logs;
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Send(
        "POST http://h.example/ HTTP/1.1\r\nHost: h.example\r\nContent-Length: 100\r\n\r\nonly ten..");
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);
    // Closes one direction only: the client port sees the body end after 10 of the 100 announced
    // bytes, while the socket can still receive. A full close would leave nowhere to read the 502
    // from.
    local.shutdown(tcp::socket::shutdown_send);
    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    std::string sent;
    std::optional<Msg> m;
    // How many messages carry the ten bytes is left open. The loop joins them and stops at the
    // first message of another type, which has to be the "finish".
    for (;;) {
      m = co_await rig.t.inbox->NextTunnel();
      if (!m || m->type != "data") break;
      EXPECT_EQ(m->data.at("tag").as_int64(), TagPayload) << "no end marker for a broken body";
      sent += m->Bytes();
    }
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    EXPECT_EQ(m->id, est->id.String());
    EXPECT_EQ(sent, "only ten..");
    // Its sending side ended, its receiving side still gets the answer.
    EXPECT_EQ(co_await ReadToEnd(local), badGateway("h.example"));
    EXPECT_EQ(logs->Count("write body error:"), 1u) << logs->All();
    co_await rig.Stop();
  });
}

TEST(HttpClientPort, ResponsesLargerThanTheBufferArriveWhole) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local =
        co_await rig.Send("GET http://h.example/big HTTP/1.1\r\nHost: h.example\r\n\r\n");
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);
    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    CO_REQUIRE(co_await rig.ExpectBody(est->id));
    // Pieces below, at and above the buffer's size, in every order.
    const std::string all = randomBytes(100000);
    // Holds exactly what was sent. The pieces add up to 65056 of the 100000 bytes, so each substr
    // below gets its full length.
    std::string expected;
    std::size_t at = 0;
    // The sizes sit around 4096: 10 and 4086 fill that many bytes exactly between them, 4096 does
    // so alone, 1 and 4095 fall short, and 20000 and 32768 go far beyond. Bytes lost, doubled or
    // swapped at such an edge would show in the comparison.
    for (std::size_t piece : {10u, 4086u, 4096u, 1u, 20000u, 4095u, 32768u}) {
      co_await rig.t.SendData(est->id, all.substr(at, piece));
      expected += all.substr(at, piece);
      at += piece;
    }
    co_await rig.t.SendFinish(est->id);
    const std::string got = co_await ReadToEnd(local);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    co_await rig.Stop();
  });
}

// The local program is gone: writing the response fails, and the request
// ends with "finish" to the server.
TEST(HttpClientPort, FailedResponseWriteTellsTheServer) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    {
      tcp::socket local =
          co_await rig.Send("GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n");
      auto est = co_await rig.ExpectEst("h.example:80");
      CO_REQUIRE(est);
      co_await rig.t.SendData(est->id, "", TagRequestAccepted);
      CO_REQUIRE(co_await rig.ExpectBody(est->id));
      // Closed after the body's end has come, so the request is waiting for the response and the
      // next thing to fail is a write to this socket.
      local.close();
      const std::string chunk = randomBytes(32768);
      std::optional<Msg> m;
      // The first writes to a closed peer can still succeed, because the system takes the bytes
      // before the peer's reset is back. So chunks are sent until the "finish" comes, at most 200
      // of them, and the 5 ms wait for a message also paces the loop.
      for (int i = 0; i < 200 && !m; ++i) {
        co_await rig.t.SendData(est->id, chunk);
        m = co_await rig.t.inbox->NextTunnel(5ms);
      }
      CO_REQUIRE(m);
      EXPECT_EQ(m->type, "finish");
      EXPECT_EQ(m->id, est->id.String());
    }
    co_await rig.Stop();
  });
}

TEST(HttpClientPort, UndecodableServerDataTellsTheServer) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScopedLogCapture logs;
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local =
        co_await rig.Send("GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n");
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);
    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    CO_REQUIRE(co_await rig.ExpectBody(est->id));
    co_await rig.t.SendData(est->id, "HTTP/1.1 200 OK\r\n\r\npartial");
    // Written as raw text, since SendData takes plain bytes and encodes them. A single base64
    // character holds six bits and cannot make up one byte, so the decoding must fail.
    co_await rig.t.Send(R"({"id":")" + est->id.String() +
                        R"(","type":"data","data":{"tag":0,"base64":"a"}})");
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "finish");
    // What had arrived still reaches the local program.
    EXPECT_EQ(co_await ReadToEnd(local), "HTTP/1.1 200 OK\r\n\r\npartial");
    EXPECT_EQ(logs->Count("illegal base64 data"), 1u) << logs->All();
    co_await rig.Stop();
  });
}

// The tunnel lost under a request: a response that has begun, and that
// only the close would end, is cut with a reset so that it never looks
// whole; a request still waiting gets its 502.
TEST(HttpClientPort, LostTunnelResetsABegunResponseAndAnswersAWaitingOne) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ScopedLogCapture logs;
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    // Two requests in different states when the tunnel goes: the first is accepted and has part of
    // its response, the second has sent its "est" and got no answer.
    tcp::socket begun = co_await rig.Send("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n");
    auto first = co_await rig.ExpectEst("a.example:80");
    CO_REQUIRE(first);
    tcp::socket waiting = co_await rig.Send("GET http://b.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n");
    auto second = co_await rig.ExpectEst("b.example:80");
    CO_REQUIRE(second);
    co_await rig.t.SendData(first->id, "", TagRequestAccepted);
    CO_REQUIRE(co_await rig.ExpectBody(first->id));
    // 19 bytes of head and 5000 of body, with no length given, so the program could not tell a cut
    // from the proper end if the connection closed in the ordinary way.
    const std::string partial = "HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'p');
    co_await rig.t.SendData(first->id, partial);
    // Past the response buffer, so that it is on the socket.
    EXPECT_EQ(co_await ReadN(begun, 4096), partial.substr(0, 4096));

    co_await rig.LoseTunnel();
    // Larger than the 923 bytes that can still be missing after the 4096 read above. The read
    // therefore cannot complete by filling the buffer and has to end with the error that is
    // checked next.
    std::string rest(partial.size(), '\0');
    // Read here and not with ReadToEnd, which drops the error: an orderly end would give eof, and
    // the test needs to see a reset.
    auto [ec, n] = co_await asio::async_read(begun, asio::buffer(rest), kTuple);
    EXPECT_EQ(ec, asio::error::connection_reset) << ec.message() << " after " << n << " bytes";
    EXPECT_EQ(co_await ReadToEnd(waiting), badGateway("b.example"));
    co_await rig.WaitNoneLive("request on the lost tunnel");
    // One line for each of the two requests.
    EXPECT_EQ(logs->Count("the tunnel to the server was lost"), 2u) << logs->All();
    // Stop is left out because it would also take down the tunnel, which is already lost. The port
    // is shut down directly.
    co_await rig.http->Shutdown();
  });
}

// Shutdown ends the connections still waiting for their request (silent or
// halfway through its head) and lets requests being served run to their end.
TEST(HttpClientPort, ShutdownLeavesRequestsInFlightAlone) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket waiting = co_await ConnectLocal(rig.port);
    tcp::socket halfway = co_await rig.Send("GET http://h.example/ HTTP/1.1\r\nHo");
    tcp::socket busy =
        co_await rig.Send("GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n");
    // Waiting for the "est" makes sure that this request is being served before Shutdown is
    // called; otherwise it could count as a connection still waiting for its head.
    auto est = co_await rig.ExpectEst("h.example:80");
    CO_REQUIRE(est);

    // Returns while `busy` is still open: its go-ahead and its response are sent further down, so
    // Shutdown must not wait for requests in flight.
    co_await rig.http->Shutdown();
    EXPECT_TRUE(co_await ReadsEof(waiting));
    EXPECT_TRUE(co_await ReadsEof(halfway));
    co_await rig.t.SendData(est->id, "", TagRequestAccepted);
    CO_REQUIRE(co_await rig.ExpectBody(est->id));
    co_await rig.t.SendData(est->id, "HTTP/1.1 200 OK\r\n\r\nstill served");
    co_await rig.t.SendFinish(est->id);
    EXPECT_EQ(co_await ReadToEnd(busy), "HTTP/1.1 200 OK\r\n\r\nstill served");
    co_await rig.Stop();
  });
}

// The answer that the test's server gives to a CONNECT. It travels as ordinary payload, and the
// local program has to get it byte for byte.
const std::string kEstablished = "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

// CONNECT on this port is a tunnel as on the SOCKS5 port: "est" of type 2
// for the target, the server's answer passed on, the bytes behind the head
// sent only once the server has opened the target, then payload both ways.
TEST(HttpClientPort, ConnectOpensATunnelAsOnTheSocks5Port) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    // The head is cut between two writes, with a pause so that they are likely to arrive apart.
    // The second write carries payload behind the blank line, so the client has to keep what it
    // read beyond the head.
    tcp::socket local = co_await rig.Send("CONNECT Example.com:8443 HTTP/1.1\r\nHost: Example.com:8443\r\n");
    co_await Sleep(30ms);
    co_await WriteAll(local, "User-Agent: t/1\r\n\r\nearly");
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m && m->type == "est");
    EXPECT_EQ(m->data.at("proxy_type").as_int64(), ProxyTypeHttps);
    // The host is in lower case here, while a plain request keeps the case the program wrote.
    EXPECT_EQ(m->data.at("addr").as_string(), "example.com:8443") << m->text;
    EXPECT_EQ(m->data.at("with_data").as_bool(), false);
    const SortableId id = IdOf(*m);
    // "early" was read along with the head, yet it must stay with the client until the server has
    // answered.
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(150ms)) << "payload before the target is open";

    // The server's answer is what releases the held bytes: the program gets the answer unchanged,
    // and "early" follows as the first payload towards the server.
    co_await rig.t.SendData(id, kEstablished);
    EXPECT_EQ(co_await ReadN(local, kEstablished.size()), kEstablished);
    auto early = co_await rig.ExpectData(id, TagPayload);
    CO_REQUIRE(early);
    EXPECT_EQ(*early, "early");
    co_await WriteAll(local, "ping");
    auto ping = co_await rig.ExpectData(id, TagPayload);
    CO_REQUIRE(ping);
    EXPECT_EQ(*ping, "ping");
    co_await rig.t.SendData(id, "pong");
    EXPECT_EQ(co_await ReadN(local, 4), "pong");

    // Here it is the client that ends the stream, so it has to send "finish". When the server ends
    // it, as in the next test, none is sent back.
    local.close();
    auto fin = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(fin);
    EXPECT_EQ(fin->type, "finish");
    EXPECT_EQ(fin->id, id.String());
    CO_REQUIRE(rig.changes().size() >= 2u);
    EXPECT_EQ(rig.changes()[0].Address, "example.com:8443");
    EXPECT_EQ(rig.changes()[0].Type, ProxyTypeHttps);
    EXPECT_TRUE(rig.changes()[0].IsNew);
    EXPECT_FALSE(rig.changes()[1].IsNew);
    co_await rig.Stop();
  });
}

// A CONNECT whose stream ends before the server's answer gets the same
// 502 as on the SOCKS5 port.
TEST(HttpClientPort, ConnectThatTheServerEndsGets502) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Send("CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n");
    auto m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m && m->type == "est");
    // An IPv6 target keeps its brackets, which separate the address from the port.
    EXPECT_EQ(m->data.at("addr").as_string(), "[::1]:443");
    co_await rig.t.SendFinish(IdOf(*m));
    EXPECT_EQ(co_await ReadToEnd(local), ConnectFailureResponse("[::1]:443"));
    co_await rig.ExpectNothingBefore("no finish in answer");
    co_await rig.Stop();
  });
}

// The head is due within its deadline however it is cut up; a connection
// that stays silent, or drips its head slower than that, is closed
// unanswered and logged.
TEST(HttpClientPort, RequestHeadIsDueWithinItsDeadline) {
  constexpr auto kDeadline = 600ms;
  const std::string head = "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n";
  // One way to deliver the head of 51 bytes. Pieces of 7 bytes make 8 writes, about 160 ms with
  // their gaps and well within 600 ms. One byte each 60 ms would take about three seconds, so the
  // deadline passes after some ten bytes although data keeps coming.
  struct Case {
    const char* name;
    std::size_t piece;  // bytes per write; 0 sends nothing
    std::chrono::milliseconds gap;
    bool served;
  } cases[] = {
      {"in pieces within the deadline", 7, 20ms, true},
      {"silent", 0, 0ms, false},
      {"slow drip", 1, 60ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ScopedLogCapture logs;
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start(kDeadline));
      tcp::socket local = co_await ConnectLocal(rig.port);
      const auto start = std::chrono::steady_clock::now();
      bool closed = false;
      // With a piece of 0 the loop is skipped altogether, as it would not advance. It also stops
      // at the first failed write, which in the slow case is how the test notices that the port
      // has closed the connection.
      for (std::size_t at = 0; c.piece > 0 && at < head.size() && !closed; at += c.piece) {
        auto [ec, n] = co_await asio::async_write(
            local, asio::buffer(std::string_view(head).substr(at, c.piece)), kTuple);
        closed = ec.failed();
        co_await Sleep(c.gap);
      }
      if (c.served) {
        auto est = co_await rig.ExpectEst("h.example:80");
        CO_REQUIRE(est);
        co_await rig.t.SendData(est->id, "", TagRequestAccepted);
        CO_REQUIRE(co_await rig.ExpectBody(est->id));
        co_await rig.t.SendData(est->id, "HTTP/1.1 204 No Content\r\n\r\n");
        co_await rig.t.SendFinish(est->id);
        EXPECT_EQ(co_await ReadToEnd(local), "HTTP/1.1 204 No Content\r\n\r\n");
        EXPECT_EQ(logs->Count("no complete request head in time"), 0u) << logs->All();
      } else {
        // Nothing may be sent to the program, not even an error answer. A byte written after the
        // close can turn the end into a reset, which ReadToEnd accepts as an end too.
        EXPECT_EQ(co_await ReadToEnd(local, 10s), "");
        // Guards against closing too early; the limit of the read above covers the other side.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kDeadline);
        EXPECT_EQ(logs->Count("no complete request head in time"), 1u) << logs->All();
        EXPECT_EQ(logs->Count("timeout=600ms"), 1u) << logs->All();
        co_await rig.ExpectNothingBefore(c.name);
      }
      co_await rig.Stop();
    });
  }
}

// ":port" as the default ":1086": every interface, IPv4 and IPv6.
TEST(HttpClientPort, AddressWithoutHostListensOnEveryInterface) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto record = NewConnRecord();
    // Gets an empty slot with no tunnel in it. That is enough here, because a request with a bare
    // path is answered by the port itself.
    auto http = httpproxy::NewLocalHttpServer(ex, std::make_shared<TunnelSlot>(), record, ":0");
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [http, ended]() -> asio::awaitable<void> {
          EXPECT_TRUE((co_await http->ListenAndServe()).Is(ErrServerClosed));
          *ended = true;
        },
        asio::detached);
    for (int i = 0; i < 500 && !http->Addr(); ++i) co_await Sleep(2ms);
    CO_REQUIRE(http->Addr());
    for (const char* host : {"127.0.0.1", "::1"}) {
      tcp::socket s(ex);
      auto [ec] = co_await s.async_connect({asio::ip::make_address(host), http->Addr()->port()}, kTuple);
      if (ec && std::string_view(host) == "::1") continue;  // no IPv6 on this machine
      CO_REQUIRE(!ec);
      co_await WriteAll(s, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_EQ(co_await ReadToEnd(s), forbidden("HTTP/1.1", true)) << host;
    }
    co_await http->Shutdown();
    for (int i = 0; i < 500 && !*ended; ++i) co_await Sleep(2ms);
    EXPECT_TRUE(*ended);
  });
}

TEST(HttpClientPort, ListenFailureIsReturned) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Holds the port for the whole test, so that listening on the same address has to fail.
    tcp::acceptor taken(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    auto http =
        httpproxy::NewLocalHttpServer(ex, std::make_shared<TunnelSlot>(), NewConnRecord(), address);
    // Awaited in place and not spawned: with the address taken it returns its error at once and
    // does not enter its accept loop.
    Error err = co_await http->ListenAndServe();
    EXPECT_TRUE(err.Is(asio::error::address_in_use)) << err.Text();
    // rfind with position 0 tests for a prefix. The text of the system's error that follows is not
    // compared, since it differs between platforms.
    EXPECT_EQ(err.Text().rfind("listen tcp " + address + ": bind: ", 0), 0u) << err.Text();

    // An address without a colon has no port to listen on. The error names the address in the same
    // form but has no "bind: " part.
    http = httpproxy::NewLocalHttpServer(ex, std::make_shared<TunnelSlot>(), NewConnRecord(),
                                         "no-port");
    err = co_await http->ListenAndServe();
    EXPECT_TRUE(err);
    EXPECT_EQ(err.Text().rfind("listen tcp no-port: ", 0), 0u) << err.Text();
  });
}

// On a tunnel of the extension a request is an OPEN of type 1 with its
// head; after the go-ahead its body goes as DATA within the stream's
// credit, then the body's end (tag 3), and the response reaches the
// program whole before the FINISH closes the connection.
TEST(HttpClientPort, WithTheExtensionTheBodyGoesWithinTheCredit) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    // Set before Start, because Start is what brings the tunnel up.
    rig.ext = kExtVersion;
    CO_REQUIRE(co_await rig.Start());
    // 50000 bytes more than the stream's first credit, so the body cannot go out without a further
    // grant.
    std::string body(kInitialWindow + 50000, '\0');
    // The pattern repeats after 249 bytes, which is not a power of two, so blocks of such sizes
    // that are lost or swapped change the content.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 249);
    const std::string request = "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    tcp::socket local = co_await rig.Send(request);
    // Written by a coroutine of its own: the client stops reading the program once the credit is
    // used up, so waiting for the write here could block the test before it grants more. `local`
    // and `body` are captured by reference and have to outlive the write.
    asio::co_spawn(
        ex, [&local, &body]() -> asio::awaitable<void> { co_await WriteAll(local, body); },
        asio::detached);

    // The frame's views point into `keep`, the last message.
    std::string keep;
    // Gives the next message as a decoded frame, or nullopt if none came within a second, it was
    // not binary or it did not decode. Each call overwrites `keep`, so a frame's address and
    // payload hold just until the next call; the head and the id are copied below for that reason.
    auto next = [&rig, &keep]() -> asio::awaitable<std::optional<FrameView>> {
      auto m = co_await rig.t.inbox->NextTunnel(1s);
      if (!m || !m->binary) co_return std::nullopt;
      keep = m->text;
      FrameView f;
      if (DecodeFrame(keep, f)) co_return std::nullopt;
      co_return f;
    };
    auto open = co_await next();
    CO_REQUIRE(open && open->kind == FrameKind::Open);
    EXPECT_EQ(open->tag, ProxyTypeHttp);
    EXPECT_EQ(open->flags, kOpenWithData);
    EXPECT_EQ(open->addr, "example.com:80");
    const std::string head(reinterpret_cast<const char*>(open->payload.data()), open->payload.size());
    EXPECT_TRUE(head.starts_with("POST http://example.com/up HTTP/1.1\r\n")) << head;
    const SortableId id = open->id;
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(150ms)) << "sent before the go-ahead";

    std::string frame;
    EncodeDataFrame(frame, id, static_cast<std::uint8_t>(TagRequestAccepted), {});
    co_await rig.t.SendFrame(frame);
    // Reads DATA of the body until `n` bytes have come.
    std::string got;
    // Appends to `got` until it holds at least `n` bytes in total, not `n` more, so the second
    // call with the full size continues where the first stopped.
    auto readBody = [&](std::size_t n) -> asio::awaitable<void> {
      while (got.size() < n) {
        auto f = co_await next();
        if (!f || f->kind != FrameKind::Data || f->tag != TagPayload) {
          ADD_FAILURE() << "no body DATA after " << got.size() << " bytes";
          co_return;
        }
        got.append(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
      }
    };
    // The head in the OPEN counts against the credit as well, so the body gets what the head has
    // left of the initial window.
    const std::size_t window = kInitialWindow - head.size();
    co_await readBody(window);
    // readBody may run past its goal by part of a frame. Equality shows that the last frame was
    // cut to fit the credit exactly.
    EXPECT_EQ(got.size(), window);
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(200ms)) << "sent beyond the credit";
    // 1048576 bytes, more than the 50000 plus the size of the head that are still to come, so the
    // rest needs no second grant.
    EncodeCreditFrame(frame, id, 1 << 20);
    co_await rig.t.SendFrame(frame);
    co_await readBody(body.size());
    EXPECT_TRUE(got == body);
    auto bodyEnd = co_await next();
    CO_REQUIRE(bodyEnd);
    EXPECT_EQ(bodyEnd->kind, FrameKind::Data);
    EXPECT_EQ(bodyEnd->tag, TagBodyEnd);
    EXPECT_TRUE(bodyEnd->payload.empty());

    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EncodeDataFrame(frame, id, TagPayload, AsBytes(response));
    co_await rig.t.SendFrame(frame);
    EncodeFinishFrame(frame, id, FinishReason::Ended);
    co_await rig.t.SendFrame(frame);
    EXPECT_EQ(co_await ReadToEnd(local), response);
    co_await rig.Stop();
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
