/*
 * Carries bytes from a writer to a reader through one string, whose unread part runs from head_ to
 * its end. Write and Close change that state first, then set the events and run the hook, so
 * whoever wakes finds it up to date. TryRead alone takes bytes out, and Read is WaitReadable
 * followed by TryRead.
 */
#include "tunnel/buffered_reader_writer.hpp"

#include <algorithm>
#include <cstring>

#include "base/affinity.hpp"

namespace burrow::tunnel {

const Error WriteAfterBufferClosed = Error::New("write after buffer closed");
const Error BufferEOF = Error::New("EOF");

namespace {

// Consumed bytes are dropped from the front of the buffer once they are
// this many and at least half of it, so a long body that is read as it
// arrives does not keep its whole history.
constexpr std::size_t kCompactAfter = 64 * 1024;

}  // namespace

BufferedWR::BufferedWR(asio::any_io_executor ex) : update_(ex), room_(ex) {}

IoResult BufferedWR::Write(std::span<const std::uint8_t> p) {
  AssertOnExecutorOf(update_);
  if (done_) return {0, WriteAfterBufferClosed};
  if (p.empty()) return {};
  buffer_.append(reinterpret_cast<const char*>(p.data()), p.size());
  update_.Set();
  if (hook_) hook_();
  return {p.size(), {}};
}

std::optional<IoResult> BufferedWR::TryRead(std::span<std::uint8_t> p) {
  AssertOnExecutorOf(update_);
  if (p.empty()) return IoResult{};
  std::size_t avail = Buffered();
  if (avail == 0) {
    if (done_) return IoResult{0, BufferEOF};
    return std::nullopt;
  }
  std::size_t n = std::min(avail, p.size());
  std::memcpy(p.data(), buffer_.data() + head_, n);
  head_ += n;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= kCompactAfter && head_ * 2 >= buffer_.size()) {
    // With 65536 bytes read out of 100000 this moves the other 34464; out of 200000 it waits until
    // head_ reaches 100000. An erase thus never moves more bytes than it drops.
    buffer_.erase(0, head_);
    head_ = 0;
  }
  everRead_ = true;
  // everRead_ is set first, so the first read already counts against the smaller kBodyBacklog:
  // 32768 bytes taken from 1000000 leave the writer asleep.
  if (Buffered() < Backlog()) room_.Set();
  if (consumed_) consumed_(n);
  return IoResult{n, {}};
}

asio::awaitable<void> BufferedWR::WaitReadable() {
  while (Buffered() == 0 && !done_) {
    // The event may still be set by a Write whose bytes are already gone; without the reset the
    // loop would spin.
    update_.Reset();
    co_await update_.Wait();
  }
}

asio::awaitable<void> BufferedWR::WaitRoom() {
  while (Buffered() >= Backlog() && !done_) {
    room_.Reset();
    co_await room_.Wait();
  }
}

asio::awaitable<IoResult> BufferedWR::Read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return IoResult{};
  co_await WaitReadable();
  co_return *TryRead(p);
}

Error BufferedWR::Close() {
  AssertOnExecutorOf(update_);
  if (done_) return {};
  done_ = true;
  update_.Set();
  room_.Set();
  if (hook_) hook_();
  return {};
}

std::shared_ptr<BufferedWR> NewBufferWR(asio::any_io_executor ex) {
  return std::make_shared<BufferedWR>(std::move(ex));
}

}  // namespace burrow::tunnel
