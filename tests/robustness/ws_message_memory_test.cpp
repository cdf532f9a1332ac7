// Memory that large WebSocket messages leave behind, measured through /proc
// on the real binaries: a server that has read one big message per client
// gives the memory back while the clients stay, and a client's read limit
// is no licence for a server to make it allocate what a frame header
// announces.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"
#include "tunnel/server_test_peer.hpp"

namespace burrow::tunnel::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A sanitizer's allocator keeps what it was given: no memory bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of process `pid`, from /proc; 0 when unreadable.
std::size_t RssBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The largest RSS seen while `cond` is false, sampled until it holds or
// `limit` passes.
asio::awaitable<std::size_t> WaitWatchingRss(pid_t pid, std::function<bool()> cond,
                                             std::chrono::steady_clock::duration limit) {
  std::size_t peak = RssBytes(pid);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    co_await Sleep(20ms);
    peak = std::max(peak, RssBytes(pid));
  }
  co_return peak;
}

// A message just under the server's 8 MiB limit. A "data" for an id that
// is not open takes the decoder's fast path and is dropped; an "est" whose
// first bytes are not base64 (one byte spoils it) goes through the general
// JSON path and is answered with "finish".
std::string BigData(const SortableId& id) {
  std::string m = R"({"id":")" + id.String() + R"(","type":"data","data":{"tag":0,"base64":")";
  m.append(8 * kMiB - m.size() - 8, 'A');
  return m + "\"}}\n";
}
std::string BigEst(const SortableId& id) {
  std::string m = R"({"id":")" + id.String() +
                  R"(","type":"est","data":{"proxy_type":0,"addr":"127.0.0.1:1","with_data":true,"base64":")";
  m.append(8 * kMiB - m.size() - 16, 'A');
  return m + "!\"}}\n";
}

// 50 clients each send one 8 MiB message and stay connected: once the
// server has handled them, its memory goes back to about where it was.
TEST(ServerMessageMemory, IsGivenBackAfterLargeMessages) {
  constexpr int kClients = 50;
  // Generous: a few MiB of allocator slack per event loop are fine; what
  // must not stay is a buffer of 8 MiB or more per client (400 MiB).
  constexpr std::size_t kIdleSlack = 96 * kMiB;
  e2e::ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  const pid_t pid = server.proc.Pid();

  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < kClients; ++i) {
      peers.push_back(std::make_unique<TestPeer>(ex));
      CO_REQUIRE(co_await peers.back()->Open(server.port));
      peers.back()->ws.compress(false);
    }
    const std::size_t before = RssBytes(pid);
    CO_REQUIRE(before > 0);

    const SortableId dataId = SortableId::New();
    const std::string data = BigData(dataId);
    const std::string est = BigEst(SortableId::New());
    // After the big one, a small "est" the server answers with "finish":
    // its answer says that the big message has been handled.
    std::vector<SortableId> marks;
    for (int i = 0; i < kClients; ++i) {
      marks.push_back(SortableId::New());
      co_await peers[i]->Send(i % 2 ? data : est);
      co_await peers[i]->Send(R"({"id":")" + marks.back().String() + R"(","type":"est","data":[]})" "\n");
    }
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
      for (;;) {
        auto m = co_await peers[i]->NextMsg(60s);
        CO_REQUIRE(m);
        if (m->id == marks[i].String()) break;
      }
      ++answered;
    }
    EXPECT_EQ(answered, kClients);
    const std::size_t handled = RssBytes(pid);

    // Idle, every client still connected.
    std::size_t idle = handled;
    co_await WaitWatchingRss(pid, [&] { return (idle = RssBytes(pid)) <= before + kIdleSlack; },
                             kSanitized ? 0s : 15s);
    ::testing::Test::RecordProperty("server_rss_mib", std::to_string(before / kMiB) + " " +
                                                          std::to_string(handled / kMiB) + " " +
                                                          std::to_string(idle / kMiB));
    if (!kSanitized) {
      EXPECT_LE(idle, before + kIdleSlack)
          << "server RSS " << before / kMiB << " MiB before, " << handled / kMiB << " MiB after "
          << kClients << " messages of 8 MiB, " << idle / kMiB << " MiB idle";
    }
    for (auto& p : peers) EXPECT_FALSE(p->ended);
  }, 120s);
}

// A server that announces a frame of almost 512 MiB (the client's read
// limit) and sends only its first bytes must not get the client to hold
// anything near that much.
TEST(ClientMessageMemory, GrowsWithWhatArrivesNotWithTheFrameHeader) {
  constexpr std::size_t kAnnounced = 512 * kMiB - 1024;
  constexpr std::size_t kSent = 256 * 1024;
  constexpr std::size_t kSlack = 64 * kMiB;
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    e2e::ClientProc client;
    CO_REQUIRE(client.proc.Start({"client", "--remote", "ws://127.0.0.1:" + std::to_string(port) + "/",
                                  "--addr", "127.0.0.1:" + std::to_string(client.socksPort)}));

    auto accepted = co_await acceptor.async_accept(kTuple);
    CO_REQUIRE(!std::get<0>(accepted));
    websocket::stream<beast::tcp_stream> ws(std::move(std::get<1>(accepted)));
    auto [aec] = co_await ws.async_accept(kTuple);
    CO_REQUIRE(!aec);
    beast::flat_buffer record;
    auto [rec, rn] = co_await ws.async_read(record, kTuple);
    CO_REQUIRE(!rec);
    ws.text(true);
    const std::string ours = R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n";
    auto [wec, wn] = co_await ws.async_write(asio::buffer(ours), kTuple);
    CO_REQUIRE(!wec);
    CO_REQUIRE(client.proc.WaitFor(e2e::kClientListening));
    const pid_t pid = client.proc.Pid();
    const std::size_t before = RssBytes(pid);

    // Text frame, final, unmasked, 64-bit length; then the first bytes.
    std::string frame = {'\x81', '\x7f'};
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((kAnnounced >> shift) & 0xff);
    frame.append(kSent, 'a');
    auto& sock = beast::get_lowest_layer(ws).socket();
    auto [fec, fn] = co_await asio::async_write(sock, asio::buffer(frame), kTuple);
    CO_REQUIRE(!fec);
    const std::size_t peak = co_await WaitWatchingRss(pid, [] { return false; }, 1500ms);
    EXPECT_LE(peak, before + kSlack) << "client RSS " << before / kMiB << " MiB before, " << peak / kMiB
                                     << " MiB after a header announcing " << kAnnounced / kMiB << " MiB";
    EXPECT_TRUE(client.proc.Running());
  }, 60s);
}

}  // namespace
}  // namespace burrow::tunnel::testing
