// The relay path allocates nothing per message once it runs: not the read
// loop handing server data to the local socket, not the copy of local bytes
// into data messages. Counted with a replaced operator new, so this test is
// a binary of its own.

#include <atomic>
#include <cstdlib>
#include <new>

#include "client_test_peer.hpp"
#include "tunnel/burrow_client.hpp"
#include "tunnel/proxy_client.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The operator new above takes its blocks from malloc, so free is their
// release; g++ 12 sees only a free of what operator new returned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace burrow::tunnel::clienttest {
namespace {

constexpr int kWarmUp = 50;
constexpr int kMessages = 500;

TEST(ClientRelayAllocations, NonePerMessageInEitherDirection) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    ReadLoop loop = ReadLoop::Start(t.wsc);
    auto cl = NewClient(ex);
    auto listening = std::make_shared<bool>(true);
    asio::co_spawn(
        ex,
        [cl, tunnel = t.Slot(), listening]() -> asio::awaitable<void> {
          co_await cl->ListenAndServe(NewConnRecord(), tunnel, "127.0.0.1:0", false, nullptr);
          *listening = false;
        },
        asio::detached);
    for (int i = 0; i < 500 && !cl->Addr(); ++i) co_await Sleep(2ms);
    CO_REQUIRE(cl->Addr());

    tcp::socket local = co_await ConnectLocal(cl->Addr()->port());
    co_await WriteAll(local, kGreeting);
    EXPECT_EQ(co_await ReadN(local, 2), kMethodSelection);
    co_await WriteAll(local, Ipv4Request(80));
    // The test's own side reuses its buffers too, so that every allocation
    // counted is the client's.
    const Context bg = Context::Background(ex);
    std::string text;
    WsConn::MessageKind kind{};
    CO_REQUIRE(!co_await t.server->Read(bg, text, kind));
    const SortableId id = IdOf(ParseMsg(text));

    const std::string chunk(kCopyChunkBytes, 'z');
    const std::string message = R"({"id":")" + id.String() +
                                R"(","type":"data","data":{"tag":0,"base64":")" +
                                base64::Encode(AsBytes(chunk)) + "\"}}\n";
    std::string sink(chunk.size(), '\0');

    long before = 0;
    for (int i = 0; i < kWarmUp + kMessages; ++i) {
      if (i == kWarmUp) before = allocations;
      CO_REQUIRE(!co_await t.server->WriteText(bg, message));
      auto [ec, n] = co_await asio::async_read(local, asio::buffer(sink), kTuple);
      CO_REQUIRE(!ec);
    }
    const long toLocal = allocations - before;

    for (int i = 0; i < kWarmUp + kMessages; ++i) {
      if (i == kWarmUp) before = allocations;
      auto [ec, n] = co_await asio::async_write(local, asio::buffer(chunk), kTuple);
      CO_REQUIRE(!ec);
      CO_REQUIRE(!co_await t.server->Read(bg, text, kind));
    }
    const long toTunnel = allocations - before;

    // Far below one per message: what is left are rare buffer regrowths.
    EXPECT_LT(toLocal, kMessages / 10) << "server data to the local socket";
    EXPECT_LT(toTunnel, kMessages / 10) << "local bytes to data messages";

    local.close();
    EXPECT_FALSE(co_await cl->Close(false));
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
    for (int i = 0; i < 500 && *listening; ++i) co_await Sleep(2ms);
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
