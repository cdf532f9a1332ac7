/*
 * Tests StreamSink over real loopback connections, inside coroutines that RunCoro runs. A rig
 * joins a socket pair, a port that counts bytes and a sink; the tests push a known byte pattern
 * into the near socket and check it at the far one. Bytes leave either directly through TryWrite
 * while Push runs, or later from the queue through WriteAll, and the port's counters tell the two
 * paths apart. The cases cover order, waiting, write errors, stopping, holding, and who keeps the
 * sink alive.
 */
#include "tunnel/stream_sink.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/coro.hpp"
#include "base/run_coro.hpp"
#include "tunnel/test_support.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using burrow::testing::RunCoro;
using burrow::testing::Sleep;
using testsupport::Eventually;
using tcp = asio::ip::tcp;

struct SocketPair {
  tcp::socket near;  // the sink writes here
  tcp::socket far;   // the test's peer
};

// Small kernel buffers, so that a peer that does not read stops the sink's
// writes after a few hundred KiB rather than many MiB.
constexpr int kSmallBuffer = 64 * 1024;

asio::awaitable<SocketPair> MakeSocketPair(asio::any_io_executor ex, bool smallBuffers) {
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket far(ex);
  // The receive buffer is set between open and connect, so that it is already in force when TCP
  // agrees on its window during the handshake.
  if (smallBuffers) {
    far.open(tcp::v4());
    far.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
  }
  // The connection completes in the acceptor's listen queue, so waiting for it before accepting
  // does not block.
  co_await far.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket near = co_await acceptor.async_accept(asio::use_awaitable);
  if (smallBuffers) near.set_option(asio::socket_base::send_buffer_size(kSmallBuffer));
  co_return SocketPair{std::move(near), std::move(far)};
}

// The byte at offset `i` of every stream the tests push.
std::uint8_t PatternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + i / 4099) % 251); }

// Gives the n bytes that stand at stream offset `from`. The product with 131 alone would repeat
// after 251 bytes; the i / 4099 term stretches the period to 251 * 4099 = 1028849 bytes, so a
// shift by a small multiple of 251 shows too.
std::vector<std::uint8_t> Pattern(std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = PatternAt(from + i);
  return v;
}

// Reads exactly `n` bytes and checks them against the pattern.
asio::awaitable<void> ReadPattern(tcp::socket& s, std::size_t n) {
  // The comparison starts at stream offset 0, so this has to be the first and only read of a
  // connection.
  std::vector<std::uint8_t> got(n);
  // kTuple hands the error back as a value, so the bytes that arrived before an early end are
  // still compared.
  auto [ec, read] = co_await asio::async_read(s, asio::buffer(got), kTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(read, n);
  for (std::size_t i = 0; i < read; ++i) {
    if (got[i] != PatternAt(i)) {
      ADD_FAILURE() << "byte " << i << " differs";
      // One lost byte shifts all that follow, so only the first difference is reported.
      break;
    }
  }
}

// The sink's port, counting what went each way.
class CountingPort final : public SinkPort {
 public:
  explicit CountingPort(tcp::socket& s) : socket_(s) {}
  asio::awaitable<Error> WriteAll(std::span<const std::uint8_t> bytes) override {
    // Counted before the write, so bytes of a write that is still waiting or fails are included.
    // TryWrite below counts afterwards, and only what the socket took.
    written += bytes.size();
    ++writes;
    co_return co_await socket_.WriteAll(bytes);
  }
  std::size_t TryWrite(std::span<const std::uint8_t> bytes, Error& err) override {
    const std::size_t n = socket_.TryWrite(bytes, err);
    tried += n;
    return n;
  }
  std::size_t written = 0;  // through WriteAll
  std::size_t writes = 0;
  std::size_t tried = 0;  // through TryWrite

 private:
  SocketPort socket_;
};

// A sink on the near end of a fresh pair, and what its callbacks saw.
struct Rig {
  explicit Rig(SocketPair p) : pair(std::move(p)) {}
  SocketPair pair;
  std::shared_ptr<CountingPort> port;
  // Plays the sink's owner. The sink does not keep it alive while idle, so a test lets the owner
  // go by resetting this pointer.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::size_t reported = 0;  // the sum of onWritten
  std::shared_ptr<StreamSink> sink;
  // Bytes offered so far, which is also the stream offset of the next one. It grows even when the
  // sink drops a push.
  std::size_t pushed = 0;

  void PushNext(std::size_t n) {
    // This vector ends with the call, so the sink has to copy whatever it does not write at once.
    const auto bytes = Pattern(pushed, n);
    pushed += n;
    sink->Push(bytes);
  }
  // Pushes until the peer's buffers are full and the sink queues.
  asio::awaitable<void> FillUntilQueued(std::size_t queued) {
    // At most 1000 pushes of 32 KiB, or 31.25 MiB, so a sink that never queues ends in a failed
    // check and not in an endless loop. The sleep gives the sink's writer a turn, so that what
    // stays queued is really stuck.
    for (int i = 0; i < 1000 && sink->Queued() < queued; ++i) {
      PushNext(32 * 1024);
      co_await Sleep(1ms);
    }
    EXPECT_GE(sink->Queued(), queued);
  }
};

asio::awaitable<std::unique_ptr<Rig>> MakeRig(asio::any_io_executor ex, bool smallBuffers) {
  // On the heap, because the sink's callback keeps a raw pointer to the rig and the port is built
  // on its near socket; the address must stay the same when the rig is handed to the test.
  auto rig = std::make_unique<Rig>(co_await MakeSocketPair(ex, smallBuffers));
  rig->port = std::make_shared<CountingPort>(rig->pair.near);
  Rig* r = rig.get();
  rig->sink = std::make_shared<StreamSink>(ex, rig->port, rig->owner,
                                           [r](std::size_t n) { r->reported += n; });
  co_return rig;
}

TEST(StreamSink, ManyPushesArriveInOrderAndWhole) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, true);
    // A fixed seed, so a failing sequence of sizes can be run again.
    std::mt19937 random(7);
    // Tiny messages, ones that fill a socket buffer, and ones larger than
    // one queued string.
    std::uniform_int_distribution<std::size_t> small(1, 2000), large(1, 600 * 1024);
    constexpr std::size_t kTotal = 16 * 1024 * 1024;
    bool done = false;
    // The reader has to run beside the pushes: 16 MiB do not fit into the small socket buffers,
    // and Drain below would wait forever.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await ReadPattern(rig->pair.far, kTotal);
          done = true;
        },
        asio::detached);
    for (int i = 0; rig->pushed < kTotal; ++i) {
      // Every eighth push is drawn from the large range, and the last one is cut so that the total
      // is exactly kTotal.
      const std::size_t n = std::min(kTotal - rig->pushed, i % 8 == 0 ? large(random) : small(random));
      rig->PushNext(n);
      // Lets the reader and the writer run once in 16 pushes. The pushes between come back to
      // back, which fills the socket and brings the queue into use.
      if (i % 16 == 0) co_await Sleep(0ms);
    }
    EXPECT_FALSE(co_await rig->sink->Drain());
    // The reader uses done and rig by reference, so the test must not end before it.
    EXPECT_TRUE(co_await Eventually([&] { return done; }));
    EXPECT_EQ(rig->reported, kTotal);
    // The two paths together carry the total, so no byte was sent twice or left out; the next two
    // checks make sure that both were used.
    EXPECT_EQ(rig->port->tried + rig->port->written, kTotal);
    EXPECT_GT(rig->port->tried, 0u);
    EXPECT_GT(rig->port->written, 0u);
    EXPECT_EQ(rig->sink->Queued(), 0u);
    EXPECT_FALSE(rig->sink->Failure());
  });
}

TEST(StreamSink, AWritableSocketTakesAPushWithoutACopy) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, false);
    rig->PushNext(1000);
    // Written before Push returned, and reported at once.
    EXPECT_EQ(rig->port->tried, 1000u);
    EXPECT_EQ(rig->reported, 1000u);
    EXPECT_EQ(rig->sink->Queued(), 0u);
    rig->PushNext(3000);
    EXPECT_FALSE(co_await rig->sink->Drain());
    // The queue's writer was never needed: both pushes went out directly.
    EXPECT_EQ(rig->port->writes, 0u);
    co_await ReadPattern(rig->pair.far, 4000);
  });
}

TEST(StreamSink, APeerThatDoesNotReadGrowsTheQueueAndWaitBelowWakesAsItReads) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, true);
    constexpr std::size_t kQueued = 4 * 1024 * 1024;
    // Push never waits: a blocking write here would hang the loop.
    co_await rig->FillUntilQueued(kQueued);
    // The || operator cancels the slower side and returns a variant whose index names the faster
    // one. Index 1 is the Sleep, so WaitBelow was still waiting.
    auto stuck = co_await (rig->sink->WaitBelow(1024 * 1024) || Sleep(50ms));
    EXPECT_EQ(stuck.index(), 1u);
    auto undrained = co_await (rig->sink->Drain() || Sleep(50ms));
    EXPECT_EQ(undrained.index(), 1u);

    bool done = false;
    const std::size_t total = rig->pushed;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await ReadPattern(rig->pair.far, total);
          done = true;
        },
        asio::detached);
    auto below = co_await (rig->sink->WaitBelow(1024 * 1024) || Sleep(10s));
    EXPECT_EQ(below.index(), 0u);
    // Nothing is pushed any more, so the queue can only have shrunk since WaitBelow returned.
    EXPECT_LE(rig->sink->Queued(), 1024u * 1024);
    EXPECT_FALSE(co_await rig->sink->Drain());
    EXPECT_TRUE(co_await Eventually([&] { return done; }));
    EXPECT_EQ(rig->reported, total);
  });
}

TEST(StreamSink, AWriteErrorFailsTheSink) {
  // The peer resets before anything is queued (the direct write fails), or
  // while the sink's writer waits for it (the queued write fails).
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::vector<bool> cases = {false, true};
    for (bool whileQueued : cases) {
      SCOPED_TRACE(whileQueued ? "while queued" : "direct");
      auto rig = co_await MakeRig(ex, true);
      if (whileQueued) co_await rig->FillUntilQueued(1024 * 1024);
      // Lingering for zero seconds makes close send a reset instead of an orderly end, which turns
      // the sink's writes into errors.
      rig->pair.far.set_option(asio::socket_base::linger(true, 0));
      rig->pair.far.close();
      for (int i = 0; i < 200 && !rig->sink->Failure(); ++i) {
        // On the direct path the reset is noticed only by a write, so pushes go on until one
        // fails. With a queue, the waiting writer meets the error by itself. The loop gives up
        // after 200 * 5ms, about a second.
        if (!whileQueued) rig->PushNext(1000);
        co_await Sleep(5ms);
      }
      EXPECT_TRUE(rig->sink->Failure());
      EXPECT_EQ(rig->sink->Queued(), 0u);
      Error drained = co_await rig->sink->Drain();
      EXPECT_TRUE(drained && drained == rig->sink->Failure()) << drained.Text();
      // Later pushes are dropped.
      rig->PushNext(1000);
      EXPECT_EQ(rig->sink->Queued(), 0u);
    }
  });
}

TEST(StreamSink, StopWakesEveryWaiterAndDropsTheQueue) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, true);
    co_await rig->FillUntilQueued(1024 * 1024);
    Error drained;
    int woken = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          drained = co_await rig->sink->Drain();
          ++woken;
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await rig->sink->WaitBelow(0);
          ++woken;
        },
        asio::detached);
    // Nobody reads at the far end, so the queue cannot empty. Both waiters must still be waiting
    // after this pause, which shows that Stop is what wakes them.
    co_await Sleep(20ms);
    EXPECT_EQ(woken, 0);
    rig->sink->Stop();
    EXPECT_TRUE(co_await Eventually([&] { return woken == 2; }));
    EXPECT_TRUE(drained == StoppedSink) << drained.Text();
    EXPECT_EQ(rig->sink->Queued(), 0u);
    rig->PushNext(1000);
    EXPECT_EQ(rig->sink->Queued(), 0u);
    // An empty queue alone is not success: after Stop, Drain keeps answering with StoppedSink.
    EXPECT_TRUE(co_await rig->sink->Drain() == StoppedSink);
  });
}

TEST(StreamSink, AHeldSinkQueuesUntilStart) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, false);
    // Must come before the first push, which would otherwise go straight to the writable socket.
    rig->sink->Hold();
    rig->PushNext(100);
    rig->PushNext(5000);
    co_await Sleep(20ms);
    EXPECT_EQ(rig->sink->Queued(), 5100u);
    EXPECT_EQ(rig->pair.far.available(), 0u);
    EXPECT_EQ(rig->reported, 0u);
    rig->sink->Start();
    EXPECT_FALSE(co_await rig->sink->Drain());
    EXPECT_EQ(rig->reported, 5100u);
    co_await ReadPattern(rig->pair.far, 5100);
  });
}

TEST(StreamSink, TheWriterKeepsTheOwnerAndTheSinkOnlyWhileItWrites) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, true);
    co_await rig->FillUntilQueued(512 * 1024);
    // Weak pointers observe without keeping anything alive. After the two resets only the sink's
    // own writer can still hold the owner and the sink.
    std::weak_ptr<int> owner = rig->owner;
    std::weak_ptr<StreamSink> sink = rig->sink;
    rig->owner.reset();
    rig->sink.reset();
    co_await Sleep(10ms);
    EXPECT_FALSE(owner.expired());
    EXPECT_FALSE(sink.expired());
    // Reading it all lets the writer empty the queue and finish, and with that it releases both.
    co_await ReadPattern(rig->pair.far, rig->pushed);
    EXPECT_TRUE(co_await Eventually([&] { return owner.expired() && sink.expired(); }));
    EXPECT_EQ(rig->reported, rig->pushed);
  });
}

TEST(StreamSink, AnOwnerThatIsGoneStopsTheSink) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rig = co_await MakeRig(ex, false);
    rig->owner.reset();
    rig->PushNext(100);
    // The sink finds its owner gone before it touches the socket, so nothing is even tried.
    EXPECT_EQ(rig->port->tried, 0u);
    EXPECT_TRUE(co_await rig->sink->Drain() == StoppedSink);
  });
}

// The owner's callback stops the sink and lets go of it, on the direct
// path (inside Push) and in the writer.
TEST(StreamSink, OnWrittenMayStopAndDropTheSink) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::vector<bool> cases = {false, true};
    for (bool queued : cases) {
      SCOPED_TRACE(queued ? "writer" : "direct");
      auto pair = co_await MakeSocketPair(ex, false);
      auto port = std::make_shared<SocketPort>(pair.near);
      struct Holder {
        std::shared_ptr<StreamSink> sink;
        std::size_t reported = 0;
      } holder;
      // Not make_shared: the sink's memory goes with its last owner even
      // while `watched` lives, so that a use after the drop is seen.
      holder.sink.reset(new StreamSink(ex, port, std::weak_ptr<void>{}, [&holder](std::size_t n) {
        // On the direct path this drops the test's only reference while Push is still running, so
        // Push may use the sink afterwards only if it holds one itself.
        holder.reported += n;
        holder.sink->Stop();
        holder.sink.reset();
      }));
      // The empty weak_ptr given to the sink never had an owner. Unlike an owner that has gone, it
      // does not stop the sink, and the 1000 bytes still go out.
      std::weak_ptr<StreamSink> watched = holder.sink;
      // Holding forces the bytes into the queue, so the callback comes from the writer. Without it
      // Push reports directly and holder.sink is already null afterwards, which is why Start is
      // called only in the queued case.
      if (queued) holder.sink->Hold();
      const auto bytes = Pattern(0, 1000);
      holder.sink->Push(bytes);
      if (queued) holder.sink->Start();
      EXPECT_TRUE(co_await Eventually([&] { return watched.expired(); }));
      EXPECT_EQ(holder.reported, 1000u);
      co_await ReadPattern(pair.far, 1000);
    }
  });
}

}  // namespace
}  // namespace burrow::tunnel
