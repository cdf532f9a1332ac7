/*
 * Checks the table of live connections: a total, a count per address and an observer told of each
 * change. Tests feed Update with statuses built by start and end, then compare ConnSize and
 * Addresses as a whole. The total has to equal the sum of the counts, and an address whose count
 * falls to zero has to leave the map. Update applies a change and calls OnChange under the
 * record's mutex, which the observers here rely on when they read the table without locking. An
 * end needs an earlier start for the same address, or the process exits.
 */
#include "tunnel/conn_records.hpp"

#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

using Counts = std::map<std::string, std::uint64_t, std::less<>>;

ConnStatus start(std::string address, std::int64_t type = 0) {
  return {std::move(address), true, type};
}
ConnStatus end(std::string address, std::int64_t type = 0) {
  return {std::move(address), false, type};
}

// The 64-bit initial value sets the type of the accumulation; a plain 0 would add up in int.
std::uint64_t sum(const Counts& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0},
                         [](std::uint64_t acc, const auto& kv) { return acc + kv.second; });
}

TEST(ConnRecord, NewRecordIsEmptyWithItsOwnMutex) {
  auto a = NewConnRecord();
  auto b = NewConnRecord();
  EXPECT_EQ(a->ConnSize, 0u);
  EXPECT_TRUE(a->Addresses.empty());
  EXPECT_FALSE(a->OnChange);
  ASSERT_TRUE(a->Mutex);
  EXPECT_NE(a->Mutex, b->Mutex);
}

// The steps run on one record, so each row gives the state left by all rows up to it. After the
// third row a:1 counts 2 and b:2 counts 1, total 3; two ends of a:1 then take it to 1 and out of
// the map. Comparing whole maps also catches an entry left behind at zero.
TEST(ConnRecord, CountsPerAddressAndDropsEntriesThatReachZero) {
  auto r = NewConnRecord();
  struct Step {
    ConnStatus status;
    std::uint64_t size;
    Counts counts;
  };
  const std::vector<Step> steps = {
      {start("a:1"), 1, {{"a:1", 1}}},
      {start("a:1"), 2, {{"a:1", 2}}},
      {start("b:2", 2), 3, {{"a:1", 2}, {"b:2", 1}}},
      {end("a:1"), 2, {{"a:1", 1}, {"b:2", 1}}},
      {end("a:1"), 1, {{"b:2", 1}}},
      // Keys are compared byte for byte.
      {start("Host:80", 1), 2, {{"Host:80", 1}, {"b:2", 1}}},
      {start("host:80", 1), 3, {{"Host:80", 1}, {"b:2", 1}, {"host:80", 1}}},
      {end("Host:80", 1), 2, {{"b:2", 1}, {"host:80", 1}}},
      {end("b:2", 2), 1, {{"host:80", 1}}},
      {end("host:80", 1), 0, {}},
      // Empty addresses are counted like any other.
      {start(""), 1, {{"", 1}}},
      {end(""), 0, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    r->Update(steps[i].status);
    EXPECT_EQ(r->ConnSize, steps[i].size) << "step " << i;
    EXPECT_EQ(r->Addresses, steps[i].counts) << "step " << i;
  }
}

TEST(ConnRecord, ObserverSeesEveryChangeAfterItIsAppliedUnderTheLock) {
  auto r = NewConnRecord();
  struct Seen {
    ConnStatus status;
    std::uint64_t size;
    Counts counts;
    bool lockHeld;
  };
  std::vector<Seen> seen;
  r->OnChange = [&](const ConnStatus& s) {
    // Asked from another thread: try_lock on a mutex this thread owns is undefined.
    const bool free = std::async(std::launch::async, [&] {
                        const bool got = r->Mutex->try_lock();
                        // The helper thread has to unlock what it locked, since a mutex belongs to
                        // the thread that took it. As it only tries, it cannot deadlock with the
                        // Update that is waiting for its answer.
                        if (got) r->Mutex->unlock();
                        return got;
                      }).get();
    seen.push_back({s, r->ConnSize, r->Addresses, !free});
  };
  // The two connections overlap, so the total goes 1, 2, 1, 0 and an observer called before the
  // change would record 0, 1, 2, 1.
  const std::vector<ConnStatus> changes = {start("x:1", 2), start("y:2", 1), end("x:1", 2),
                                           end("y:2", 1)};
  for (const auto& c : changes) r->Update(c);

  // Stops here on a mismatch, because the loop below indexes the expected values by position in
  // seen.
  ASSERT_EQ(seen.size(), changes.size());
  const std::vector<std::uint64_t> sizes = {1, 2, 1, 0};
  const std::vector<Counts> counts = {
      {{"x:1", 1}}, {{"x:1", 1}, {"y:2", 1}}, {{"y:2", 1}}, {}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status.Address, changes[i].Address) << i;
    EXPECT_EQ(seen[i].status.IsNew, changes[i].IsNew) << i;
    EXPECT_EQ(seen[i].status.Type, changes[i].Type) << i;
    EXPECT_EQ(seen[i].size, sizes[i]) << i;
    EXPECT_EQ(seen[i].counts, counts[i]) << i;
    EXPECT_TRUE(seen[i].lockHeld) << i;
  }
}

TEST(ConnRecord, ConcurrentUpdatesKeepTheTableConsistent) {
  auto r = NewConnRecord();
  // Neither variable is atomic: the observer changes them under the record's mutex, and this
  // thread reads them after the joins.
  std::uint64_t calls = 0;
  bool consistent = true;
  r->OnChange = [&](const ConnStatus&) {
    ++calls;
    if (r->ConnSize != sum(r->Addresses)) consistent = false;
    for (const auto& [address, count] : r->Addresses)
      if (count == 0) consistent = false;
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&r, t] {
      const std::string own = "own:" + std::to_string(t);
      // Each thread ends just what it started, so no count can drop below zero, which would be
      // fatal. The shared address can reach 8 while an own address stays at 1 or disappears.
      for (int i = 0; i < kRounds; ++i) {
        r->Update(start("shared:1"));
        r->Update(start(own));
        r->Update(end("shared:1"));
        r->Update(end(own));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(consistent);
  // 8 threads times 2000 rounds times 4 updates gives 64000 calls.
  EXPECT_EQ(calls, std::uint64_t{kThreads} * kRounds * 4);
  EXPECT_EQ(r->ConnSize, 0u);
  EXPECT_TRUE(r->Addresses.empty());
}

TEST(ConnRecordDeathTest, EndWithoutLiveConnectionIsFatal) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which matters in a process where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<ConnStatus> before;
    ConnStatus bad;
  };
  // The second and third cases have a live connection, so a check of the total alone would let
  // them pass; the count of the exact address decides.
  const std::vector<Case> cases = {
      {"empty table", {}, end("a:1")},
      {"address never started", {start("a:1")}, end("b:1")},
      {"differs only in case", {start("a.example:1")}, end("A.example:1")},
      {"second end after the entry was removed", {start("a:1"), end("a:1")}, end("a:1")},
  };
  for (const auto& c : cases) {
    // The record is built inside the statement, so it exists in the child process. The child has
    // to leave with exit code 1, not by a signal, and its stderr has to match the text.
    EXPECT_EXIT(
        {
          auto r = NewConnRecord();
          for (const auto& s : c.before) r->Update(s);
          r->Update(c.bad);
        },
        testing::ExitedWithCode(1), "bad connection size")
        << c.name;
  }
}

}  // namespace
}  // namespace burrow::tunnel
