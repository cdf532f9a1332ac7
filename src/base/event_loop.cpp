#include "base/event_loop.hpp"

namespace burrow {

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
