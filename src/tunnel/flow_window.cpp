#include "tunnel/flow_window.hpp"

#include <algorithm>
#include <cassert>

namespace burrow::tunnel {

namespace {

// A round trip longer than this is a clock jump or a stale token, not a
// path: it would stall the growth of every window of the tunnel.
constexpr auto kMaxRttSample = std::chrono::seconds(60);
// The EWMA's gain is 1/kRttGainDivisor.
constexpr int kRttGainDivisor = 8;
// Growth is due when half the window was written within this many round
// trips per window (so 2 round trips for the half window at a grant).
constexpr double kGrowthRttFactor = 4.0;

}  // namespace

void RttEstimator::Sample(Clock::duration rtt) {
  if (rtt < Clock::duration::zero() || rtt > kMaxRttSample) return;
  if (!sampled_) {
    smoothed_ = rtt;
    sampled_ = true;
    return;
  }
  smoothed_ += (rtt - smoothed_) / kRttGainDivisor;
}

std::uint64_t WindowBudget::Take(std::uint64_t want) {
  const std::uint64_t taken = std::min(want, left_);
  left_ -= taken;
  return taken;
}

SendCredit::SendCredit(const asio::any_io_executor& ex, std::uint32_t initial)
    : available_(initial), hasCredit_(ex) {
  if (available_ > 0) hasCredit_.Set();
}

void SendCredit::Spend(std::size_t n) {
  assert(n <= available_);
  available_ -= std::min<std::uint64_t>(n, available_);
  if (available_ == 0 && !closed_) hasCredit_.Reset();
}

void SendCredit::Grant(std::uint64_t n) {
  if (n == 0) return;
  available_ = n >= kMaxSendCredit - available_ ? kMaxSendCredit : available_ + n;
  hasCredit_.Set();
}

asio::awaitable<void> SendCredit::WaitForCredit() {
  if (available_ > 0 || closed_) co_return;
  // One wait only: after a cancellation the caller looks at Available()
  // and Closed() itself.
  co_await hasCredit_.Wait();
}

void SendCredit::Close() {
  closed_ = true;
  hasCredit_.Set();
}

RecvWindow::RecvWindow(WindowBudget& budget, const RttEstimator& rtt, std::uint32_t initial)
    : budget_(budget), rtt_(rtt), initial_(initial), window_(initial), outstanding_(initial) {}

RecvWindow::~RecvWindow() { budget_.Give(window_ - initial_); }

bool RecvWindow::Received(std::size_t n) {
  if (n > outstanding_) return false;
  outstanding_ -= n;
  queued_ += n;
  return true;
}

std::optional<std::uint32_t> RecvWindow::Consumed(std::size_t n, Clock::time_point now) {
  assert(n <= queued_);
  const std::uint64_t written = std::min<std::uint64_t>(n, queued_);
  queued_ -= written;
  ungranted_ += written;
  if (!epochStarted_) {
    epochStart_ = now;
    epochStarted_ = true;
  }
  if (ungranted_ == 0 || ungranted_ < window_ / 2) return std::nullopt;

  std::uint64_t growth = 0;
  if (rtt_.HasSample() && window_ < kMaxStreamWindow) {
    // The stream drains its window faster than the peer can refill it: the
    // window, not the program, bounds it.
    const double fraction = static_cast<double>(ungranted_) / window_;
    const auto due = std::chrono::duration<double>(rtt_.Smoothed()) * (kGrowthRttFactor * fraction);
    if (now - epochStart_ < due) {
      const std::uint64_t want = std::min<std::uint64_t>(window_, kMaxStreamWindow - window_);
      growth = budget_.Take(want);
      window_ += static_cast<std::uint32_t>(growth);
    }
  }
  const std::uint64_t grant = ungranted_ + growth;
  outstanding_ += grant;
  ungranted_ = 0;
  epochStart_ = now;
  return static_cast<std::uint32_t>(grant);
}

}  // namespace burrow::tunnel
