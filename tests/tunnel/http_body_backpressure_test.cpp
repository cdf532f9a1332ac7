// The request body of a forwarded HTTP request under back-pressure: a
// target that does not read holds the client's body back in the tunnel
// instead of in the server's memory, and once the request is over the
// tunnel is served again.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/loopback_http_server.hpp"
#include "server_test_peer.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/limits.hpp"

namespace burrow::tunnel::testing {
namespace {

using burrow::testing::LoopbackHttpServer;
using burrow::testing::RawResponse;
using burrow::testing::SeenRequest;

// Far more than the pipe, curl's buffers and both sockets' buffers hold
// together: a server that takes all of it has no bound.
constexpr std::size_t kMaxBodySent = 32u << 20;

// Reads a request head, then nothing: the body stays in the socket. Once
// told, answers 413 and keeps the connection without reading.
class NonReadingTarget {
 public:
  explicit NonReadingTarget(asio::any_io_executor ex)
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), go_(ex) {
    go_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~NonReadingTarget() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (conn_) conn_->close(ignored);
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  bool HeadSeen() const { return headSeen_; }
  void Answer() {
    answer_ = true;
    go_.cancel();
  }

 private:
  asio::awaitable<void> serve() {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    conn_ = std::make_shared<tcp::socket>(std::move(sock));
    // A small receive buffer, so that the socket fills early.
    conn_->set_option(asio::socket_base::receive_buffer_size(16384), ec);
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(*conn_, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (rec) co_return;
    headSeen_ = true;
    while (!answer_) co_await go_.async_wait(kTuple);
    const std::string_view response =
        "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*conn_, asio::buffer(response), kTuple);
  }

  tcp::acceptor acceptor_;
  asio::steady_timer go_;
  std::shared_ptr<tcp::socket> conn_;
  bool headSeen_ = false;
  bool answer_ = false;
};

asio::awaitable<void> sendTagged(TestPeer& peer, const SortableId& id, std::int64_t tag,
                                 std::string_view bytes) {
  std::string msg;
  EncodeDataMessage(msg, id, tag, AsBytes(bytes));
  co_await peer.Send(msg);
}

asio::awaitable<void> sendEst(TestPeer& peer, const SortableId& id, const std::string& head) {
  ProxyEstMessage est;
  est.Type = ProxyTypeHttp;
  est.Addr = "ignored:80";
  est.WithData = true;
  est.DataBase64 = base64::Encode(AsBytes(head));
  co_await peer.Send(EncodeEst(id, est));
}

// How far a body sender got; shared with its task, which may end late.
struct Progress {
  std::size_t sent = 0;
  bool stop = false;
  bool done = false;
};

asio::awaitable<void> sendBody(TestPeer& peer, SortableId id, std::shared_ptr<Progress> p) {
  std::mt19937_64 rng(5);
  const std::string chunk = RandomBytes(kCopyChunkBytes, rng);
  while (p->sent < kMaxBodySent && !p->stop) {
    std::string msg;
    EncodeDataMessage(msg, id, TagPayload, AsBytes(chunk));
    if (auto ec = co_await peer.Send(msg)) break;
    p->sent += chunk.size();
  }
  p->done = true;
}

// Waits until the sender has made no progress for `still`; false when it
// sent everything (or the wait ran out) first.
asio::awaitable<bool> stalls(const Progress& p, std::chrono::milliseconds still) {
  auto last = p.sent;
  auto since = std::chrono::steady_clock::now();
  const auto giveUp = since + 30s;
  while (!p.done && std::chrono::steady_clock::now() < giveUp) {
    co_await Sleep(50ms);
    if (p.sent != last) {
      last = p.sent;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= still) {
      co_return true;
    }
  }
  co_return false;
}

TEST(HttpBodyBackPressure, TargetThatDoesNotReadHoldsTheBodyInTheTunnel) {
  TestServer srv(kHttpOn);
  ScopedLogCapture logs;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    NonReadingTarget target(ex);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));

    const SortableId id = SortableId::New();
    co_await sendEst(peer, id,
                     "POST http://127.0.0.1:" + std::to_string(target.Port()) +
                         "/up HTTP/1.1\r\ncontent-length: " + std::to_string(kMaxBodySent) + "\r\n\r\n");
    auto accepted = co_await peer.NextMsg();
    CO_REQUIRE(accepted && accepted->tag == TagRequestAccepted);
    auto progress = std::make_shared<Progress>();
    asio::co_spawn(ex, sendBody(peer, id, progress), asio::detached);

    CO_REQUIRE(co_await Eventually([&] { return target.HeadSeen(); }));
    EXPECT_TRUE(co_await stalls(*progress, 700ms))
        << "the server took " << progress->sent << " bytes of body that the target did not read";

    // The target answers without reading: the request ends, the body still
    // on its way is dropped, and the tunnel is read again.
    progress->stop = true;
    target.Answer();
    auto head = co_await peer.NextMsg();
    CO_REQUIRE(head);
    EXPECT_EQ(head->id, id.String());
    EXPECT_EQ(head->bytes.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << head->bytes;
    CO_REQUIRE(co_await Eventually([&] { return progress->done; }));

    LoopbackHttpServer origin(ex, [](const SeenRequest&) -> asio::awaitable<RawResponse> {
      co_return RawResponse{LoopbackHttpServer::Response("200 OK", "after")};
    });
    const SortableId next = SortableId::New();
    co_await sendEst(peer, next, "GET " + origin.Url("/after") + " HTTP/1.1\r\n\r\n");
    std::string got;
    for (;;) {
      auto m = co_await peer.NextMsg();
      CO_REQUIRE(m);
      if (m->id != next.String()) continue;  // the first request's "finish"es
      if (m->type == "finish") break;
      if (m->tag == TagRequestAccepted) co_await sendTagged(peer, next, TagBodyEnd, "");
      got += m->bytes;
    }
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nafter");
  }, 90s);
}

}  // namespace
}  // namespace burrow::tunnel::testing
