#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_conn.hpp"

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

  // What WriteProxyMessageFrom did: the bytes read and sent, the read's
  // error (would_block when the source had nothing yet) or the write's.
  struct CopyResult {
    std::size_t bytes = 0;
    boost::system::error_code readEc;
    Error writeErr;
  };

  // One "data" message of at most `maxBytes` that `source` has to read now.
  // The read and the encoding happen in the writer's turn, into buffers
  // that every such writer of this connection shares, so a relay holds no
  // chunk of its own while it waits. Nothing is written when the read
  // gives no bytes.
  asio::awaitable<CopyResult> WriteProxyMessageFrom(Context ctx, const SortableId& id,
                                                    std::int64_t tag,
                                                    asio::ip::tcp::socket& source,
                                                    std::size_t maxBytes);

  // Close handshake with 1000 and an empty reason.
  asio::awaitable<Error> WSClose();

  // Shared by every writer and the one reader of this end; closed by
  // whoever made it, not by this record. In derived classes this name is
  // the member; the type is spelled burrow::WsConn there.
  std::shared_ptr<burrow::WsConn> WsConn;

 private:
  // Encode buffers of concurrent WriteProxyMessage calls, kept for reuse.
  std::vector<std::string> spare_buffers_;
  // WriteProxyMessageFrom's read and message buffers, used in the turn only.
  std::unique_ptr<std::uint8_t[]> turn_read_;
  std::size_t turn_read_size_ = 0;
  std::string turn_message_;
};

// A byte-stream writer for one proxied connection: every Write becomes one
// "data" message with tag 0. One copying task writes through it; `Mu`, when
// present, is held for each Write and by CloseWsWriter, so that `Ctx` never
// ends under a write in progress (which would close the whole connection).
class webSocketWriter {
 public:
  webSocketWriter(ConcurrentWebSocket& wsc, SortableId id, Context ctx,
                  std::shared_ptr<AsyncMutex> mu = nullptr)
      : WSC(wsc),
        Id(id),
        Ctx(std::move(ctx)),
        Mu(std::move(mu)),
        unraced_(Mu ? Context::Background(Ctx.get_executor()) : Ctx) {}

  // The full length and no error, or 0 and the error. Once `Ctx` has ended,
  // returns its error and sends nothing. Zero bytes still send a message.
  asio::awaitable<std::pair<std::size_t, Error>> Write(std::span<const std::uint8_t> bytes);

  // One message of what `source` has to read now, read in this writer's
  // turn (ConcurrentWebSocket::WriteProxyMessageFrom), under `Mu` like
  // Write. Once `Ctx` has ended, returns its error and reads nothing.
  asio::awaitable<ConcurrentWebSocket::CopyResult> WriteFrom(asio::ip::tcp::socket& source,
                                                             std::size_t maxBytes);

  // Copies what `source` sends, one message per read of at most `maxBytes`
  // (WriteFrom), until its end of stream (no error), the first read or
  // write error, or `stop` found true between two messages.
  asio::awaitable<Error> CopyFrom(asio::ip::tcp::socket& source, std::size_t maxBytes,
                                  const bool& stop);

  // Waits for a Write in progress (when `Mu` is present), then ends `Ctx`.
  asio::awaitable<void> CloseWsWriter();

  ConcurrentWebSocket& WSC;
  SortableId Id;
  Context Ctx;
  std::shared_ptr<AsyncMutex> Mu;

 private:
  std::string buffer_;  // reused by every message of this writer
  // What a write runs under while `Mu` is held: `Ctx` cannot end then, and
  // racing every message against it costs a timer wait and a task.
  Context unraced_;
};

}  // namespace burrow::tunnel
