#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace burrow {

namespace asio = boost::asio;

// How long a loop keeps polling after its last handler before it sleeps in
// the kernel. A thread woken from sleep costs the peer tens of
// microseconds on every message of a conversation; a short poll catches
// the reply that is already on its way.
inline constexpr std::chrono::microseconds kEventLoopSpin{50};

// Runs `io` until it stops or runs out of work, polling for up to `spin`
// after each burst of handlers before blocking.
void RunEventLoop(asio::io_context& io, std::chrono::microseconds spin = kEventLoopSpin);

}  // namespace burrow
