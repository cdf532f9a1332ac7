/*
 * Tracks one client's proxy connections in two maps under one lock: reservations, held while an
 * establisher's task lives, and the pool, which an establisher such as HttpProxyEst enters and
 * leaves itself. Closing looks in both, and the reservation also decides which form of end message
 * the client gets. Methods assert that they run on the connection's executor, except for the pool
 * count, which relies on the lock alone.
 */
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
  // Copied out first, since `server` is moved from in the call below.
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
  if (auto entry = GetProxyById(id)) return entry->ProxyIns->Close(false);
  std::shared_ptr<ProxyEstablish> opening;
  {
    std::shared_lock lock(mu_);
    const auto it = reserved_.find(id);
    if (it == reserved_.end()) return {};
    // The copy keeps the establisher alive once the lock is dropped, so Close runs outside it.
    opening = it->second.est;
  }
  return opening->Close(false);
}

bool Hub::Reserve(const SortableId& id, std::shared_ptr<ProxyEstablish> est, ExtStream* ext) {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing reservation untouched.
  return reserved_.try_emplace(id, Reserved{std::move(est), ext}).second;
}

std::shared_ptr<ExtStream> Hub::ExtStreamOf(const SortableId& id) const {
  AssertOnExecutorOf(*WsConn);
  std::shared_lock lock(mu_);
  const auto it = reserved_.find(id);
  if (it == reserved_.end() || it->second.ext == nullptr) return nullptr;
  // Shares the establisher's ownership.
  return std::shared_ptr<ExtStream>(it->second.est, it->second.ext);
}

void Hub::Release(const SortableId& id) {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  reserved_.erase(id);
}

void Hub::RemoveProxy(const SortableId& id) {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  connPool_.erase(id);
}

asio::awaitable<Error> Hub::tellClosed(const SortableId& id, FinishReason reason) {
  AssertOnExecutorOf(*WsConn);
  // The reservation must still be held here; after Release an extension stream would get the JSON
  // form, which carries no reason.
  if (ExtStreamOf(id)) co_return co_await tellFinished(id, reason);
  const std::string msg = EncodeFinish(id);
  co_return co_await WsConn->WriteText(Context::Background(WsConn->get_executor()), msg);
}

asio::awaitable<Error> Hub::tellFinished(const SortableId& id, FinishReason reason) {
  AssertOnExecutorOf(*WsConn);
  std::string frame;
  EncodeFinishFrame(frame, id, reason);
  co_return co_await WriteFrame(Context::Background(WsConn->get_executor()), frame);
}

// Establishers are closed under the exclusive lock, which is not recursive, so their Close must
// not call back into methods that take it.
void Hub::Close() {
  AssertOnExecutorOf(*WsConn);
  std::unique_lock lock(mu_);
  // Those still dialling end once their dial returns; their reservations
  // stay until their tasks release them.
  for (const auto& [id, r] : reserved_)
    if (!connPool_.contains(id)) r.est->Close(false);
  // Pooled entries were skipped above, so each establisher is closed through one map only.
  for (auto it = connPool_.begin(); it != connPool_.end(); it = connPool_.erase(it))
    it->second.ProxyIns->Close(false);
}

std::size_t Hub::GetConnectorSize() const {
  std::shared_lock lock(mu_);
  return connPool_.size();
}

}  // namespace burrow::tunnel
