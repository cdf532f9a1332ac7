// Placing local connections on the client's tunnels: the fewest live among
// the tunnels that are up, ties broken round from the last pick, and the
// count of a placement given back however it ends.

#include "tunnel/tunnel_pool.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

struct PickCase {
  const char* name;
  std::vector<LaneLoad> loads;
  std::size_t start;
  std::size_t want;
};

TEST(PickLane, FewestLiveAmongTheUpOnes) {
  const PickCase cases[] = {
      {"one lane", {{5, true}}, 0, 0},
      {"fewest live", {{3, true}, {1, true}, {2, true}}, 0, 1},
      {"a tie goes to the first from start", {{1, true}, {1, true}, {1, true}}, 1, 1},
      {"the search wraps", {{1, true}, {2, true}, {2, true}}, 2, 0},
      {"start past a tie", {{0, true}, {0, true}, {5, true}}, 1, 1},
      {"a lane between tunnels is passed over", {{0, false}, {7, true}}, 0, 1},
      {"while none is up, the fewest of all", {{4, false}, {2, false}}, 0, 1},
  };
  for (const PickCase& c : cases) EXPECT_EQ(PickLane(c.loads, c.start), c.want) << c.name;
}

TEST(TunnelPool, BurstsSpreadAndPlacementsGiveTheirCountBack) {
  asio::io_context io;
  const std::vector<asio::any_io_executor> lanes(3, asio::any_io_executor(io.get_executor()));
  TunnelPool pool(lanes);
  // No lane holds a tunnel: all count, and equal ones are taken in turn.
  std::vector<TunnelPool::Placement> held;
  for (int i = 0; i < 6; ++i) held.push_back(pool.Place());
  std::vector<std::size_t> order;
  for (const auto& p : held) order.push_back(p.Index());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.At(i).Live, 2u);

  // Moved, a placement counts once; ended, it gives its count back.
  TunnelPool::Placement moved = std::move(held[4]);
  EXPECT_EQ(pool.At(1).Live, 2u);
  held.erase(held.begin() + 1);  // one of lane 1
  EXPECT_EQ(pool.At(1).Live, 1u);
  EXPECT_EQ(pool.Place().Index(), 1u);  // the least loaded, then gone again
  moved = TunnelPool::Placement();
  EXPECT_EQ(pool.At(1).Live, 0u);
  held.clear();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pool.At(i).Live, 0u) << i;
}

}  // namespace
}  // namespace burrow::tunnel
