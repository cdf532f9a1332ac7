#pragma once

#include <chrono>
#include <random>

namespace burrow::client {

// The pauses before the re-dials of a lost tunnel: the first after about
// kFirst, each one about twice the last up to kMost, each drawn at random
// from its upper half so that clients that lost one server together do
// not all come back in the same instant.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A server restart is usually back within a second.
  static constexpr Duration kFirst = std::chrono::milliseconds(500);
  // Often enough that a user who fixed the fault does not wait long, rare
  // enough to cost nothing while a server is down for hours.
  static constexpr Duration kMost = std::chrono::seconds(30);

  Backoff();
  // With a fixed seed and bounds, for tests.
  Backoff(Duration first, Duration most, std::uint32_t seed);

  // The next pause.
  Duration Next();
  // Back to the first pause.
  void Reset() { ceiling_ = first_; }

 private:
  Duration first_;
  Duration most_;
  Duration ceiling_;
  std::minstd_rand random_;
};

}  // namespace burrow::client
