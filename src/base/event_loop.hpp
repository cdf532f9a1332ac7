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

// Makes the loop's reactor (its epoll, wake-up and timer descriptors) now.
// Asio makes it lazily with the first socket or timer of the loop; when that
// happens while descriptors run short, the failure escapes as an exception
// from whatever operation came first, such as an accept handing a socket to
// a loop that had not served one yet, and ends the task that ran it.
void SetUpEventLoop(asio::io_context& io);

// Runs `io` until it stops or runs out of work, polling for up to `spin`
// after each burst of handlers before blocking.
void RunEventLoop(asio::io_context& io, std::chrono::microseconds spin = kEventLoopSpin);

}  // namespace burrow
