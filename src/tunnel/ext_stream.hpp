#pragma once

// What the frames of the wire extension do to one stream on the server.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/sortable_id.hpp"
#include "tunnel/ext_frame.hpp"

namespace burrow::tunnel {

class ConcurrentWebSocket;

// The extension's side of an establisher. Every call runs in the tunnel's
// read loop and never waits: one stream's socket must not hold up the
// others.
class ExtStream {
 public:
  // A DATA frame's tag and payload (valid only during the call).
  virtual void OnData(std::uint8_t tag, std::span<const std::uint8_t> bytes) = 0;
  // A CREDIT frame: the client takes `n` more bytes.
  virtual void OnCredit(std::uint64_t n) = 0;
  // The client's FINISH.
  virtual void OnFinish(FinishReason reason) = 0;
  // What the server's FINISH carries once the establisher has returned.
  virtual FinishReason EndReason() const = 0;

 protected:
  ~ExtStream() = default;
};

// Sends a CREDIT of `increment` for `id` in a task of its own, for a
// caller that must not wait for the tunnel's turn (a sink's callback, a
// pipe's reader).
void SpawnCreditGrant(std::shared_ptr<ConcurrentWebSocket> wsc, const SortableId& id,
                      std::uint32_t increment);

}  // namespace burrow::tunnel
