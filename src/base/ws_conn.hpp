#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace burrow {

// What every operation on a closed, closing or aborted connection returns.
// Carries websocket::error::closed as its code.
extern const Error WsConnClosed;  // "websocket connection closed"

// The cause of a read ended by the liveness watch (see WsLiveness): nothing
// arrived from the peer in time. Compared by identity.
extern const Error WsPathDead;  // "the path to the peer is dead"

// When a connection counts as dead. `silence` is the longest time a Read
// may wait with nothing at all arriving (no message byte, no control
// frame); then the connection is dropped and the Read fails with
// WsPathDead. Time spent between Reads does not count, so a caller busy
// with one message is never taken for a dead peer. With `ping`, a ping
// goes out once half of `silence` has passed quietly: any conforming peer
// answers it, so only a dead path stays silent. The socket also gets TCP
// keep-alive and TCP_USER_TIMEOUT of `silence`, so that data the peer
// never acknowledges ends the connection too. Zero turns the watch off.
struct WsLiveness {
  std::chrono::milliseconds silence{0};
  bool ping = false;
};

// Which outgoing messages are deflated once the peer agreed to
// permessage-deflate. Below the lower bound deflate's framing eats most of
// the gain; above the upper bound are the bulk data chunks, whose base64
// text only shrinks by about a quarter for a large CPU cost.
inline constexpr std::size_t kCompressMinBytes = 512;
inline constexpr std::size_t kCompressMaxBytes = 4096;

struct WsCompressPolicy {
  std::size_t min_bytes = kCompressMinBytes;
  std::size_t max_bytes = kCompressMaxBytes;

  bool Compresses(std::size_t message_bytes) const noexcept {
    return message_bytes >= min_bytes && message_bytes <= max_bytes;
  }
};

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
  static constexpr std::uint16_t kGoingAway = 1001;
  static constexpr std::uint16_t kInvalidPayload = 1007;
  static constexpr std::uint16_t kMessageTooBig = 1009;

  // Read limit in force until SetReadLimit is called.
  static constexpr std::size_t kDefaultReadLimit = 32768;

  // Read keeps the capacity of its buffer up to this much between messages
  // (what a DATA frame of the extension, 128 KiB and its head, grows it to,
  // with the string's doubling); a buffer grown beyond it is freed before
  // the next message is awaited.
  static constexpr std::size_t kRetainedReadBufferBytes = 512 * 1024;

  virtual ~WsConn() = default;

  virtual asio::any_io_executor get_executor() = 0;

  // Writes one whole text message. Fails at once with WsConnClosed once the
  // connection is closing or gone.
  virtual asio::awaitable<Error> WriteText(Context ctx, std::string_view message) = 0;

  // As WriteText, as one binary message.
  virtual asio::awaitable<Error> WriteBinary(Context ctx, std::string_view message) = 0;

  // Makes a message once its writer holds the turn (see WriteTextInTurn).
  class TurnFiller {
   public:
    // The text to write, or none to leave the turn without writing. Called
    // at most once, on the connection's executor, and must not suspend.
    virtual std::optional<std::string_view> Fill() = 0;
    // The message goes as a binary message instead of a text one.
    virtual bool Binary() const { return false; }

   protected:
    ~TurnFiller() = default;
  };

  // As WriteText, but the message is made only in this writer's turn (a
  // binary one if the filler says so):
  // `filler` is asked for it then. Writers that make their messages in
  // their turn can share one buffer for them, and a relay reads its source
  // only when it can send what it read.
  virtual asio::awaitable<Error> WriteTextInTurn(Context ctx, TurnFiller& filler) = 0;

  // Reads the next whole message into `out` (replacing its contents; the
  // capacity is reused up to kRetainedReadBufferBytes). A message longer than the read limit fails the read
  // and closes the connection with 1009. A context that ends first closes
  // the connection too: a read cut short cannot be resumed.
  virtual asio::awaitable<Error> Read(Context ctx, std::string& out, MessageKind& kind) = 0;

  // Per-message read limit in bytes (after decompression).
  virtual void SetReadLimit(std::size_t bytes) = 0;

  // Starts (or, with zero, stops) watching for a dead path.
  virtual void SetLiveness(WsLiveness /*liveness*/) {}

  // Close handshake with code and reason, taking its turn after the writes
  // already queued. A second close, or a close of a broken connection,
  // returns an error and does nothing else.
  virtual asio::awaitable<Error> Close(std::uint16_t code, std::string reason) = 0;

  // Drops the connection without a handshake (used when a write's context
  // ends mid-message). Safe to call more than once.
  virtual void Abort() = 0;

  // The close frame the peer sent, once one has arrived (code 0 before).
  struct CloseStatus {
    std::uint16_t code = 0;
    std::string reason;
  };
  virtual CloseStatus PeerClose() const { return {}; }
};

}  // namespace burrow
