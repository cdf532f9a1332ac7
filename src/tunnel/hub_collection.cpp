/*
 * Keeps a locked map from id to shared hub. The pointers it hands out share ownership, so a hub
 * stays usable after its removal from the map.
 */
#include "tunnel/hub_collection.hpp"

#include <mutex>

namespace burrow::tunnel {

std::shared_ptr<HubCollection> NewHubCollection() { return std::make_shared<HubCollection>(); }

std::shared_ptr<Hub> HubCollection::NewHub(std::shared_ptr<burrow::WsConn> conn) {
  auto hub = std::make_shared<Hub>(SortableId::New(), std::move(conn));
  // Taken after the hub is built, so other loops wait just for the insertion.
  std::unique_lock lock(mutex_);
  hubs_.insert_or_assign(hub->Id(), hub);
  return hub;
}

std::pair<std::int64_t, std::int64_t> HubCollection::GetConnCount() const {
  // Exclusive, so that no hub joins or leaves while the pools are summed.
  std::unique_lock lock(mutex_);
  std::int64_t proxies = 0;
  // Two hubs with pools of 3 and 0 entries give {2, 3}.
  for (const auto& [id, hub] : hubs_) proxies += static_cast<std::int64_t>(hub->GetConnectorSize());
  return {static_cast<std::int64_t>(hubs_.size()), proxies};
}

void HubCollection::RemoveProxy(const SortableId& hubId) {
  std::unique_lock lock(mutex_);
  hubs_.erase(hubId);
}

// Copies the pointers, so callers walk the list without holding the lock.
std::vector<std::shared_ptr<Hub>> HubCollection::Hubs() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<Hub>> hubs;
  hubs.reserve(hubs_.size());
  for (const auto& [id, hub] : hubs_) hubs.push_back(hub);
  return hubs;
}

}  // namespace burrow::tunnel
