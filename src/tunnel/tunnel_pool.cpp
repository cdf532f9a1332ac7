/*
 * Spreads local connections over lanes by their live counts. Place takes a snapshot of each lane's
 * count and tunnel state, lets PickLane choose, and returns a Placement. Its constructor raises
 * the lane's count and its destructor lowers it, so the count follows the Placement's lifetime.
 */
#include "tunnel/tunnel_pool.hpp"

#include <utility>

namespace burrow::tunnel {

TunnelPool::Placement::Placement(std::shared_ptr<Lane> lane, std::size_t index)
    : lane_(std::move(lane)), index_(index) {
  lane_->Live.fetch_add(1, std::memory_order_relaxed);
}

// Moving nulls the source pointer, so the source's destructor subtracts nothing and the connection
// stays counted once.
TunnelPool::Placement::Placement(Placement&& other) noexcept
    : lane_(std::move(other.lane_)), index_(other.index_) {}

TunnelPool::Placement& TunnelPool::Placement::operator=(Placement&& other) noexcept {
  if (this != &other) {
    if (lane_) lane_->Live.fetch_sub(1, std::memory_order_relaxed);
    lane_ = std::move(other.lane_);
    index_ = other.index_;
  }
  return *this;
}

TunnelPool::Placement::~Placement() {
  if (lane_) lane_->Live.fetch_sub(1, std::memory_order_relaxed);
}

TunnelPool::TunnelPool(const std::vector<asio::any_io_executor>& lanes) {
  for (const auto& ex : lanes) lanes_.push_back(std::make_shared<Lane>(ex, std::make_shared<TunnelSlot>()));
}

TunnelPool::TunnelPool(asio::any_io_executor ex, std::shared_ptr<TunnelSlot> slot) {
  lanes_.push_back(std::make_shared<Lane>(std::move(ex), std::move(slot)));
}

std::size_t PickLane(std::span<const LaneLoad> loads, std::size_t start) {
  const std::size_t n = loads.size();
  bool anyUp = false;
  for (const LaneLoad& l : loads) anyUp = anyUp || l.up;
  // n means no lane chosen yet.
  std::size_t best = n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (anyUp && !loads[i].up) continue;
    // Strict comparison keeps the first lane visited on a tie: live counts 2, 1, 1, all up, with
    // start 2 visit 2, 0, 1 and pick 2.
    if (best == n || loads[i].live < loads[best].live) best = i;
  }
  return best;
}

TunnelPool::Placement TunnelPool::Place() {
  loads_.resize(lanes_.size());
  for (std::size_t i = 0; i < lanes_.size(); ++i)
    loads_[i] = {lanes_[i]->Live.load(std::memory_order_relaxed), lanes_[i]->Slot->HasTunnel()};
  const std::size_t picked = PickLane(loads_, next_);
  next_ = (picked + 1) % lanes_.size();
  return Placement(lanes_[picked], picked);
}

}  // namespace burrow::tunnel
