#pragma once

// Per-stream flow control of the wire extension (docs/extension.md): the
// sender's credit and the receiver's window. No I/O: the relays ask these
// how much they may read and when to grant more.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/event.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

// Credit every stream starts with, each way, without a message.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;
// The largest window a receiver grows one stream to.
inline constexpr std::uint32_t kMaxStreamWindow = 16 * 1024 * 1024;
// What the windows of one tunnel may grow by in all, beyond their initial
// windows.
inline constexpr std::uint64_t kTunnelWindowBudget = 256ull * 1024 * 1024;
// The write queue of a stream toward a peer without the extension: the
// WebSocket reader waits only once this much is queued.
inline constexpr std::size_t kLegacyQueueBytes = 1024 * 1024;
// Where a sender's credit stops adding up: far beyond any window, so a peer
// that grants without end cannot wrap the sum.
inline constexpr std::uint64_t kMaxSendCredit = 1ull << 40;

// The smoothed round trip of one tunnel, from PING/PONG.
class RttEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  void Sample(Clock::duration rtt);
  // Zero before the first sample.
  Clock::duration Smoothed() const { return smoothed_; }
  bool HasSample() const { return sampled_; }

 private:
  Clock::duration smoothed_{};
  bool sampled_ = false;
};

// The growth of all windows of one tunnel, bounded by kTunnelWindowBudget
// (or a smaller budget, for tests).
class WindowBudget {
 public:
  explicit WindowBudget(std::uint64_t bytes = kTunnelWindowBudget) : left_(bytes) {}
  // Takes up to `want`; returns what was taken.
  std::uint64_t Take(std::uint64_t want);
  void Give(std::uint64_t bytes) { left_ += bytes; }
  std::uint64_t Left() const { return left_; }

 private:
  std::uint64_t left_;
};

// The sender's side of one stream's direction: what it may still send.
// On the stream's executor.
class SendCredit {
 public:
  explicit SendCredit(const asio::any_io_executor& ex, std::uint32_t initial = kInitialWindow);

  std::uint64_t Available() const { return available_; }
  // Spends `n` of the credit; n must not exceed Available().
  void Spend(std::size_t n);
  // A CREDIT frame arrived. The sum saturates at kMaxSendCredit rather
  // than wraps.
  void Grant(std::uint64_t n);
  // Returns once there is credit (at once if there is), or when the wait
  // is cancelled.
  asio::awaitable<void> WaitForCredit();
  // Wakes a waiter for good: the stream is over.
  void Close();
  bool Closed() const { return closed_; }

 private:
  std::uint64_t available_;
  bool closed_ = false;
  Event hasCredit_;
};

// The receiver's side of one stream's direction.
class RecvWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // `budget` and `rtt` are the tunnel's, and outlive the window.
  RecvWindow(WindowBudget& budget, const RttEstimator& rtt,
             std::uint32_t initial = kInitialWindow);
  ~RecvWindow();
  RecvWindow(const RecvWindow&) = delete;
  RecvWindow& operator=(const RecvWindow&) = delete;

  // `n` bytes arrived. False when they exceed what was granted: the peer
  // broke the flow control.
  [[nodiscard]] bool Received(std::size_t n);
  // `n` of the received bytes were written out. Returns the increment to
  // grant now, if it is time to grant (half the window written since the
  // last grant); the window may have grown by then.
  std::optional<std::uint32_t> Consumed(std::size_t n, Clock::time_point now = Clock::now());

  std::uint32_t Window() const { return window_; }
  // Received and not yet written out.
  std::uint64_t Queued() const { return queued_; }

 private:
  WindowBudget& budget_;
  const RttEstimator& rtt_;
  std::uint32_t initial_;
  std::uint32_t window_;
  // Bytes the peer may send beyond what arrived.
  std::uint64_t outstanding_;
  std::uint64_t queued_ = 0;
  // Written since the last grant.
  std::uint64_t ungranted_ = 0;
  // When the current growth epoch began (the last grant).
  Clock::time_point epochStart_{};
  bool epochStarted_ = false;
};

}  // namespace burrow::tunnel
