#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/limits.hpp"

namespace burrow::tunnel {

class ConcurrentWebSocket;

// Moves the bytes of one socket into the tunnel: every read becomes one
// "data" message (tag 0) of at most kCopyChunkBytes for the connection `id`.
// The socket is read only once this pump's write turn has come, into the
// tunnel's turn scratch, so a connection that waits to send holds no chunk
// of its own and reads only what can leave at once.
//
// The pump ends through its context. It runs on the tunnel's executor; the
// socket belongs to the caller and outlives Run.
class RelayPump {
 public:
  RelayPump(std::shared_ptr<ConcurrentWebSocket> tunnel, SortableId id,
            asio::ip::tcp::socket& source, Context ctx);

  RelayPump(const RelayPump&) = delete;
  RelayPump& operator=(const RelayPump&) = delete;

  // For a stream of the wire extension, before Run: the source is read
  // only while `credit` has some, at most that much and `chunkBytes` per
  // read, and every read goes out as one binary DATA frame (tag 0).
  // `credit` outlives the pump.
  void UseExtension(SendCredit& credit, std::size_t chunkBytes = kExtChunkBytes);

  // Pumps until the source's end of stream (no error), the first read or
  // write error, or the end of the context: a wait for the source that it
  // cuts short fails with operation_aborted, and a message not yet begun
  // (a wait for credit included) is not sent (the context's error).
  asio::awaitable<Error> Run();

  // As Run, for a connection that the far end has not opened yet and would
  // drop data for. Until `opened` is set, what the source sends is held,
  // behind `heldBack` (a chunk or so; beyond that it stays in the socket),
  // and goes first once it is set. An end of stream is still seen at once,
  // so that the caller's "finish" is not delayed. A stop before the far end
  // opened ends it without an error and drops what was held.
  asio::awaitable<Error> RunOnceOpened(Event& opened, std::string heldBack);

  // Ends the context and returns once the message in progress, if any, has
  // gone out whole: no message of this pump starts after it. Safe to call
  // more than once.
  asio::awaitable<void> Stop();

 private:
  struct Sent;
  class ReadInTurn;

  // What RunOnceOpened does once the far end opened, or failed to.
  struct OpenOutcome {
    Error err;
    bool run = false;  // go on pumping
  };
  asio::awaitable<OpenOutcome> untilOpened(Event& opened, std::string heldBack);
  asio::awaitable<Sent> sendFromSource();
  asio::awaitable<Error> holdUntilOpened(Event& opened, std::string& pending, bool& eof);
  asio::awaitable<Error> sendHeld(const std::string& bytes);
  asio::awaitable<Error> sendHeldAsFrames(const std::string& bytes);
  // Extension: returns once there is credit, or with the context's error
  // when the pump stops (or the credit closes) first.
  asio::awaitable<Error> awaitCredit();
  // The most the next read may take.
  std::size_t readSize() const;
  void messageDone();
  static void cancelWait(void* self);

  std::shared_ptr<ConcurrentWebSocket> tunnel_;
  SortableId id_;
  asio::ip::tcp::socket& source_;
  // Extension mode, when set.
  SendCredit* credit_ = nullptr;
  std::size_t chunkBytes_ = kCopyChunkBytes;
  Context ctx_;
  // What messages are written under: a context that ends mid-message would
  // close the whole tunnel, so the pump's own one is only checked between
  // messages.
  Context unraced_;
  // Cuts the wait for the source short when the context ends.
  asio::cancellation_signal stopWait_;
  bool inMessage_ = false;
  bool stopping_ = false;
  // Set once the message in progress at Stop has gone out.
  Event messageDone_;
};

}  // namespace burrow::tunnel
