#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/establisher.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/ext_stream.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {

// One WebSocket client of the server and the proxy connections it has open.
// Shared by the endpoint task and the establisher tasks, which may outlive
// the hub's place in the collection. Everything of a hub runs on the
// executor of its connection; the pool's lock is for readers elsewhere (the
// status counts).
class Hub : public ConcurrentWebSocket {
 public:
  Hub(SortableId id, std::shared_ptr<burrow::WsConn> conn);

  const SortableId& Id() const { return id_; }

  // Stores the entry under its id, replacing any entry of that id.
  void addNewProxy(ProxyServer server);
  std::optional<ProxyServer> GetProxyById(const SortableId& id) const;
  // Close(false) of the entry's establisher, which removes the entry itself
  // on its way out; an establisher still opening its target (reserved, not
  // yet in the pool) is closed too. No error for an unknown id.
  Error CloseProxyConn(const SortableId& id);
  // Removes the entry without closing it.
  void RemoveProxy(const SortableId& id);
  // Tells the client that the connection of the id has ended, registered
  // or not; no write deadline. A stream of the wire extension gets a binary
  // FINISH with `reason`, any other the JSON "finish".
  asio::awaitable<Error> tellClosed(const SortableId& id, FinishReason reason = FinishReason::Ended);
  // A binary FINISH for the id whatever holds it (the refusal of an OPEN).
  asio::awaitable<Error> tellFinished(const SortableId& id, FinishReason reason);
  // Close(false) for every entry, emptying the pool, and for every
  // establisher that is still opening its target.
  void Close();
  std::size_t GetConnectorSize() const;

  // An id is reserved from its "est" until its establisher's task ends, so
  // that a second "est" for an id in use can be refused instead of
  // replacing (and so orphaning) the first connection. False when the id is
  // taken. `ext`, part of `est`, marks a stream of the wire extension.
  bool Reserve(const SortableId& id, std::shared_ptr<ProxyEstablish> est, ExtStream* ext = nullptr);
  void Release(const SortableId& id);
  // The extension stream reserved under the id; none for an unknown id or
  // a plain connection.
  std::shared_ptr<ExtStream> ExtStreamOf(const SortableId& id) const;

  // The read loop's decoding state; used by that one task only.
  MessageDecoder& decoder() { return decoder_; }
  ClientData& chunk() { return chunk_; }

 private:
  SortableId id_;
  std::unordered_map<SortableId, ProxyServer, SortableIdHash> connPool_;
  // Every establisher task alive, pooled or still dialling; guarded by mu_.
  struct Reserved {
    std::shared_ptr<ProxyEstablish> est;
    ExtStream* ext = nullptr;
  };
  std::unordered_map<SortableId, Reserved, SortableIdHash> reserved_;
  mutable std::shared_mutex mu_;

  MessageDecoder decoder_;
  ClientData chunk_;
};

}  // namespace burrow::tunnel
