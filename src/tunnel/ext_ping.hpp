#pragma once

// PING/PONG of the extension (docs/extension.md): each end's round trip,
// which the receive windows grow by. The token is the sender's
// steady-clock time in ns, so no state is kept per ping.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "tunnel/concurrent_websocket.hpp"

namespace burrow::tunnel {

// Time between two PINGs of one end.
inline constexpr std::chrono::seconds kPingInterval{5};

// Sends a PING at once and then every kPingInterval until ctx ends or a
// write fails. The PINGs are written under `ctx`, as every write: a ctx that
// ends during one closes the connection, so give it the tunnel's.
asio::awaitable<void> RunPinger(std::shared_ptr<ConcurrentWebSocket> wsc, Context ctx);
// As above, every `interval`.
asio::awaitable<void> RunPinger(std::shared_ptr<ConcurrentWebSocket> wsc, Context ctx,
                                std::chrono::steady_clock::duration interval);

// A PONG arrived: samples wsc.rtt() with now - token (ignores tokens from
// the future).
void OnPong(ConcurrentWebSocket& wsc, std::uint64_t token);

// A PING arrived: answers with a PONG carrying the token, in a task of its
// own so the caller (a read loop) never waits for the write turn. While one
// PONG waits for the turn, later PINGs only replace its token: a peer that
// pings without reading costs one pending PONG, not one per PING.
void AnswerPing(std::shared_ptr<ConcurrentWebSocket> wsc, std::uint64_t token);

// The token of a PING sent now.
std::uint64_t PingTokenNow();

}  // namespace burrow::tunnel
