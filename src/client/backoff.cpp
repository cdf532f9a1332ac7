/*
 * Draws each pause at random from the upper half of a ceiling that doubles up to a cap.
 */
#include "client/backoff.hpp"

#include <algorithm>

namespace burrow::client {

Backoff::Backoff() : Backoff(kFirst, kMost, std::random_device{}()) {}

Backoff::Backoff(Duration first, Duration most, std::uint32_t seed)
    : first_(first), most_(most), ceiling_(first), random_(seed) {}

Backoff::Duration Backoff::Next() {
  const auto top = ceiling_.count();
  // A 500 ms ceiling gives 250 to 500 ms, the next 500 ms to 1 s.
  std::uniform_int_distribution<Duration::rep> half(top - top / 2, top);
  const Duration pause(half(random_));
  ceiling_ = std::min(ceiling_ * 2, most_);
  return pause;
}

}  // namespace burrow::client
