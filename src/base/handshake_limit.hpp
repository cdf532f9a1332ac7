#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace burrow {

// Counts the connections of one server that have not finished their
// handshake yet, across all its event loops, and refuses slots beyond a
// maximum. A slot is given back when released or destroyed.
class HandshakeLimit {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        limit_ = std::exchange(o.limit_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    explicit operator bool() const { return limit_ != nullptr; }
    // Safe to call twice.
    void Release() {
      if (limit_) limit_->held_.fetch_sub(1, std::memory_order_relaxed);
      limit_ = nullptr;
    }

   private:
    friend class HandshakeLimit;
    explicit Slot(HandshakeLimit* limit) : limit_(limit) {}
    HandshakeLimit* limit_ = nullptr;
  };

  explicit HandshakeLimit(std::size_t max) : max_(max) {}
  HandshakeLimit(const HandshakeLimit&) = delete;
  HandshakeLimit& operator=(const HandshakeLimit&) = delete;

  // An empty slot when `max` are held already.
  Slot TryTake() {
    std::size_t n = held_.load(std::memory_order_relaxed);
    do {
      if (n >= max_) return Slot();
    } while (!held_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (peak < n + 1 && !peak_.compare_exchange_weak(peak, n + 1, std::memory_order_relaxed)) {
    }
    return Slot(this);
  }

  // True once, when no slot is held and at least `burst` were held at once
  // since the last time this returned true.
  bool BurstEnded(std::size_t burst) {
    if (held_.load(std::memory_order_relaxed) != 0 || peak_.load(std::memory_order_relaxed) < burst)
      return false;
    return peak_.exchange(0, std::memory_order_relaxed) >= burst;
  }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Max() const { return max_; }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace burrow
