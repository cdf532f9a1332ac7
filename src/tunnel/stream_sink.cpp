#include "tunnel/stream_sink.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"

namespace burrow::tunnel {

const Error StoppedSink = Error::New("stream sink stopped");

namespace {

// The most one queued string holds: a larger push is split, so that every
// write (and every onWritten) covers a bounded piece.
constexpr std::size_t kQueuedStringBytes = 256 * 1024;
// A push below this joins the last queued string while that is below it
// too: a stream of tiny messages costs no allocation each.
constexpr std::size_t kCoalesceBytes = 64 * 1024;

bool HasOwner(const std::weak_ptr<void>& owner) {
  const std::weak_ptr<void> none;
  return owner.owner_before(none) || none.owner_before(owner);
}

}  // namespace

asio::awaitable<Error> SocketPort::WriteAll(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return Error::FromCode(ec);
}

std::size_t SocketPort::TryWrite(std::span<const std::uint8_t> bytes, Error& err) {
  boost::system::error_code ec;
  if (!socket_.non_blocking()) {
    socket_.non_blocking(true, ec);
    if (ec) {
      err = Error::FromCode(ec);
      return 0;
    }
  }
  const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) err = Error::FromCode(ec);
  return n;
}

StreamSink::StreamSink(asio::any_io_executor ex, std::shared_ptr<SinkPort> port,
                       std::weak_ptr<void> owner, OnWritten onWritten)
    : ex_(std::move(ex)),
      port_(std::move(port)),
      owner_(std::move(owner)),
      hasOwner_(HasOwner(owner_)),
      onWritten_(std::move(onWritten)),
      changed_(ex_) {}

void StreamSink::Push(std::span<const std::uint8_t> bytes) {
  if (stopped_ || failure_ || bytes.empty()) return;
  if (queued_ == 0 && !held_ && !writing_) {
    std::shared_ptr<void> owner;
    if (hasOwner_) {
      owner = owner_.lock();
      if (!owner) {
        Stop();  // nothing left to write to
        return;
      }
    }
    Error err;
    const std::size_t n = port_->TryWrite(bytes, err);
    if (err) {
      fail(err);
      return;
    }
    if (n > 0) {
      // onWritten may stop the sink's owner, which may drop the sink.
      auto self = weak_from_this().lock();
      bytes = bytes.subspan(n);
      written(n);
      if (stopped_ || failure_ || bytes.empty()) return;
      enqueue(bytes);
      return;
    }
  }
  enqueue(bytes);
}

void StreamSink::enqueue(std::span<const std::uint8_t> bytes) {
  if (!queue_) queue_.emplace();
  std::deque<std::string>& queue = *queue_;
  while (!bytes.empty()) {
    if (!queue.empty() && queue.back().size() < kCoalesceBytes && bytes.size() < kCoalesceBytes) {
      queue.back().append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      queued_ += bytes.size();
      break;
    }
    const std::size_t piece = std::min(bytes.size(), kQueuedStringBytes);
    queue.emplace_back(reinterpret_cast<const char*>(bytes.data()), piece);
    queued_ += piece;
    bytes = bytes.subspan(piece);
  }
  startWriter();
}

void StreamSink::Hold() { held_ = true; }

void StreamSink::Start() {
  held_ = false;
  startWriter();
}

void StreamSink::startWriter() {
  if (writing_ || held_ || stopped_ || failure_ || !anyQueued()) return;
  std::shared_ptr<void> owner;
  if (hasOwner_) {
    owner = owner_.lock();
    if (!owner) {
      Stop();
      return;
    }
  }
  writing_ = true;
  asio::co_spawn(ex_, writeQueued(shared_from_this(), std::move(owner)),
                 LogTaskFailure("stream sink writer"));
}

asio::awaitable<void> StreamSink::writeQueued(std::shared_ptr<StreamSink> self,
                                              std::shared_ptr<void> owner) {
  // Both only live as long as this task: the sink and the port's socket
  // stay while a write is in progress.
  (void)self;
  (void)owner;
  while (anyQueued() && !held_ && !stopped_ && !failure_) {
    // Taken out of the queue, so that a Push meanwhile never appends to the
    // string being written.
    std::string front = std::move(queue_->front());
    queue_->pop_front();
    Error err = co_await port_->WriteAll(
        std::span(reinterpret_cast<const std::uint8_t*>(front.data()), front.size()));
    // Stop dropped the count with the queue; the owner no longer listens.
    if (stopped_) break;
    if (err) {
      fail(err);
      break;
    }
    queued_ -= front.size();
    written(front.size());
  }
  writing_ = false;
}

void StreamSink::written(std::size_t n) {
  // The caller keeps the sink alive: the callback may drop the owner's
  // hold on it.
  if (onWritten_) onWritten_(n);
  changed_.Set();
}

asio::awaitable<void> StreamSink::WaitBelow(std::size_t bytes) {
  while (queued_ > bytes && !stopped_ && !failure_) {
    changed_.Reset();
    co_await changed_.Wait();
    // A lost `||` race: one more wait would not see the cancellation.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<Error> StreamSink::Drain() {
  for (;;) {
    if (failure_) co_return failure_;
    if (stopped_) co_return StoppedSink;
    if (queued_ == 0) co_return Error{};
    changed_.Reset();
    co_await changed_.Wait();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return Error::FromCode(asio::error::operation_aborted);
  }
}

void StreamSink::fail(const Error& err) {
  failure_ = err;
  queue_.reset();
  queued_ = 0;
  wake();
}

void StreamSink::Stop() {
  if (stopped_) return;
  stopped_ = true;
  queue_.reset();
  queued_ = 0;
  wake();
}

void StreamSink::wake() { changed_.Set(); }

}  // namespace burrow::tunnel
