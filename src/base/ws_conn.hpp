#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace burrow {

// One established WebSocket connection (either role, ws or wss), bound to
// one executor: every operation must be started from that executor.
//
// Writes are serialised: one whole message at a time, in the order the
// writers arrived. A writer waits for its turn while honouring its context;
// a context that ends while its message waits or is being written closes the
// whole connection, and the write fails.
class WsConn {
 public:
  enum class MessageKind { Text, Binary };

  // Close codes used by this program.
  static constexpr std::uint16_t kNormalClosure = 1000;
  static constexpr std::uint16_t kInvalidPayload = 1007;
  static constexpr std::uint16_t kMessageTooBig = 1009;

  // Read limit in force until SetReadLimit is called.
  static constexpr std::size_t kDefaultReadLimit = 32768;

  virtual ~WsConn() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Writes one whole text message.
  virtual asio::awaitable<Error> WriteText(Context ctx, std::string_view message) = 0;

  // Reads the next whole message into `out` (replacing its contents; the
  // capacity is reused). A message longer than the read limit fails the read
  // and closes the connection with 1009.
  virtual asio::awaitable<Error> Read(Context ctx, std::string& out, MessageKind& kind) = 0;

  // Per-message read limit in bytes (after decompression).
  virtual void SetReadLimit(std::size_t bytes) = 0;

  // Close handshake with code and reason, taking its turn after the writes
  // already queued. A second close, or a close of a broken connection,
  // returns an error and does nothing else.
  virtual asio::awaitable<Error> Close(std::uint16_t code, std::string reason) = 0;

  // Drops the connection without a handshake (used when a write's context
  // ends mid-message). Safe to call more than once.
  virtual void Abort() = 0;
};

}  // namespace burrow
