/*
 * Runs real curl transfers through CurlMulti against servers on the loopback interface, usually
 * with client and server on one single-threaded io_context, so a transfer that blocked would stall
 * its own server. Fetch holds an easy handle and what it received; perform adds it to the driver
 * of the current executor and suspends until the completion callback stores a result. The tests
 * cover sharing the loop, connection reuse, pausing in both directions, error codes, removal, and
 * the lifetime of drivers and loops.
 */
#include "base/curl_multi.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/curl_library.hpp"
#include "base/loopback_http_server.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHttpServer;
using testing::RunLoop;
using testing::RawResponse;
using testing::SeenRequest;
using tcp = asio::ip::tcp;

// Owns one easy handle and gathers its response. Curl keeps this object's address as callback
// data, so it can't be copied and must stay in place until its transfer has ended or been removed.
struct Fetch {
  // Without NOSIGNAL libcurl may use signals for timeouts, which does not suit a process that runs
  // transfers on several threads, as OneDriverPerIoContext does. The easy member is already
  // initialised when this body runs.
  Fetch() { Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L); }
  ~Fetch() { Curl().easy_cleanup(easy); }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // May be called again to reuse the handle. Options set elsewhere stay in force, and body is not
  // cleared, so a second response would be appended to the first.
  void Get(const std::string& url) {
    Curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Fetch::collect);
    Curl().easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }

  // Static because curl calls a plain function pointer. Curl takes a return other than size * n as
  // a failed write, except for CURL_WRITEFUNC_PAUSE, so onData's return value is handed on
  // unchanged.
  static size_t collect(char* p, size_t size, size_t n, void* userp) {
    auto* self = static_cast<Fetch*>(userp);
    if (self->onData) return self->onData(p, size * n);
    self->body.append(p, size * n);
    return size * n;
  }

  CURL* easy = Curl().easy_init();
  std::string body;
  // Empty until the transfer completes. perform uses it as its finished flag, so it must be empty
  // when perform is called, or the old code would be returned at once.
  std::optional<CURLcode> result;
  std::function<size_t(char*, size_t)> onData;
};

// Runs one transfer to its end on the driver of the current executor.
asio::awaitable<CURLcode> perform(Fetch& f) {
  auto ex = co_await asio::this_coro::executor;
  // Used as a signal, not a clock: it never expires, and cancelling it wakes the waiter. The loop
  // below tests the result before each wait, so a completion that came earlier is not missed.
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  Error err = CurlMulti::For(ex).Add(f.easy, [&](CURLcode rc) {
    f.result = rc;
    wake.cancel();
  });
  if (err) co_return CURLE_FAILED_INIT;
  while (!f.result) co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return *f.result;
}

asio::awaitable<RawResponse> answerHello(const SeenRequest& req) {
  co_return RawResponse{LoopbackHttpServer::Response("200 OK", "hello " + req.target)};
}

TEST(CurlMulti, TransfersShareTheLoopWithTheirServer) {
  // The server answers only once every request has arrived, on the same
  // single thread: this finishes only if no transfer ever blocks the loop.
  constexpr int kTransfers = 8;
  asio::io_context io;
  int arrived = 0;
  asio::steady_timer allArrived(io, asio::steady_timer::time_point::max());
  LoopbackHttpServer server(io.get_executor(), [&](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    // The first seven requests wait here. The eighth makes arrived 8, cancels the timer to wake
    // them, and skips the wait itself.
    if (++arrived == kTransfers) allArrived.cancel();
    while (arrived < kTransfers) co_await allArrived.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", "body of " + req.target)};
  });

  // Outlives the coroutine because the results are checked after the loop ends. The pointers keep
  // each Fetch at a fixed address while the vector grows, as curl and the callbacks refer to it.
  std::vector<std::unique_ptr<Fetch>> fetches;
  RunLoop(io, [&]() -> asio::awaitable<void> {
    int done = 0;
    asio::steady_timer allDone(io, asio::steady_timer::time_point::max());
    for (int i = 0; i < kTransfers; ++i) {
      fetches.push_back(std::make_unique<Fetch>());
      Fetch& f = *fetches.back();
      f.Get(server.Url("/" + std::to_string(i)));
      EXPECT_FALSE(CurlMulti::For(io.get_executor()).Add(f.easy, [&](CURLcode rc) {
        f.result = rc;
        if (++done == kTransfers) allDone.cancel();
      }));
    }
    // The coroutine has not suspended since the first Add, so the loop has had no turn in which to
    // finish a transfer and all eight still count.
    EXPECT_EQ(CurlMulti::For(io.get_executor()).Running(), static_cast<std::size_t>(kTransfers));
    while (done < kTransfers) co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(fetches[i]->result, CURLE_OK);
    EXPECT_EQ(fetches[i]->body, "body of /" + std::to_string(i));
  }
  EXPECT_EQ(CurlMulti::For(io.get_executor()).Running(), 0u);
}

TEST(CurlMulti, ReusesAnIdleConnection) {
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), answerHello);
  RunLoop(io, [&]() -> asio::awaitable<void> {
    // Each round destroys its Fetch, and with it the easy handle, before the next begins. The
    // connection must therefore be kept by the driver for the server to see only one.
    for (const char* path : {"/a", "/b"}) {
      Fetch f;
      f.Get(server.Url(path));
      EXPECT_EQ(co_await perform(f), CURLE_OK);
      EXPECT_EQ(f.body, std::string("hello ") + path);
    }
  });
  EXPECT_EQ(server.Connections(), 1);
}

TEST(CurlMulti, PausedReceiveResumesInOrder) {
  asio::io_context io;
  std::string big;
  // At least 1 MiB of rising numbers (0,1,2,...), so a lost, repeated or swapped chunk changes the
  // text.
  for (int i = 0; big.size() < 1 << 20; ++i) big += std::to_string(i) + ",";
  LoopbackHttpServer server(io.get_executor(), [&](const SeenRequest&) -> asio::awaitable<RawResponse> {
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", big)};
  });
  RunLoop(io, [&]() -> asio::awaitable<void> {
    Fetch f;
    f.Get(server.Url("/big"));
    // Every other delivery is refused with a pause and resumed later from
    // the loop, as a slow consumer would.
    int calls = 0;
    int pauses = 0;
    f.onData = [&](char* p, size_t n) -> size_t {
      // Curl keeps refused data and delivers it again after the resume: call 1 is taken, call 2
      // pauses, and call 3 brings the refused bytes back. Nothing may be appended on the paused
      // call, or those bytes would appear twice.
      if (++calls % 2 == 0) {
        ++pauses;
        // Posted because the pause takes effect only once this callback has returned; resuming
        // from inside it would come too early.
        asio::post(io, [&] { Curl().easy_pause(f.easy, CURLPAUSE_CONT); });
        return CURL_WRITEFUNC_PAUSE;
      }
      f.body.append(p, n);
      return n;
    };
    EXPECT_EQ(co_await perform(f), CURLE_OK);
    EXPECT_GT(pauses, 0);
    EXPECT_EQ(f.body.size(), big.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
    EXPECT_TRUE(f.body == big);
  });
}

TEST(CurlMulti, PausedUploadResumesWhenBodyArrives) {
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), [&](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", std::to_string(req.body.size()))};
  });
  // State shared by curl's read callback and the ticking coroutine. The ticker sets available to
  // release one piece, and the callback sets paused when it had nothing to give.
  struct Feed {
    std::vector<std::string> pieces;
    std::size_t next = 0;
    bool available = false;
    bool paused = false;
  } feed;
  // Sizes run from 1000 to 1049 bytes, 51225 in total, which is the number the server sends back.
  for (int i = 0; i < 50; ++i) feed.pieces.push_back(std::string(1000 + i, static_cast<char>('a' + i % 26)));
  std::string expected;
  for (const auto& p : feed.pieces) expected += p;

  RunLoop(io, [&]() -> asio::awaitable<void> {
    Fetch f;
    f.Get(server.Url("/upload"));
    Curl().easy_setopt(f.easy, CURLOPT_UPLOAD, 1L);
    // UPLOAD alone would send a PUT; this changes only the verb. No body size is set, so curl
    // sends the body chunked, which is checked at the end.
    Curl().easy_setopt(f.easy, CURLOPT_CUSTOMREQUEST, "POST");
    Curl().easy_setopt(f.easy, CURLOPT_READDATA, &feed);
    Curl().easy_setopt(f.easy, CURLOPT_READFUNCTION,
                       +[](char* buf, size_t size, size_t n, void* userp) -> size_t {
                         auto* feed = static_cast<Feed*>(userp);
                         // Returning 0 ends the body. Testing this before available lets the end
                         // be reported without pausing for one more tick.
                         if (feed->next == feed->pieces.size()) return 0;
                         if (!feed->available) {
                           feed->paused = true;
                           return CURL_READFUNC_PAUSE;
                         }
                         const std::string& piece = feed->pieces[feed->next++];
                         // A piece is never split over two calls, so it has to fit the buffer curl
                         // offers.
                         EXPECT_LE(piece.size(), size * n);
                         std::copy(piece.begin(), piece.end(), buf);
                         feed->available = false;
                         return piece.size();
                       });
    // One piece becomes available per loop turn; curl must be resumed for each.
    asio::steady_timer tick(io);
    bool running = true;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (running) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        // Both flags change before easy_pause, because curl may call the read callback from inside
        // it. That call must find the piece available, and if it pauses again, its paused flag
        // must not be overwritten.
        if (feed.paused && !feed.available) {
          feed.available = true;
          feed.paused = false;
          Curl().easy_pause(f.easy, CURLPAUSE_CONT);
        }
      }
    }, asio::detached);
    EXPECT_EQ(co_await perform(f), CURLE_OK);
    running = false;
    EXPECT_EQ(f.body, std::to_string(expected.size()));
  });
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].chunked);
  EXPECT_EQ(server.Requests()[0].body, expected);
}

TEST(CurlMulti, FailuresCarryCurlCodes) {
  asio::io_context io;
  // Bound and closed again: nothing listens there.
  unsigned short closedPort;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  // Listens but never accepts: the kernel completes the handshake and the
  // request goes unanswered.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();

  struct Case {
    std::string name;
    std::string url;
    long timeoutMs;
    CURLcode want;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/", 0, CURLE_COULDNT_CONNECT},
      {"unanswered", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", 300,
       CURLE_OPERATION_TIMEDOUT},
  };
  RunLoop(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      Fetch f;
      f.Get(c.url);
      // Zero leaves the timeout unset: a refused connection fails by itself, while the unanswered
      // one would otherwise wait on.
      if (c.timeoutMs) Curl().easy_setopt(f.easy, CURLOPT_TIMEOUT_MS, c.timeoutMs);
      CURLcode rc = co_await perform(f);
      EXPECT_EQ(rc, c.want) << c.name;
      // The detail replaces curl's own message in the text, but the code stays in the chain and is
      // found through the wrapping.
      Error wrapped = Error::Wrap("transport error: ", CurlError(rc, "detail text"));
      EXPECT_TRUE(wrapped.Is(MakeCurlErrorCode(c.want))) << c.name;
      EXPECT_EQ(wrapped.Text(), "transport error: detail text");
    }
  });
  EXPECT_EQ(CurlError(CURLE_COULDNT_CONNECT).Text(), Curl().easy_strerror(CURLE_COULDNT_CONNECT));
}

TEST(CurlMulti, RemoveEndsATransferWithoutItsCallback) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();
  LoopbackHttpServer server(io.get_executor(), answerHello);
  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto& multi = CurlMulti::For(io.get_executor());
    Fetch stuck;
    stuck.Get("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
    bool called = false;
    EXPECT_FALSE(multi.Add(stuck.easy, [&](CURLcode) { called = true; }));
    EXPECT_TRUE(multi.Add(stuck.easy, [](CURLcode) {})) << "a running handle is refused";
    asio::steady_timer t(io, 50ms);
    // Gives the transfer time to connect and send its request, so Remove acts on one that is
    // really under way.
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(multi.Remove(stuck.easy));
    EXPECT_FALSE(multi.Remove(stuck.easy));
    EXPECT_EQ(multi.Running(), 0u);

    // The driver goes on serving others, and the removed handle can run again.
    Fetch next;
    next.Get(server.Url("/next"));
    EXPECT_EQ(co_await perform(next), CURLE_OK);
    stuck.Get(server.Url("/again"));
    EXPECT_EQ(co_await perform(stuck), CURLE_OK);
    // Holds only the second response, since the removed run received no data.
    EXPECT_EQ(stuck.body, "hello /again");
    EXPECT_FALSE(called);
  });
}

TEST(CurlMulti, OneDriverPerIoContext) {
  constexpr int kLoops = 3;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kLoops; ++i) ios.push_back(std::make_unique<asio::io_context>());
  EXPECT_EQ(&CurlMulti::For(ios[0]->get_executor()), &CurlMulti::For(ios[0]->get_executor()));
  EXPECT_NE(&CurlMulti::For(ios[0]->get_executor()), &CurlMulti::For(ios[1]->get_executor()));

  std::vector<std::string> bodies(kLoops);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoops; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes only its own element of bodies, which is read after the joins.
    threads.emplace_back([&, i] {
      asio::io_context& io = *ios[i];
      LoopbackHttpServer server(io.get_executor(), answerHello);
      RunLoop(io, [&]() -> asio::awaitable<void> {
        for (int round = 0; round < 20; ++round) {
          Fetch f;
          f.Get(server.Url("/loop" + std::to_string(i)));
          EXPECT_EQ(co_await perform(f), CURLE_OK);
          bodies[i] = f.body;
        }
      });
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kLoops; ++i) EXPECT_EQ(bodies[i], "hello /loop" + std::to_string(i));
}

TEST(CurlMulti, LoopEndsWithTransfersInFlight) {
  // Declared outside the block so that the io_context is destroyed first, with this transfer still
  // in flight.
  Fetch f;
  {
    asio::io_context io;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    silent.listen();
    f.Get("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
    bool called = false;
    ASSERT_FALSE(CurlMulti::For(io.get_executor()).Add(f.easy, [&](CURLcode) { called = true; }));
    // Returns after 100 ms even though the transfer is still pending; run() would go on waiting
    // for it.
    io.run_for(100ms);
    EXPECT_FALSE(called);
  }
  // The handle outlives its loop and is still usable.
  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), answerHello);
  RunLoop(io, [&]() -> asio::awaitable<void> {
    f.Get(server.Url("/after"));
    EXPECT_EQ(co_await perform(f), CURLE_OK);
  });
  EXPECT_EQ(f.body, "hello /after");
}

}  // namespace
}  // namespace burrow
