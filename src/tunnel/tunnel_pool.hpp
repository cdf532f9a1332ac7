#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tunnel/tunnel_slot.hpp"

namespace burrow::tunnel {

// What placing looks at for one lane.
struct LaneLoad {
  std::size_t live = 0;
  bool up = false;  // holds a tunnel
};

// The index of the lane a new connection goes to: the fewest live among the
// lanes that are up (among all while none is); of equal ones, the first
// from `start` on, wrapping. `loads` is not empty.
std::size_t PickLane(std::span<const LaneLoad> loads, std::size_t start);

// The client's tunnels, one slot each, each on an event loop of its own (a
// lane). A local connection is placed on a lane when it is accepted and
// runs on that lane's loop to its end, so that everything of one tunnel
// stays on one thread. Place is called from the accepting executor only;
// the counts may be touched from any lane.
class TunnelPool {
 public:
  struct Lane {
    Lane(asio::any_io_executor ex, std::shared_ptr<TunnelSlot> slot)
        : Ex(std::move(ex)), Slot(std::move(slot)) {}
    const asio::any_io_executor Ex;
    const std::shared_ptr<TunnelSlot> Slot;
    // Local connections placed here that have not ended yet.
    std::atomic<std::size_t> Live{0};
  };

  // Counts one local connection on its lane for as long as it lives, and
  // keeps the lane while it does.
  class Placement {
   public:
    Placement() = default;
    Placement(std::shared_ptr<Lane> lane, std::size_t index);
    Placement(Placement&& other) noexcept;
    Placement& operator=(Placement&& other) noexcept;
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    ~Placement();

    Lane& OnLane() const { return *lane_; }
    std::size_t Index() const { return index_; }

   private:
    std::shared_ptr<Lane> lane_;
    std::size_t index_ = 0;
  };

  // One lane per executor, with a slot each.
  explicit TunnelPool(const std::vector<asio::any_io_executor>& lanes);
  // One lane: `slot`, on `ex`.
  TunnelPool(asio::any_io_executor ex, std::shared_ptr<TunnelSlot> slot);

  std::size_t Size() const { return lanes_.size(); }
  Lane& At(std::size_t i) const { return *lanes_[i]; }

  // The lane PickLane names, starting after the last pick, so that a
  // burst spreads over all of them.
  Placement Place();

 private:
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::vector<LaneLoad> loads_;  // scratch of Place
  std::size_t next_ = 0;
};

}  // namespace burrow::tunnel
