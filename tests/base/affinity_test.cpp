#include "base/affinity.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

namespace burrow {
namespace {

// Runs `fn` inside `ex` and returns what it said.
template <class Executor, class Fn>
bool AskInside(asio::io_context& io, const Executor& ex, Fn fn) {
  bool said = false;
  asio::post(ex, [&] { said = fn(); });
  io.run();
  io.restart();
  return said;
}

TEST(RunsInThisThread, IoContextOnlyInsideItsRun) {
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();
  EXPECT_FALSE(RunsInThisThread(ex));
  EXPECT_TRUE(AskInside(io, ex, [&] { return RunsInThisThread(ex); }));

  // Another io_context's run is not this one's.
  asio::io_context other;
  const asio::any_io_executor otherEx = other.get_executor();
  EXPECT_FALSE(AskInside(io, ex, [&] { return RunsInThisThread(otherEx); }));

  // Stopped, it runs nothing more: whoever tears it down may touch its
  // objects.
  io.stop();
  EXPECT_TRUE(RunsInThisThread(ex));
}

TEST(RunsInThisThread, StrandOnlyInsideTheStrand) {
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io);
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_TRUE(AskInside(io, strand, [&] { return RunsInThisThread(strand); }));
  // On the io_context's thread, but outside the strand.
  EXPECT_FALSE(AskInside(io, plain, [&] { return RunsInThisThread(strand); }));
}

TEST(RunsInThisThread, ThreadPoolAndUnknownKinds) {
  asio::thread_pool pool(1);
  const asio::any_io_executor ex = pool.get_executor();
  EXPECT_FALSE(RunsInThisThread(ex));
  bool inside = false;
  asio::post(ex, [&] { inside = RunsInThisThread(ex); });
  pool.join();
  EXPECT_TRUE(inside);
  // A kind that cannot be asked does not pass unchecked.
  EXPECT_FALSE(RunsInThisThread(asio::any_io_executor(asio::system_executor())));
}

#ifndef NDEBUG
TEST(AffinityDeathTest, ChecksFireInDebugBuilds) {
  asio::io_context io;
  EXPECT_DEATH(AssertOnExecutor(io.get_executor()), "off the object's executor");
  ThreadAffinity affinity;
  affinity.Check();
  EXPECT_DEATH(std::thread([&] { affinity.Check(); }).join(), "second thread");
}
#endif

}  // namespace
}  // namespace burrow
