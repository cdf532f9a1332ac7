#include "base/event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

namespace burrow {

void SetUpEventLoop(asio::io_context& io) {
  // A timer's service is the reactor: making one makes it.
  asio::steady_timer warm(io);
}

void RunEventLoop(asio::io_context& io, std::chrono::microseconds spin) {
  using clock = std::chrono::steady_clock;
  auto busy = clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      busy = clock::now();
      continue;
    }
    if (clock::now() - busy < spin) continue;
    if (io.run_one() == 0) break;
    busy = clock::now();
  }
}

}  // namespace burrow
