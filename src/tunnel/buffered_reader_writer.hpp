#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/event.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

extern const Error WriteAfterBufferClosed;  // "write after buffer closed"
// What a read of a closed and drained pipe returns.
extern const Error BufferEOF;  // "EOF"

struct IoResult {
  std::size_t n = 0;
  Error err;
};

// Bytes the request-body pipe holds before its writer waits for room, once
// the HTTP client has begun to take the body: a few messages' worth, so
// that an upload flows while the HTTP client sends, and a target that does
// not read holds the tunnel's reader back, as a TCP target's full socket
// does, instead of filling memory.
inline constexpr std::size_t kBodyBacklog = 4 * 32768;
// The same before the HTTP client has taken any of it, while the target is
// still being connected: most request bodies fit, so that the tunnel's
// reader seldom waits on a dial.
inline constexpr std::size_t kBodyBacklogBeforeSend = 1 << 20;

// The request-body pipe of one forwarded HTTP request: the read loop
// writes the body as it arrives, the HTTP client reads it. Write and Close
// never wait, so a hub's Close is never held up by the request; the read
// loop waits for room (WaitRoom) before each write, which bounds the pipe
// at kBodyBacklog plus one message.
//
// Every operation runs on the executor the pipe was made with (the hub's),
// which is why it needs no lock; debug builds check.
class BufferedWR {
 public:
  explicit BufferedWR(asio::any_io_executor ex);
  BufferedWR(const BufferedWR&) = delete;
  BufferedWR& operator=(const BufferedWR&) = delete;

  // Appends `p`; after Close it refuses with WriteAfterBufferClosed.
  IoResult Write(std::span<const std::uint8_t> p);

  // Waits while the pipe is empty and open, then moves up to p.size()
  // buffered bytes into `p`; BufferEOF once closed and drained.
  asio::awaitable<IoResult> Read(std::span<std::uint8_t> p);

  // Read without waiting: nullopt when Read would have to wait.
  std::optional<IoResult> TryRead(std::span<std::uint8_t> p);

  // Completes once bytes are buffered or the pipe is closed.
  asio::awaitable<void> WaitReadable();

  // Completes once the pipe holds fewer than its backlog (kBodyBacklog, or
  // kBodyBacklogBeforeSend until the first read) or is closed. One writer
  // at a time.
  asio::awaitable<void> WaitRoom();

  // Wakes every waiting reader; later reads drain what is left, then end.
  // Closing twice is harmless.
  Error Close();
  bool isClosed() const { return done_; }

  std::size_t Buffered() const { return buffer_.size() - head_; }
  std::size_t Backlog() const { return everRead_ ? kBodyBacklog : kBodyBacklogBeforeSend; }

  // Runs after every Write that buffered bytes and after the first Close,
  // for a reader that does not wait in Read (the HTTP client resumes its
  // paused upload). It runs inside those calls and must not wait.
  void OnUpdate(std::function<void()> hook) { hook_ = std::move(hook); }

  // Runs after every read that took bytes, with their count: where a
  // writer under flow control learns what it may grant again. It runs
  // inside the read and must not wait.
  void OnConsumed(std::function<void(std::size_t)> hook) { consumed_ = std::move(hook); }

 private:
  std::string buffer_;
  std::size_t head_ = 0;  // bytes of buffer_ already read
  bool everRead_ = false;
  bool done_ = false;
  // Set by every Write and by Close; a reader resets it before it sleeps,
  // so it only says that something changed since the reader last looked.
  Event update_;
  // Set by every read that leaves the pipe below kBodyBacklog and by
  // Close; the writer resets it before it sleeps.
  Event room_;
  std::function<void()> hook_;
  std::function<void(std::size_t)> consumed_;
};

std::shared_ptr<BufferedWR> NewBufferWR(asio::any_io_executor ex);

}  // namespace burrow::tunnel
