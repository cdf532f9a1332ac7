// The server's HTTP client for forwarded requests, against origin servers
// on loopback: what goes out, what comes back, and how it fails.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "base/curl_multi.hpp"
#include "base/loopback_http_server.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/limits.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using burrow::testing::LoopbackHttpServer;
using burrow::testing::RawResponse;
using burrow::testing::RunLoop;
using burrow::testing::SeenRequest;
using tcp = asio::ip::tcp;

// "hello gzip world " 20 times, gzip-compressed.
const std::string kGzipBody(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28\xcf\x2f"
    "\xca\x49\x51\xc8\x18\x15\xa0\x54\x00\x00\x0a\x5c\xf0\xea\x54\x01\x00\x00",
    42);
// The text that kGzipBody unpacks to, 20 times 17 characters, so 340 bytes. It is served to
// requests that do not accept gzip, and it is what must come out when the client decodes.
std::string plainGzipBody() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "hello gzip world ";
  return s;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // With as_tuple a cancelled wait comes back as an error code instead of an exception.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The client's side of the pipe: each chunk after a pause, then the end
// marker.
asio::awaitable<void> feedBody(std::shared_ptr<BufferedWR> pipe, std::vector<std::string> chunks,
                               std::chrono::milliseconds gap) {
  for (const auto& c : chunks) {
    co_await sleepFor(gap);
    // The result is ignored on purpose of pacing alone: when the request has failed, the pipe may
    // already be closed and the remaining chunks have nowhere to go.
    pipe->Write(AsBytes(c));
  }
  // The end marker gets a pause of its own, so the last chunk and the end of the body arrive as
  // separate events.
  co_await sleepFor(gap);
  pipe->Close();
}

// What one forwarded request left behind. The pipe is kept so that a test can check its state
// after the request has ended.
struct Forwarded {
  Error err;
  std::string out;                  // everything the sink got, in order
  std::vector<std::size_t> writes;  // the size of each sink write
  std::shared_ptr<BufferedWR> pipe;
};

// The defaults describe a request with an empty body, ended at once, and a sink that takes
// everything without delay.
struct ForwardOptions {
  std::vector<std::string> body;
  std::chrono::milliseconds gap{0};
  HttpClientSettings settings;
  // Fails the sink's nth write (1-based), when set.
  int failWrite = 0;
  std::chrono::milliseconds sinkDelay{0};

  static ForwardOptions Body(std::vector<std::string> chunks, std::chrono::milliseconds gap) {
    ForwardOptions o;
    o.body = std::move(chunks);
    o.gap = gap;
    return o;
  }
};

// Runs one request from head text to finished result: the head is parsed, the body is fed in from
// a separate coroutine, and the sink collects the output. Both parameters are taken by value
// because the coroutine body starts only when awaited, and by then a caller's local could be gone.
asio::awaitable<Forwarded> forward(std::string head, ForwardOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  Forwarded f;
  HttpRequestHead req;
  Error perr = ParseRequestHead(head, req);
  // An ASSERT would not compile here, since it contains a plain return, which a coroutine may not
  // have.
  EXPECT_FALSE(perr) << perr.Text();
  f.pipe = NewBufferWR(ex);
  // The feeder owns a reference to the pipe and copies of its arguments, so it may go on sleeping
  // after this function has returned.
  asio::co_spawn(ex, feedBody(f.pipe, opt.body, opt.gap), asio::detached);
  const Error sinkFailure = Error::New("sink refused");
  f.err = co_await ForwardHttpRequest(
      req, f.pipe,
      [&](std::span<const std::uint8_t> b) -> asio::awaitable<Error> {
        if (opt.sinkDelay.count()) co_await sleepFor(opt.sinkDelay);
        // Recorded before the failure check, so a refused write counts in writes while its bytes
        // never reach out. As the count is at least 1 here, a failWrite of 0 never matches.
        f.writes.push_back(b.size());
        if (static_cast<int>(f.writes.size()) == opt.failWrite) co_return sinkFailure;
        f.out.append(reinterpret_cast<const char*>(b.data()), b.size());
        co_return Error{};
      },
      opt.settings);
  co_return f;
}

// No default argument (docs/coroutines.md): the options are a named object.
asio::awaitable<Forwarded> forward(std::string head) {
  ForwardOptions opt;
  // The local opt dies with this return; moving it into the other overload's by-value parameter
  // puts it in that coroutine's frame, where it stays valid.
  return forward(std::move(head), std::move(opt));
}

// Serves fixed raw responses by path; "/gzip" answers gzip only to a
// request that asks for it, as real servers do.
LoopbackHttpServer::Handler byPath(std::map<std::string, std::string> responses) {
  // The map is captured by value because the handler outlives the argument, which may be a
  // temporary, as in RequestGoesOutAsGiven.
  return [responses](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    if (req.target == "/gzip") {
      const std::string* ae = req.Field("Accept-Encoding");
      if (ae && ae->find("gzip") != std::string::npos)
        co_return RawResponse{LoopbackHttpServer::Response("200 OK", kGzipBody, "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n")};
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", plainGzipBody(), "Vary: Accept-Encoding\r\n")};
    }
    // An unlisted path gets a 500, so a mistyped case fails on its output instead of waiting for
    // an answer.
    auto it = responses.find(req.target);
    if (it == responses.end()) co_return RawResponse{LoopbackHttpServer::Response("500 No Such Case", "")};
    co_return RawResponse{it->second};
  };
}

TEST(HttpForward, ResponsesComeBackAsHeadTextAndBody) {
  // want is everything the sink receives, head and body together. extraFields goes in just before
  // the blank line, so each field in it needs its own line end.
  struct Case {
    std::string name;
    std::string method, path, extraFields;
    std::string want;
  };
  // The exact bytes the target puts on the wire. The answer for /head states 100 bytes but carries
  // none, as is right for a HEAD request.
  const std::map<std::string, std::string> responses = {
      {"/ok", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
      {"/moved", "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"},
      {"/cookies", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nx-lower: v\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"},
      {"/head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
  };
  // The expected heads differ from the served ones where the client rewrites them. For /cookies,
  // x-lower becomes X-Lower, the two Set-Cookie lines come together in their order, and
  // Content-Length goes last. For /chunked, the chunks of 5 and 7 bytes come out as 12 plain bytes
  // without Transfer-Encoding. A gzip body that the client decoded itself loses Content-Encoding
  // and Content-Length, since neither fits the plain text any more.
  const std::vector<Case> cases = {
      {"get", "GET", "/ok", "", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"404 unchanged", "GET", "/missing", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"},
      {"302 not followed", "GET", "/moved", "",
       "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"},
      {"two values, two lines", "GET", "/cookies", "",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Lower: v\r\nContent-Length: 0\r\n\r\n"},
      {"chunked body decoded", "GET", "/chunked", "", "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\nhello, world"},
      {"gzip decoded by the client", "GET", "/gzip", "",
       "HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\n\r\n" + plainGzipBody()},
      {"gzip the request asked for stays encoded", "GET", "/gzip", "accept-encoding: gzip\r\n",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: 42\r\n\r\n" + kGzipBody},
      {"head has no body", "HEAD", "/head", "", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
  };
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), byPath(responses));
  RunLoop(io, [&]() -> asio::awaitable<void> {
    // One after the other on the same loop, so that each request can reuse the connection of the
    // one before.
    for (const auto& c : cases) {
      Forwarded f = co_await forward(c.method + " " + server.Url(c.path) + " HTTP/1.1\r\n" + c.extraFields + "\r\n");
      EXPECT_FALSE(f.err) << c.name << ": " << f.err.Text();
      EXPECT_EQ(f.out, c.want) << c.name;
      // The limit holds for the write that carries the head as well as for body chunks.
      for (std::size_t n : f.writes) EXPECT_LE(n, kCopyChunkBytes) << c.name;
    }
  });
  // One request per case: the redirect was not followed.
  EXPECT_EQ(server.Requests().size(), cases.size());
  // All eight cases have to share this connection, so no response before the last may leave it
  // unusable, the redirect and the chunked one included.
  EXPECT_EQ(server.Connections(), 1) << "the connection is kept for the next request";
}

TEST(HttpForward, RequestGoesOutAsGiven) {
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), byPath({{"/r", LoopbackHttpServer::Response("200 OK", "")}}));
  RunLoop(io, [&]() -> asio::awaitable<void> {
    // The host field names another server than the URL does, to show which of the two decides.
    Forwarded f = co_await forward("GET " + server.Url("/r") + " HTTP/1.1\r\n"
                                   "host: ignored.example\r\n"
                                   "x-multi: one\r\n"
                                   "x-multi: two\r\n"
                                   "proxy-connection: keep-alive\r\n"
                                   "x-empty: \r\n"
                                   "\r\n");
    EXPECT_FALSE(f.err) << f.err.Text();
    f = co_await forward("DELETE " + server.Url("/r") + " HTTP/1.1\r\nuser-agent: mine/1\r\naccept: text/html\r\n\r\n");
    EXPECT_FALSE(f.err) << f.err.Text();
  });
  // Guards the indexing below; outside a coroutine an ASSERT is allowed.
  ASSERT_EQ(server.Requests().size(), 2u);

  const SeenRequest& get = server.Requests()[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/r");
  // Host comes from the URL, and the request's own host field is dropped.
  EXPECT_EQ(*get.Field("Host"), server.Authority());
  // Repeated fields stay separate lines in their order and are not joined with a comma. The raw
  // head is searched because that is where the lines can be told apart.
  EXPECT_NE(get.rawHead.find("X-Multi: one\r\nX-Multi: two\r\n"), std::string::npos) << get.rawHead;
  EXPECT_NE(get.rawHead.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << get.rawHead;
  // libcurl takes a custom header with nothing after the colon as an order to leave that header
  // out, so an empty value needs special treatment to be sent at all.
  ASSERT_NE(get.Field("X-Empty"), nullptr) << get.rawHead;
  EXPECT_EQ(*get.Field("X-Empty"), "");
  // These two are the client's defaults, sent because the request names neither field.
  EXPECT_EQ(*get.Field("User-Agent"), "burrow/0.5.0");
  EXPECT_EQ(*get.Field("Accept-Encoding"), "gzip");
  // Nothing the request did not carry, beyond the client's own fields.
  for (const char* absent : {"Accept", "Expect", "Content-Length", "Transfer-Encoding", "Cookie"})
    EXPECT_EQ(get.Field(absent), nullptr) << absent << " in\n" << get.rawHead;
  EXPECT_EQ(get.body, "");

  const SeenRequest& del = server.Requests()[1];
  EXPECT_EQ(del.method, "DELETE");
  // The request's own value replaces the default one.
  EXPECT_EQ(*del.Field("User-Agent"), "mine/1");
  EXPECT_EQ(*del.Field("Accept"), "text/html");
  // A method other than GET and HEAD states its empty body.
  ASSERT_NE(del.Field("Content-Length"), nullptr) << del.rawHead;
  EXPECT_EQ(*del.Field("Content-Length"), "0");
}

TEST(HttpForward, RequestBodies) {
  // 1 << 20 is 1048576 bytes, the length that the first case states; the two must change together.
  std::string big(1 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes and hide chunks that were swapped. The term i / 251
  // breaks that: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::vector<std::string> bigChunks;
  for (std::size_t off = 0; off < big.size(); off += kCopyChunkBytes) bigChunks.push_back(big.substr(off, kCopyChunkBytes));

  // want is the body the target must receive. chunked and expect tell how the request must look on
  // the target's side, not what the test sends.
  struct Case {
    std::string name;
    std::string fields;
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap;
    std::string want;
    bool chunked;
    bool expect = false;
  };
  const std::vector<Case> cases = {
      {"1 MB with a length", "content-length: 1048576\r\n", bigChunks, 0ms, big, false},
      {"trickling with a length", "content-length: 9\r\n", {"abc", "def", "ghi"}, 20ms, "abcdefghi", false},
      // No length stated: the body was chunked on the way in and goes out chunked.
      {"no length", "", {"first ", "second ", "third"}, 20ms, "first second third", true},
      {"asks to continue first", "content-length: 3\r\nexpect: 100-continue\r\n", {"abc"}, 0ms, "abc", false,
       true},
  };
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    // The target answers with the number of body bytes it received, so the response also depends
    // on the whole upload.
    co_return RawResponse{LoopbackHttpServer::Response("201 Created", std::to_string(req.body.size()))};
  });
  RunLoop(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      Forwarded f = co_await forward("POST " + server.Url("/upload") + " HTTP/1.1\r\n" + c.fields + "\r\n",
                                     ForwardOptions::Body(c.chunks, c.gap));
      EXPECT_FALSE(f.err) << c.name << ": " << f.err.Text();
      // The length of the answer is the number of digits in the body size: 1048576 has 7 digits,
      // so the head says 7, and for the 9-byte body it says 1.
      EXPECT_EQ(f.out, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(std::to_string(c.want.size()).size()) +
                           "\r\n\r\n" + std::to_string(c.want.size()))
          << c.name;
    }
  });
  ASSERT_EQ(server.Requests().size(), cases.size());
  // The cases ran one at a time, so request i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SeenRequest& r = server.Requests()[i];
    EXPECT_EQ(r.body.size(), cases[i].want.size()) << cases[i].name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(r.body == cases[i].want) << cases[i].name;
    EXPECT_EQ(r.chunked, cases[i].chunked) << cases[i].name;
    EXPECT_EQ(r.Field("Expect") != nullptr, cases[i].expect) << cases[i].name;
  }
}

TEST(HttpForward, ASlowTunnelGetsEveryByteInOrder) {
  // The sink is slower than the target, so curl's receiving is paused and
  // resumed many times; nothing may be lost or reordered.
  std::string big(3 << 20, '\0');
  // The period of 251 does not divide any power of two, so a lost or swapped block of such a size
  // breaks the pattern. For example, the byte at 65536 is 25 and not 0.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  asio::io_context io;
  // big is captured by reference and is declared before the loop and the server, so it outlives
  // both.
  LoopbackHttpServer server(io.get_executor(), [&](const SeenRequest&) -> asio::awaitable<RawResponse> {
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", big)};
  });
  RunLoop(io, [&]() -> asio::awaitable<void> {
    ForwardOptions slow;
    // The wait comes before each write is accepted, which lets data from the fast target pile up
    // behind the sink.
    slow.sinkDelay = 1ms;
    Forwarded f = co_await forward("GET " + server.Url("/big") + " HTTP/1.1\r\n\r\n", slow);
    EXPECT_FALSE(f.err) << f.err.Text();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
    EXPECT_EQ(f.out.size(), head.size() + big.size());
    EXPECT_EQ(f.out.substr(0, head.size()), head);
    // Compared as a bool, since printing 3 MB on failure would help nobody.
    EXPECT_TRUE(f.out.substr(head.size()) == big);
    for (std::size_t n : f.writes) EXPECT_LE(n, kCopyChunkBytes);
  });
}

TEST(HttpForward, AStalledTunnelHoldsTheTargetBack) {
  // While the tunnel takes nothing, curl stops reading: the target's writes
  // stall once the socket buffers are full instead of the whole response
  // piling up in memory.
  constexpr std::size_t kBody = 64 << 20;
  // Must divide kBody evenly: 64 MB is exactly 1024 pieces of 64 KB, so written ends at kBody and
  // not beyond it.
  constexpr std::size_t kPiece = 64 << 10;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen();
  // Moves on in whole pieces as the target's writes complete, which makes it the measure of how
  // much the receiving side has let through.
  std::size_t written = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::streambuf head;
    co_await asio::async_read_until(sock, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(status), asio::as_tuple(asio::use_awaitable));
    const std::string piece(kPiece, 'p');
    while (written < kBody) {
      // Completes only when the whole piece has been handed to the socket. With full buffers it
      // stays pending, and written stands still.
      auto [wec, n] = co_await asio::async_write(sock, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      written += n;
    }
  }, asio::detached);

  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    HttpRequestHead req;
    EXPECT_FALSE(ParseRequestHead(
        "GET http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ HTTP/1.1\r\n\r\n", req));
    auto pipe = NewBufferWR(ex);
    // Closed before the request starts: a GET without a body.
    pipe->Close();
    bool stalled = true;
    // Never expires by itself and serves as a signal. The sink waits on it for as long as stalled
    // is set, and cancel wakes it.
    asio::steady_timer release(ex, asio::steady_timer::time_point::max());
    std::size_t got = 0;
    // Empty means still running; an Error without a failure means finished well. A plain Error
    // could not tell these apart.
    std::optional<Error> result;
    // Runs beside this coroutine, which has to watch the target while the request hangs. The
    // lambdas refer to locals of this frame, so the frame may not end before result is set; the
    // wait for it below sees to that.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      result = co_await ForwardHttpRequest(req, pipe, [&](std::span<const std::uint8_t> b) -> asio::awaitable<Error> {
        while (stalled) co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
        got += b.size();
        co_return Error{};
      });
    }, asio::detached);

    // Wait until the target makes no more progress.
    std::size_t last = SIZE_MAX;
    // Ends once two samples 200 ms apart are equal, or after 100 rounds, about 20 s. Starting last
    // at SIZE_MAX makes sure that the first round runs.
    for (int i = 0; i < 100 && written != last; ++i) {
      last = written;
      co_await sleepFor(200ms);
    }
    EXPECT_EQ(written, last) << "the target never stalled";
    // Far below the whole body: without back-pressure the target would get rid of all 64 MB while
    // the sink accepts nothing.
    EXPECT_LT(written, kBody / 2);

    // Cleared before the cancel, because the woken sink checks the flag again and would otherwise
    // go back to waiting.
    stalled = false;
    release.cancel();
    while (!result) co_await sleepFor(10ms);
    EXPECT_FALSE(*result) << result->Text();
    EXPECT_EQ(written, kBody);
    const std::size_t headSize = ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n").size();
    // The head passes through the same sink, so its size is part of the count.
    EXPECT_EQ(got, headSize + kBody);
  });
}

// A certificate that no system trusts.
void useSelfSigned(asio::ssl::context& ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until an hour from now, so the dates are not what makes the client
  // refuse it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  // Signing comes last, since the signature covers all the fields set above.
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx.native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), key);
  // The context holds its own references to both objects, so these calls give up only the ones
  // taken here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Accepts until the acceptor fails or is closed. Both arguments are references, so the caller must
// keep them alive for as long as this coroutine exists.
asio::awaitable<void> tlsAccept(tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::ssl::stream<tcp::socket> tls(std::move(sock), ctx);
    // The result is ignored because a client that rejects the certificate makes the handshake
    // fail, which is the expected outcome. The stream goes out of scope after each round and
    // closes its connection.
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  }
}

TEST(HttpForward, FailuresBeforeTheResponse) {
  asio::io_context io;
  unsigned short closedPort;
  {
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of this block,
    // so a later dial to that port finds no listener and is refused.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  // Takes the connection but never answers the TLS hello.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();
  // Never accepts, and its queue is full: further dials get no answer.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The constructor already listens with the default queue length; this call shrinks it. On Linux
  // a backlog of 0 still holds one connection, which queued takes up below, so queued has to stay
  // open during the test.
  full.listen(0);
  tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  asio::ssl::context tlsCtx(asio::ssl::context::tls_server);
  useSelfSigned(tlsCtx);
  tcp::acceptor tlsAcceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tlsAcceptor.listen();
  asio::co_spawn(io, tlsAccept(tlsAcceptor, tlsCtx), asio::detached);

  // wantCode is left empty where only the text of the error is checked.
  struct Case {
    std::string name;
    std::string url;
    std::string wantText;  // the start of the error text
    std::optional<CURLcode> wantCode;
  };
  // The silent listener tests the handshake limit and not the dial limit, because the kernel
  // completes the TCP connection from the listen queue without an accept.
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", "transport error: ",
       CURLE_COULDNT_CONNECT},
      {"certificate not trusted", "https://127.0.0.1:" + std::to_string(tlsAcceptor.local_endpoint().port()) + "/",
       "transport error: ", CURLE_PEER_FAILED_VERIFICATION},
      {"tls handshake too slow", "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/",
       "transport error: tls handshake timeout", std::nullopt},
      {"dial too slow", "https://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/",
       "transport error: connect timed out after 300 ms", CURLE_OPERATION_TIMEDOUT},
      {"no scheme", "/path-only", "transport error: unsupported protocol scheme \"\"", std::nullopt},
      {"other scheme", "file:///etc/passwd", "transport error: unsupported protocol scheme \"file\"", std::nullopt},
  };
  HttpClientSettings quick;
  // Appears in the expected text of the slow dial as "after 300 ms", so the two must change
  // together.
  quick.connectTimeout = 300ms;
  quick.tlsHandshakeTimeout = 300ms;
  RunLoop(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // The body is still open: the client gives up on it.
      ForwardOptions opt = ForwardOptions::Body({"0123456789"}, 5s);
      opt.settings = quick;
      Forwarded f = co_await forward("POST " + c.url + " HTTP/1.1\r\ncontent-length: 10\r\n\r\n", opt);
      // rfind with position 0 matches only at the start, so this is a prefix check.
      EXPECT_EQ(f.err.Text().rfind(c.wantText, 0), 0u) << c.name << ": " << f.err.Text();
      if (c.wantCode) {
        EXPECT_TRUE(f.err.Is(MakeCurlErrorCode(*c.wantCode))) << c.name << ": " << f.err.Text();
      }
      // The feeder would close the pipe only after two pauses of 5 s, while a case fails within a
      // fraction of that. A closed pipe here was therefore closed by the client.
      EXPECT_TRUE(f.pipe->isClosed()) << c.name;
      // A feeder that is still sending learns from this error that nobody reads the body any more.
      EXPECT_TRUE(f.pipe->Write(AsBytes("late")).err.Is(WriteAfterBufferClosed)) << c.name;
      EXPECT_EQ(f.out, "") << c.name;
    }
  });
}

// The dial's end is watched on the connection itself; once the handshake
// has been given up, nothing of that watch may keep the connection open.
TEST(HttpForward, AGivenUpHandshakeLeavesNoConnectionOpen) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();
  RunLoop(io, [&]() -> asio::awaitable<void> {
    ForwardOptions opt;
    opt.settings.tlsHandshakeTimeout = 200ms;
    Forwarded f = co_await forward(
        "GET https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ HTTP/1.1\r\n\r\n", opt);
    EXPECT_EQ(f.err.Text(), "transport error: tls handshake timeout");

    // Not a structured binding (docs/coroutines.md).
    auto accepted = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
    // The connection has been waiting in the listen queue since the dial, so it can still be
    // accepted after the client has given up.
    EXPECT_FALSE(std::get<0>(accepted)) << std::get<0>(accepted).message();
    tcp::socket conn = std::move(std::get<1>(accepted));
    // A connection still held open would never end; the deadline ends the read.
    asio::steady_timer deadline(io, 5s);
    deadline.async_wait([&conn](boost::system::error_code ec) {
      // A cancelled timer also calls this handler, but with an error set, and then conn is not
      // touched.
      if (!ec) conn.close();
    });
    std::vector<char> buf(4096);
    boost::system::error_code ec;
    // The first reads may return what the client sent for the handshake. Those bytes are thrown
    // away, and only the end of the stream matters.
    while (!ec && conn.is_open()) {
      auto [rec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      ec = rec;
    }
    deadline.cancel();
    // If the deadline had closed the socket, the read would end with another error, so eof shows
    // that the client closed its side in time.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  });
}

TEST(HttpForward, ABodyShortOfItsStatedLength) {
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), [](const SeenRequest&) -> asio::awaitable<RawResponse> {
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", "")};
  });
  // Three bytes where the head below states ten; the pipe then closes, so the missing seven can
  // never come.
  const ForwardOptions shortBody = ForwardOptions::Body({"abc"}, 5ms);
  RunLoop(io, [&]() -> asio::awaitable<void> {
    Forwarded f = co_await forward("PUT " + server.Url("/short") + " HTTP/1.1\r\ncontent-length: 10\r\n\r\n",
                                   shortBody);
    // The error names both the stated and the actual length, and it is compared as a whole.
    EXPECT_EQ(f.err.Text(), "transport error: http: ContentLength=10 with Body length 3");
    EXPECT_EQ(f.out, "");
  });
  EXPECT_TRUE(server.Requests().empty()) << "the server never got a whole request";
}

TEST(HttpForward, FailuresDuringTheBody) {
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    // This path promises 1000 bytes but sends only the 9 of "only this".
    if (req.target == "/cut")
      co_return RawResponse{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", true};
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", std::string(200000, 'x'))};
  });
  RunLoop(io, [&]() -> asio::awaitable<void> {
    Forwarded cut = co_await forward("GET " + server.Url("/cut") + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(cut.err.Text().rfind("http body copy error: ", 0), 0u) << cut.err.Text();
    // The curl code must still be found under the added text, so that callers can test for the
    // cause without parsing the message.
    EXPECT_TRUE(cut.err.Is(MakeCurlErrorCode(CURLE_PARTIAL_FILE))) << cut.err.Text();
    // What arrived before the break is still passed on, ahead of the error.
    EXPECT_EQ(cut.out, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");

    // The tunnel fails on the second body chunk: the copy stops there and
    // the transfer is dropped.
    ForwardOptions failing;
    // The first write is the head and the second the first piece of the body, so the third is the
    // second body chunk. The 200000-byte response has to be large enough to need it.
    failing.failWrite = 3;
    Forwarded refused = co_await forward("GET " + server.Url("/big") + " HTTP/1.1\r\n\r\n", failing);
    EXPECT_EQ(refused.err.Text(), "http body copy error: sink refused");
    // The refused write is counted too; a fourth entry would mean that the copy went on after the
    // failure.
    EXPECT_EQ(refused.writes.size(), 3u);
    // By the time the error is returned, the transfer must be gone from this loop's curl handle
    // and not still receiving in the background.
    EXPECT_EQ(CurlMulti::For(co_await asio::this_coro::executor).Running(), 0u);
  });
}

}  // namespace
}  // namespace burrow::tunnel
