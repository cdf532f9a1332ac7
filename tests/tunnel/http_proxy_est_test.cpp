// Forwarded HTTP requests (proxy type 1) through the real server, driven by
// a WebSocket peer, with an origin server on loopback.

#include "tunnel/http_proxy_est.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/loopback_http_server.hpp"
#include "server_test_peer.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/limits.hpp"

namespace burrow::tunnel::testing {
namespace {

using burrow::testing::LoopbackHttpServer;
using burrow::testing::RawResponse;
using burrow::testing::SeenRequest;

class HttpProxyEstTest : public ::testing::Test {};

asio::awaitable<void> sendEst(TestPeer& peer, const SortableId& id, std::optional<std::string> head) {
  ProxyEstMessage est;
  est.Type = ProxyTypeHttp;
  est.Addr = "ignored:80";
  est.WithData = head.has_value();
  if (head) est.DataBase64 = base64::Encode(AsBytes(*head));
  co_await peer.Send(EncodeEst(id, est));
}

asio::awaitable<void> sendTagged(TestPeer& peer, const SortableId& id, std::int64_t tag, std::string_view bytes) {
  std::string msg;
  EncodeDataMessage(msg, id, tag, AsBytes(bytes));
  co_await peer.Send(msg);
}

// Nothing more arrives for this connection for a while.
asio::awaitable<void> expectSilence(TestPeer& peer) {
  auto in = co_await peer.Next(300ms);
  EXPECT_FALSE(in) << "unexpected message: " << (in ? in->payload : "");
}

// Reads the response messages up to the "finish": the text of all tag-0
// payloads, and the first payload on its own.
struct Response {
  std::string first;
  std::string all;
  int messages = 0;
  bool finished = false;
};

asio::awaitable<Response> readResponse(TestPeer& peer, const SortableId& id) {
  Response r;
  for (;;) {
    auto m = co_await peer.NextMsg();
    if (!m) co_return r;
    EXPECT_EQ(m->id, id.String());
    if (m->type == "finish") {
      r.finished = true;
      co_return r;
    }
    EXPECT_EQ(m->type, "data");
    EXPECT_EQ(m->tag, TagPayload);
    EXPECT_LE(m->bytes.size(), kCopyChunkBytes);
    if (r.messages++ == 0) r.first = m->bytes;
    r.all += m->bytes;
  }
}

TEST_F(HttpProxyEstTest, GetEndsWithTheResponseAndOneFinish) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string body(70000, 'b');
    LoopbackHttpServer origin(ex, [&](const SeenRequest&) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", body, "X-Two: 1\r\nX-Two: 2\r\n")};
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await sendEst(peer, id, "GET " + origin.Url("/hello") + " HTTP/1.1\r\nuser-agent: peer\r\n\r\n");

    auto accepted = co_await peer.NextMsg();
    CO_REQUIRE(accepted);
    EXPECT_EQ(accepted->type, "data");
    EXPECT_EQ(accepted->tag, TagRequestAccepted);
    EXPECT_EQ(accepted->bytes, "");
    co_await sendTagged(peer, id, TagBodyEnd, "");

    Response r = co_await readResponse(peer, id);
    const std::string head = "HTTP/1.1 200 OK\r\nX-Two: 1\r\nX-Two: 2\r\nContent-Length: 70000\r\n\r\n";
    EXPECT_EQ(r.first, head) << "the head text travels as one message of its own";
    EXPECT_TRUE(r.all == head + body);
    EXPECT_GE(r.messages, 4);
    EXPECT_TRUE(r.finished);
    co_await expectSilence(peer);
    CO_REQUIRE(origin.Requests().size() == 1);
    EXPECT_EQ(origin.Requests()[0].target, "/hello");
    EXPECT_EQ(*origin.Requests()[0].Field("User-Agent"), "peer");
    EXPECT_EQ(srv.Counts(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  });
}

TEST_F(HttpProxyEstTest, PostBodySentRightAfterTheGoAhead) {
  TestServer srv(kHttpOn);
  std::mt19937_64 rng(11);
  const std::string body = RandomBytes(100000, rng);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackHttpServer origin(ex, [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("201 Created", std::to_string(req.body.size()))};
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await sendEst(peer, id, "POST " + origin.Url("/up") + " HTTP/1.1\r\ncontent-length: 100000\r\n\r\n");
    auto accepted = co_await peer.NextMsg();
    CO_REQUIRE(accepted && accepted->tag == TagRequestAccepted);
    // All of it at once, as the client does, while the server connects.
    for (std::size_t off = 0; off < body.size(); off += 30000)
      co_await sendTagged(peer, id, TagPayload, std::string_view(body).substr(off, 30000));
    co_await sendTagged(peer, id, TagBodyEnd, "");

    Response r = co_await readResponse(peer, id);
    EXPECT_EQ(r.all, "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\n100000");
    EXPECT_TRUE(r.finished);
    co_await expectSilence(peer);
    CO_REQUIRE(origin.Requests().size() == 1);
    EXPECT_TRUE(origin.Requests()[0].body == body);
  });
}

TEST_F(HttpProxyEstTest, EndingsBeforeTheRequestIsPerformed) {
  // Without a head: "finish", the refusal, "finish". With a head that does
  // not parse: the go-ahead, then "finish" twice, since the pipe was never
  // closed.
  struct Case {
    std::string name;
    std::optional<std::string> head;
    std::vector<std::pair<std::string, std::int64_t>> want;  // type and tag
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no head", std::nullopt, {{"finish", 0}, {"data", TagRequestRefused}, {"finish", 0}}, "http header empty"},
      {"empty head", std::string(), {{"data", TagRequestAccepted}, {"finish", 0}, {"finish", 0}}, "msg=EOF"},
      {"bad head", std::string("NOT A REQUEST\r\n\r\n"), {{"data", TagRequestAccepted}, {"finish", 0}, {"finish", 0}},
       "malformed HTTP version"},
  };
  TestServer srv(kHttpOn);
  for (const auto& c : cases) {
    ScopedLogCapture logs;
    RunTest([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      TestPeer peer(ex);
      CO_REQUIRE(co_await peer.Open(srv.Port()));
      const SortableId id = SortableId::New();
      co_await sendEst(peer, id, c.head);
      for (const auto& [type, tag] : c.want) {
        auto m = co_await peer.NextMsg();
        CO_REQUIRE(m);
        EXPECT_EQ(m->id, id.String()) << c.name;
        EXPECT_EQ(m->type, type) << c.name;
        if (type == "data") {
          EXPECT_EQ(m->tag, tag) << c.name;
          EXPECT_EQ(m->bytes, "") << c.name;
        }
      }
      co_await expectSilence(peer);
      EXPECT_EQ(logs->Count(c.logged), 1u) << c.name << "\n" << logs->All();
    });
  }
}

TEST_F(HttpProxyEstTest, FailuresAfterTheGoAhead) {
  TestServer srv(kHttpOn);
  ScopedLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The origin holds its answer until the test lets it go.
    bool release = false;
    asio::steady_timer released(ex, asio::steady_timer::time_point::max());
    LoopbackHttpServer origin(ex, [&](const SeenRequest&) -> asio::awaitable<RawResponse> {
      while (!release) co_await released.async_wait(kTuple);
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", "late")};
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));

    // Body bytes after the end marker are refused while the request runs.
    const SortableId id = SortableId::New();
    co_await sendEst(peer, id, "GET " + origin.Url("/slow") + " HTTP/1.1\r\n\r\n");
    CO_REQUIRE(co_await peer.NextMsg());
    co_await sendTagged(peer, id, TagBodyEnd, "");
    co_await sendTagged(peer, id, TagPayload, "too late");
    CO_REQUIRE(co_await Eventually([&] { return logs->Count("write after buffer closed") == 1; }));
    EXPECT_EQ(logs->Count("error proxy:write after buffer closed"), 1u) << logs->All();
    release = true;
    released.cancel();
    Response r = co_await readResponse(peer, id);
    EXPECT_EQ(r.all, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    EXPECT_TRUE(r.finished);
    co_await expectSilence(peer);

    // An unreachable target: the transport error, and one "finish".
    const SortableId gone = SortableId::New();
    co_await sendEst(peer, gone, "GET http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ HTTP/1.1\r\n\r\n");
    auto accepted = co_await peer.NextMsg();
    CO_REQUIRE(accepted && accepted->tag == TagRequestAccepted);
    co_await sendTagged(peer, gone, TagBodyEnd, "");
    auto fin = co_await peer.NextMsg();
    CO_REQUIRE(fin);
    EXPECT_EQ(fin->id, gone.String());
    EXPECT_EQ(fin->type, "finish");
    co_await expectSilence(peer);
    EXPECT_EQ(logs->Count("transport error: "), 1u) << logs->All();
  });
}

TEST_F(HttpProxyEstTest, TunnelEndClosesTheBody) {
  // The client goes away while its request waits for a body: the pipe is
  // closed by the hub, the request goes out with what it has, and the
  // server's connection entry is gone.
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackHttpServer origin(ex, [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", req.body)};
    });
    {
      TestPeer peer(ex);
      CO_REQUIRE(co_await peer.Open(srv.Port()));
      const SortableId id = SortableId::New();
      co_await sendEst(peer, id, "POST " + origin.Url("/partial") + " HTTP/1.1\r\n\r\n");
      CO_REQUIRE(co_await peer.NextMsg());
      co_await sendTagged(peer, id, TagPayload, "partial");
      CO_REQUIRE(co_await Eventually([&] { return srv.Counts().second == 1; }));
      co_await peer.Close();
    }
    CO_REQUIRE(co_await Eventually([&] { return srv.Counts() == std::pair<std::int64_t, std::int64_t>{0, 0}; }));
    CO_REQUIRE(co_await Eventually([&] { return origin.Requests().size() == 1; }));
    EXPECT_EQ(origin.Requests()[0].body, "partial");
  });
}

// ---------------------------------------------------------------- extension

asio::awaitable<void> sendOpen(TestPeer& peer, const SortableId& id, std::optional<std::string> head) {
  co_await peer.SendBinary(OpenFrame(id, ProxyTypeHttp, false, "ignored:80", head));
}

// The response's DATA payloads up to the FINISH, granting credit as they
// come, and checking that no frame goes beyond the credit given.
struct ExtResponse {
  std::string all;
  std::optional<std::uint8_t> finish;
};

asio::awaitable<ExtResponse> readExtResponse(TestPeer& peer, const SortableId& id) {
  ExtResponse r;
  std::uint64_t credit = kInitialWindow;
  for (;;) {
    auto f = co_await peer.NextFrame();
    if (!f) co_return r;
    EXPECT_EQ(f->id, id);
    if (f->kind == kTestFinish) {
      r.finish = f->reason;
      co_return r;
    }
    EXPECT_EQ(f->kind, kTestData);
    EXPECT_EQ(f->tag, TagPayload);
    EXPECT_LE(f->payload.size(), credit) << "beyond the credit given";
    credit -= std::min<std::uint64_t>(credit, f->payload.size());
    r.all += f->payload;
    if (credit < kInitialWindow / 2) {
      co_await peer.SendBinary(CreditFrame(id, kInitialWindow / 2));
      credit += kInitialWindow / 2;
    }
  }
}

TEST_F(HttpProxyEstTest, ExtResponseWaitsForCredit) {
  TestServer srv(kHttpOn);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string body(3 * kInitialWindow, 'r');
    LoopbackHttpServer origin(ex, [&](const SeenRequest&) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", body)};
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await sendOpen(peer, id, "GET " + origin.Url("/big") + " HTTP/1.1\r\n\r\n");
    auto accepted = co_await peer.NextFrame();
    CO_REQUIRE(accepted);
    EXPECT_EQ(accepted->kind, kTestData);
    EXPECT_EQ(accepted->tag, TagRequestAccepted);
    EXPECT_EQ(accepted->payload, "");
    co_await peer.SendBinary(DataFrame(id, "", TagBodyEnd));

    // Without a grant the response stops at the initial window exactly.
    std::string first;
    while (first.size() < kInitialWindow) {
      auto f = co_await peer.NextFrame();
      CO_REQUIRE(f && f->kind == kTestData);
      first += f->payload;
    }
    EXPECT_EQ(first.size(), kInitialWindow);
    auto none = co_await peer.Next(300ms);
    EXPECT_FALSE(none && !ParseFrame(none->payload)) << "a message beyond the credit";
    EXPECT_FALSE(none && ParseFrame(none->payload)->kind != kTestPing) << "a frame beyond the credit";

    co_await peer.SendBinary(CreditFrame(id, kInitialWindow));
    ExtResponse rest = co_await readExtResponse(peer, id);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_TRUE(first + rest.all == head + body) << (first + rest.all).size() << " bytes";
    EXPECT_EQ(rest.finish, static_cast<std::uint8_t>(FinishReason::Ended));
  });
}

TEST_F(HttpProxyEstTest, ExtRequestBodyIsGrantedAsTheRequestTakesIt) {
  TestServer srv(kHttpOn);
  std::mt19937_64 rng(3);
  const std::string body = RandomBytes(4 * kInitialWindow, rng);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    LoopbackHttpServer origin(ex, [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("201 Created", std::to_string(req.body.size()))};
    });
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await sendOpen(peer, id,
                      "POST " + origin.Url("/up") + " HTTP/1.1\r\ncontent-length: " + std::to_string(body.size()) +
                          "\r\n\r\n");
    auto accepted = co_await peer.NextFrame();
    CO_REQUIRE(accepted && accepted->tag == TagRequestAccepted);
    // The body goes only as far as the credit: the rest waits for CREDIT.
    constexpr std::size_t kChunk = 32 * 1024;
    std::uint64_t credit = kInitialWindow;
    std::size_t sent = 0;
    while (sent < body.size()) {
      while (credit < kChunk) {
        auto f = co_await peer.NextFrame();
        CO_REQUIRE(f && f->kind == kTestCredit && f->id == id);
        credit += f->value;
      }
      co_await peer.SendBinary(DataFrame(id, std::string_view(body).substr(sent, kChunk)));
      sent += kChunk;
      credit -= kChunk;
    }
    co_await peer.SendBinary(DataFrame(id, "", TagBodyEnd));
    // Credit for the last of the body may still come before the response.
    std::string response;
    for (;;) {
      auto f = co_await peer.NextFrame();
      CO_REQUIRE(f);
      if (f->kind == kTestCredit) continue;
      if (f->kind == kTestFinish) {
        EXPECT_EQ(f->reason, static_cast<std::uint8_t>(FinishReason::Ended));
        break;
      }
      response += f->payload;
    }
    EXPECT_EQ(response, "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\n" + std::to_string(body.size()));
    CO_REQUIRE(origin.Requests().size() == 1);
    EXPECT_TRUE(origin.Requests()[0].body == body);
  });
}

TEST_F(HttpProxyEstTest, ExtWithoutAHeadIsRefused) {
  TestServer srv(kHttpOn);
  ScopedLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    TestPeer peer(co_await asio::this_coro::executor);
    CO_REQUIRE(co_await peer.OpenExt(srv.Port()));
    const SortableId id = SortableId::New();
    co_await sendOpen(peer, id, std::nullopt);
    auto refused = co_await peer.NextFrame();
    CO_REQUIRE(refused);
    EXPECT_EQ(refused->kind, kTestData);
    EXPECT_EQ(refused->tag, TagRequestRefused);
    auto fin = co_await peer.NextFrame();
    CO_REQUIRE(fin);
    EXPECT_EQ(fin->kind, kTestFinish);
    EXPECT_EQ(fin->reason, static_cast<std::uint8_t>(FinishReason::Failed));
    co_await expectSilence(peer);
  });
  EXPECT_EQ(logs->Count("http header empty"), 1u) << logs->All();
}

}  // namespace
}  // namespace burrow::tunnel::testing
