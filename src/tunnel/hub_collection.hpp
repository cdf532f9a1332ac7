#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/sortable_id.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/hub.hpp"

namespace burrow::tunnel {

// Every hub of the server, one per accepted WebSocket client. Used from
// every event loop at once. Lock order: this collection's lock before any
// hub's lock.
class HubCollection {
 public:
  // A hub with a fresh id and an empty pool, stored under that id.
  std::shared_ptr<Hub> NewHub(std::shared_ptr<burrow::WsConn> conn);
  // (clients, proxies): the number of hubs and of entries in all pools.
  std::pair<std::int64_t, std::int64_t> GetConnCount() const;
  // Forgets the hub of that id; its pool and connection stay as they are.
  void RemoveProxy(const SortableId& hubId);
  // The hubs of this moment.
  std::vector<std::shared_ptr<Hub>> Hubs() const;

 private:
  std::map<SortableId, std::shared_ptr<Hub>> hubs_;
  mutable std::shared_mutex mutex_;
};

std::shared_ptr<HubCollection> NewHubCollection();

}  // namespace burrow::tunnel
