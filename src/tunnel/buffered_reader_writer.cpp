#include "tunnel/buffered_reader_writer.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace burrow::tunnel {

const Error WriteAfterBufferClosed = Error::New("write after buffer closed");
const Error BufferEOF = Error::New("EOF");

namespace {

// Consumed bytes are dropped from the front of the buffer once they are
// this many and at least half of it, so a long body that is read as it
// arrives does not keep its whole history.
constexpr std::size_t kCompactAfter = 64 * 1024;

}  // namespace

// Room for one pending wake-up: a writer never waits, and a reader only
// needs to know that something changed since it last looked.
struct BufferedWR::Waker {
  explicit Waker(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::channel<void(boost::system::error_code)> channel;
};

BufferedWR::BufferedWR(asio::any_io_executor ex) : update_(std::make_unique<Waker>(std::move(ex))) {}

BufferedWR::~BufferedWR() = default;

IoResult BufferedWR::Write(std::span<const std::uint8_t> p) {
  if (done_) return {0, WriteAfterBufferClosed};
  if (p.empty()) return {};
  buffer_.append(reinterpret_cast<const char*>(p.data()), p.size());
  update_->channel.try_send(boost::system::error_code{});
  if (hook_) hook_();
  return {p.size(), {}};
}

std::optional<IoResult> BufferedWR::TryRead(std::span<std::uint8_t> p) {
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
    buffer_.erase(0, head_);
    head_ = 0;
  }
  return IoResult{n, {}};
}

asio::awaitable<void> BufferedWR::WaitReadable() {
  // A stale wake-up only costs one more look.
  while (Buffered() == 0 && !done_) {
    co_await update_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<IoResult> BufferedWR::Read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return IoResult{};
  co_await WaitReadable();
  co_return *TryRead(p);
}

Error BufferedWR::Close() {
  if (done_) return {};
  done_ = true;
  update_->channel.close();
  if (hook_) hook_();
  return {};
}

std::shared_ptr<BufferedWR> NewBufferWR(asio::any_io_executor ex) {
  return std::make_shared<BufferedWR>(std::move(ex));
}

}  // namespace burrow::tunnel
