// The server's relay allocates nothing per message once it runs: neither
// the read loop handing client data to the target, nor the copy of target
// bytes into data messages. Only allocations on the server's own threads
// count: the test's peer and target run on the test's thread. A replaced
// operator new counts them, so this test is a binary of its own.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "server_test_peer.hpp"
#include "tunnel/proxy_server.hpp"

namespace {
std::atomic<long> serverAllocations{0};
// Set on the test's thread only; plain so that reading it allocates nothing.
thread_local bool onTestThread = false;
}  // namespace

void* operator new(std::size_t n) {
  if (!onTestThread) serverAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer uses it), so that every
// block our delete frees came from malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (!onTestThread) serverAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
// The operator news above take its blocks from malloc, so free is their
// release; g++ 12 sees only a free of what operator new returned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace burrow::tunnel::testing {
namespace {

// A read buffer may still grow once or twice after warming up, since where
// the peer's frames split depends on timing; an allocation per message
// shows in every round.
constexpr int kWarmUpRounds = 1;
constexpr int kRounds = 3;
constexpr int kMessages = 200;
// Both sides of the bulk chunk size: a small message and a full one.
constexpr std::size_t kSizes[] = {100, kCopyChunkBytes};

const BurrowServerConfig kPlain{.EnableHttp = false, .EnableConnKey = false, .ConnKey = {},
                                .EnableStatusPage = false};

TEST(ServerRelayAllocations, NonePerMessageInEitherDirection) {
  onTestThread = true;
  TestServer srv(kPlain);
  RunTest([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TestTarget echo(ex, Echo);
    TestPeer peer(ex);
    CO_REQUIRE(co_await peer.Open(srv.Port()));
    const SortableId id = SortableId::New();
    co_await peer.SendEst(id, ProxyTypeSocks5, echo.Addr());
    CO_REQUIRE(co_await peer.NextMsg());  // the SOCKS5 reply

    for (const std::size_t size : kSizes) {
      SCOPED_TRACE(size);
      const std::string chunk(size, 'x');
      long counted = 0;
      for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
        const long before = serverAllocations.load();
        for (int i = 0; i < kMessages; ++i) {
          co_await peer.SendData(id, chunk);
          // The echo may come back in more than one message.
          std::size_t back = 0;
          while (back < size) {
            auto m = co_await peer.NextMsg();
            CO_REQUIRE(m && m->type == "data");
            back += m->bytes.size();
          }
        }
        counted = serverAllocations.load() - before;
        if (round >= kWarmUpRounds && counted == 0) break;
      }
      EXPECT_EQ(counted, 0) << "allocations in each of " << kRounds << " rounds of " << kMessages
                            << " round trips";
    }
  });
}

}  // namespace
}  // namespace burrow::tunnel::testing
