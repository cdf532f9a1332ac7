#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/flow_window.hpp"

namespace burrow::tunnel {

// The one connection of an end, through which all "data" messages are
// written. Holds no lock: the connection serialises whole messages itself.
// Like the connection, it is used from the connection's executor only.
class ConcurrentWebSocket {
 public:
  explicit ConcurrentWebSocket(std::shared_ptr<burrow::WsConn> conn) : WsConn(std::move(conn)) {}
  virtual ~ConcurrentWebSocket() = default;

  ConcurrentWebSocket(const ConcurrentWebSocket&) = delete;
  ConcurrentWebSocket& operator=(const ConcurrentWebSocket&) = delete;

  // Writes one "data" message carrying `bytes` under `ctx`; the write's
  // error is returned unchanged.
  asio::awaitable<Error> WriteProxyMessage(Context ctx, const SortableId& id, std::int64_t tag,
                                           std::span<const std::uint8_t> bytes);
  // As above, encoding into `scratch`, a buffer the caller keeps for reuse.
  asio::awaitable<Error> WriteProxyMessage(Context ctx, const SortableId& id, std::int64_t tag,
                                           std::span<const std::uint8_t> bytes,
                                           std::string& scratch);

  // Close handshake with 1000 and an empty reason.
  asio::awaitable<Error> WSClose();

  // The wire extension both ends announced (docs/extension.md); 0, the
  // default, for the plain protocol. Set once, before the first tunnel
  // message.
  std::uint64_t ExtVersion() const { return ext_; }
  void SetExtVersion(std::uint64_t v) { ext_ = v; }
  bool UsesExt() const { return ext_ != 0; }

  // Writes one binary frame of the extension under `ctx`.
  asio::awaitable<Error> WriteFrame(Context ctx, std::string_view frame);

  // The flow control's shared state of this tunnel (extension only).
  WindowBudget& windowBudget() { return budget_; }
  RttEstimator& rtt() { return rtt_; }

  // The PONG that waits for the write turn, if one does (ext_ping.hpp).
  struct PendingPong {
    bool waiting = false;
    std::uint64_t token = 0;
  };
  PendingPong& pendingPong() { return pong_; }

  // Shared by every writer and the one reader of this end; closed by
  // whoever made it, not by this record. In derived classes this name is
  // the member; the type is spelled burrow::WsConn there.
  std::shared_ptr<burrow::WsConn> WsConn;

  // The buffers of the writers that make their message in the write turn
  // (RelayPump): one writer holds the turn at a time, so one chunk serves
  // every connection that waits to send.
  struct TurnScratch {
    // At least `bytes` to read into, kept for reuse.
    std::span<std::uint8_t> Read(std::size_t bytes);
    std::string message;

   private:
    std::unique_ptr<std::uint8_t[]> read_;
    std::size_t readSize_ = 0;
  };
  TurnScratch& turnScratch() { return turn_; }

 private:
  // Encode buffers of concurrent WriteProxyMessage calls, kept for reuse.
  std::vector<std::string> spare_buffers_;
  TurnScratch turn_;
  std::uint64_t ext_ = 0;
  WindowBudget budget_;
  RttEstimator rtt_;
  PendingPong pong_;
};

// A byte-stream writer for one proxied connection: every Write becomes one
// "data" message with tag 0, under `Ctx`.
class webSocketWriter {
 public:
  webSocketWriter(ConcurrentWebSocket& wsc, SortableId id, Context ctx)
      : WSC(wsc), Id(id), Ctx(std::move(ctx)) {}

  // The full length and no error, or 0 and the error. Once `Ctx` has ended,
  // returns its error and sends nothing. Zero bytes still send a message.
  asio::awaitable<std::pair<std::size_t, Error>> Write(std::span<const std::uint8_t> bytes);

  ConcurrentWebSocket& WSC;
  SortableId Id;
  Context Ctx;

 private:
  std::string buffer_;  // reused by every message of this writer
};

}  // namespace burrow::tunnel
