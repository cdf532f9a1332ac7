#include "tunnel/hub.hpp"

#include "base/affinity.hpp"

#include <mutex>
#include <utility>

namespace burrow::tunnel {

Hub::Hub(SortableId id, std::shared_ptr<burrow::WsConn> conn)
    : ConcurrentWebSocket(std::move(conn)), id_(id) {}

void Hub::addNewProxy(ProxyServer server) {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  const SortableId id = server.Id;
  connPool_.insert_or_assign(id, std::move(server));
}

std::optional<ProxyServer> Hub::GetProxyById(const SortableId& id) const {
  AssertOnExecutorOf(*WsConn);
  std::shared_lock lock(mu_);
  auto it = connPool_.find(id);
  if (it == connPool_.end()) return std::nullopt;
  return it->second;
}

Error Hub::CloseProxyConn(const SortableId& id) {
  AssertOnExecutorOf(*WsConn);
  auto entry = GetProxyById(id);
  if (!entry) return {};
  return entry->ProxyIns->Close(false);
}

void Hub::RemoveProxy(const SortableId& id) {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  connPool_.erase(id);
}

asio::awaitable<Error> Hub::tellClosed(const SortableId& id) {
  AssertOnExecutorOf(*WsConn);
  const std::string msg = EncodeFinish(id);
  co_return co_await WsConn->WriteText(Context::Background(WsConn->get_executor()), msg);
}

void Hub::Close() {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  for (auto it = connPool_.begin(); it != connPool_.end(); it = connPool_.erase(it))
    it->second.ProxyIns->Close(false);
}

std::size_t Hub::GetConnectorSize() const {
  std::shared_lock lock(mu_);
  return connPool_.size();
}

}  // namespace burrow::tunnel
