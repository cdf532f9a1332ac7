// The request-body pipe between the read loop and the HTTP client.

#include "tunnel/buffered_reader_writer.hpp"

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace burrow::tunnel {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs `fn` on the loop, where the pipe's users run: the read loop and the
// HTTP client.
template <class Fn>
void OnLoop(asio::io_context& io, Fn fn) {
  asio::post(io, fn);
  io.run();
  io.restart();
}

struct ReadOutcome {
  std::string data;
  Error err;
};

// Reads with buffers of `chunk` bytes until the pipe reports an error.
asio::awaitable<ReadOutcome> readAll(BufferedWR& pipe, std::size_t chunk) {
  ReadOutcome out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    IoResult r = co_await pipe.Read(buf);
    out.data.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      out.err = r.err;
      co_return out;
    }
    EXPECT_GT(r.n, 0u) << "a read returned nothing without an error";
  }
}

// The hook is where the flow control learns what the HTTP client took: every
// byte once, and nothing for a read that took none.
TEST(BufferedWR, ConsumedHookCountsEveryByteTaken) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  std::vector<std::size_t> counts;
  pipe->OnConsumed([&](std::size_t n) { counts.push_back(n); });
  OnLoop(io, [&] {
    std::array<std::uint8_t, 4> buf{};
    EXPECT_FALSE(pipe->TryRead(buf));
    pipe->Write(bytes("hello world"));
    pipe->TryRead(buf);
    pipe->TryRead(buf);
    pipe->Close();
    pipe->TryRead(buf);
    const auto end = pipe->TryRead(buf);
    EXPECT_TRUE(end && end->err.Is(BufferEOF));
  });
  EXPECT_EQ(counts, (std::vector<std::size_t>{4, 4, 3}));
}

TEST(BufferedWR, DeliversEverythingInOrderThenEnds) {
  // Writes of every size interleaved with reads smaller and larger than
  // them, enough to make the buffer drop what was read.
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  std::mt19937 rng(3);
  std::string sent;
  for (int i = 0; i < 400; ++i) {
    std::string piece(rng() % 3000, '\0');
    for (auto& c : piece) c = static_cast<char>(rng());
    sent += piece;
  }
  ReadOutcome got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await readAll(*pipe, 777); }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::size_t off = 0;
    while (off < sent.size()) {
      std::size_t n = std::min<std::size_t>(sent.size() - off, 1 + rng() % 5000);
      IoResult w = pipe->Write(bytes(std::string_view(sent).substr(off, n)));
      EXPECT_EQ(w.n, n);
      EXPECT_FALSE(w.err);
      off += n;
      // Let the reader run now and then, so that it waits on an empty pipe too.
      if (rng() % 2) co_await asio::post(io, asio::use_awaitable);
    }
    pipe->Close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(got.data.size(), sent.size());
  EXPECT_TRUE(got.data == sent);
  EXPECT_TRUE(got.err.Is(BufferEOF));
}

TEST(BufferedWR, CloseWakesEveryWaitingReader) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  int finished = 0;
  std::array<ReadOutcome, 2> got;
  for (ReadOutcome& out : got) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      out = co_await readAll(*pipe, 64);
      ++finished;
    }, asio::detached);
  }
  io.poll();
  EXPECT_EQ(finished, 0) << "a read of an empty open pipe must wait";
  // Both wake; the one that comes second finds the bytes gone and waits on.
  asio::post(io, [&] { pipe->Write(bytes("x")); });
  io.poll();
  EXPECT_EQ(finished, 0);
  asio::post(io, [&] { pipe->Close(); });
  io.run();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(got[0].data + got[1].data, "x");
  for (const ReadOutcome& out : got) EXPECT_TRUE(out.err.Is(BufferEOF));
}

TEST(BufferedWR, WritesAfterCloseAreRefused) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  OnLoop(io, [&] {
    EXPECT_EQ(pipe->Write(bytes("kept")).n, 4u);
    EXPECT_FALSE(pipe->isClosed());
    EXPECT_FALSE(pipe->Close());
    EXPECT_TRUE(pipe->isClosed());
    EXPECT_FALSE(pipe->Close()) << "closing twice is harmless";

    IoResult late = pipe->Write(bytes("late"));
    EXPECT_EQ(late.n, 0u);
    EXPECT_TRUE(late.err.Is(WriteAfterBufferClosed));
    EXPECT_EQ(late.err.Text(), "write after buffer closed");
    EXPECT_TRUE(pipe->Write({}).err.Is(WriteAfterBufferClosed));
  });

  // What came before the close is still read, then the end.
  ReadOutcome got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await readAll(*pipe, 2); }, asio::detached);
  io.run();
  EXPECT_EQ(got.data, "kept");
  EXPECT_TRUE(got.err.Is(BufferEOF));
}

TEST(BufferedWR, EmptyWritesAndReads) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  int updates = 0;
  pipe->OnUpdate([&] { ++updates; });
  OnLoop(io, [&] {
    IoResult w = pipe->Write({});
    EXPECT_EQ(w.n, 0u);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(updates, 0) << "an empty write changes nothing";
  });

  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // An empty read returns at once, even from an empty open pipe.
    IoResult r = co_await pipe->Read({});
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    done = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

TEST(BufferedWR, TryReadAndTheUpdateHook) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  int updates = 0;
  pipe->OnUpdate([&] { ++updates; });
  OnLoop(io, [&] {
    std::array<std::uint8_t, 3> buf{};

    EXPECT_FALSE(pipe->TryRead(buf)) << "empty and open: would wait";
    pipe->Write(bytes("abcde"));
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(pipe->Buffered(), 5u);
    auto r = pipe->TryRead(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 3u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");

    pipe->Close();
    pipe->Close();
    EXPECT_EQ(updates, 2) << "the first close is an update, the second is not";
    r = pipe->TryRead(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 2u);
    r = pipe->TryRead(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 0u);
    EXPECT_TRUE(r->err.Is(BufferEOF));
  });
}

// The writer's wait for room: none below the backlog, then until a read
// leaves the pipe below it again, or until the pipe is closed. Before the
// first read the backlog is the larger one.
TEST(BufferedWR, WriterWaitsForRoomPastTheBacklog) {
  asio::io_context io;
  auto pipe = NewBufferWR(io.get_executor());
  int roomed = 0;
  auto waitRoom = [&]() -> asio::awaitable<void> {
    co_await pipe->WaitRoom();
    ++roomed;
  };
  // Runs `fn` on the loop and whatever it made ready; a writer still
  // waiting for room stays asleep.
  auto step = [&](auto fn) {
    asio::post(io, fn);
    io.poll();
    io.restart();
  };
  auto roomNow = [&] {
    const int before = roomed;
    asio::co_spawn(io, waitRoom(), asio::detached);
    io.poll();
    io.restart();
    return roomed > before;
  };
  std::array<std::uint8_t, 1> one{};
  step([&] { pipe->Write(bytes(std::string(kBodyBacklog, 'a'))); });
  EXPECT_TRUE(roomNow()) << "before the first read the backlog is larger";
  step([&] { pipe->Write(bytes(std::string(kBodyBacklogBeforeSend - kBodyBacklog, 'b'))); });
  EXPECT_FALSE(roomNow()) << "full before the first read";

  // The waiting writer stays asleep until the pipe is below the steady
  // backlog.
  step([&] { pipe->TryRead(one); });
  EXPECT_EQ(roomed, 1);
  std::vector<std::uint8_t> most(kBodyBacklogBeforeSend - kBodyBacklog);
  step([&] { pipe->TryRead(most); });
  EXPECT_EQ(roomed, 2);

  EXPECT_TRUE(roomNow()) << "one byte below the backlog";
  step([&] { pipe->Write(bytes("x")); });
  EXPECT_FALSE(roomNow()) << "at the backlog the writer waits";
  step([&] { pipe->TryRead(one); });
  EXPECT_EQ(roomed, 4);

  step([&] { pipe->Write(bytes("full again")); });
  EXPECT_FALSE(roomNow());
  step([&] { pipe->Close(); });
  EXPECT_EQ(roomed, 5) << "a closed pipe releases its writer";
}

}  // namespace
}  // namespace burrow::tunnel
