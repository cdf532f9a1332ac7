#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/event.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

// Where a sink writes: a socket, or the response side of a local HTTP
// connection.
class SinkPort {
 public:
  virtual ~SinkPort() = default;
  // Writes all of `bytes`, or fails.
  virtual asio::awaitable<Error> WriteAll(std::span<const std::uint8_t> bytes) = 0;
  // Writes what goes without waiting and returns how much went (0 when
  // nothing would); an error stops the sink. The default writes nothing.
  virtual std::size_t TryWrite(std::span<const std::uint8_t> /*bytes*/, Error& /*err*/) { return 0; }
};

// A TCP socket as a sink's port. The socket belongs to the caller.
class SocketPort final : public SinkPort {
 public:
  explicit SocketPort(asio::ip::tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<Error> WriteAll(std::span<const std::uint8_t> bytes) override;
  std::size_t TryWrite(std::span<const std::uint8_t> bytes, Error& err) override;

 private:
  asio::ip::tcp::socket& socket_;
};

// The write side of one relayed stream: what arrives from the tunnel is
// queued here and written by the sink's own task, so that the tunnel's
// reader never waits for one stream's socket. The queue has no bound of
// its own: the peer's credit bounds it (extension), or the reader waits
// with WaitBelow (plain streams). On one executor.
class StreamSink : public std::enable_shared_from_this<StreamSink> {
 public:
  using OnWritten = std::function<void(std::size_t)>;

  // `owner` keeps `port` (and what it writes to) alive; it is held only
  // while the sink writes, and once it is gone the sink stops (an empty
  // `owner`: the port needs nothing kept alive). `onWritten(n)` runs after
  // every n bytes that reached the port, on the executor, and may be
  // empty. Made with make_shared: the writer keeps the sink alive.
  StreamSink(asio::any_io_executor ex, std::shared_ptr<SinkPort> port,
             std::weak_ptr<void> owner, OnWritten onWritten);

  // Queues a copy of `bytes`; when nothing is queued and the sink runs,
  // what the port takes at once is written without a copy. Never waits.
  // Ignored once the sink failed or stopped.
  void Push(std::span<const std::uint8_t> bytes);

  // A sink made held queues without writing until Start (a target still
  // being dialled). Sinks start running unless Hold() is called first.
  void Hold();
  void Start();

  std::size_t Queued() const { return queued_; }

  // Returns once at most `bytes` are queued, or the sink failed or
  // stopped.
  asio::awaitable<void> WaitBelow(std::size_t bytes);

  // Returns once everything pushed so far is written (no error), or with
  // the write error, or StoppedSink after Stop.
  asio::awaitable<Error> Drain();

  // The first write error, once one happened; what is queued is dropped.
  const Error& Failure() const { return failure_; }

  // Drops what is queued; a write in progress finishes or fails with the
  // port, and nothing more is written. Wakes every waiter.
  void Stop();

 private:
  // Queues a copy and starts the writer.
  void enqueue(std::span<const std::uint8_t> bytes);
  void startWriter();
  asio::awaitable<void> writeQueued(std::shared_ptr<StreamSink> self, std::shared_ptr<void> owner);
  // `n` bytes reached the port.
  void written(std::size_t n);
  void fail(const Error& err);
  void wake();
  bool anyQueued() const { return queue_ && !queue_->empty(); }

  asio::any_io_executor ex_;
  std::shared_ptr<SinkPort> port_;
  std::weak_ptr<void> owner_;
  // False for an empty `owner`: the port needs nothing kept alive.
  bool hasOwner_;
  OnWritten onWritten_;
  // Made with the first bytes queued: an empty deque already holds a
  // block, and most streams never queue (their port takes what comes).
  std::optional<std::deque<std::string>> queue_;
  std::size_t queued_ = 0;
  bool held_ = false;
  bool writing_ = false;
  bool stopped_ = false;
  Error failure_;
  // Set whenever the queue shrank or the sink ended; waiters look again.
  Event changed_;
};

// What Drain returns after Stop.
extern const Error StoppedSink;  // "stream sink stopped"

}  // namespace burrow::tunnel
