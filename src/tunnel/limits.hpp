#pragma once

#include <chrono>
#include <cstddef>

namespace burrow::tunnel {

// Largest chunk read from a relayed socket (the local connection on the
// client, the target on the server), and so the payload of one "data"
// message.
inline constexpr std::size_t kCopyChunkBytes = 32768;

// Largest chunk read from a relayed socket on a stream of the wire
// extension: binary frames cost no encoding, and the kernel's work per
// socket call (wake-ups, acks) was most of the CPU. Half the initial
// window, so that two frames are in flight while the first is granted
// back; larger chunks lost that, and their buffers the caches, on 2 cores.
inline constexpr std::size_t kExtChunkBytes = 128 * 1024;

// Bytes of the first read of a new local connection, which picks the
// front end.
inline constexpr std::size_t kSniffSize = 1024;

// Dialling a target, resolution included.
inline constexpr std::chrono::seconds kDialTimeout{8};
// Writing the SOCKS5 or CONNECT reply.
inline constexpr std::chrono::seconds kReplyWriteTimeout{60};

// A client message may be this long once the tunnel is up; a longer one
// ends the tunnel with 1009. Generous so that no sender of this system
// (at most 32 KiB of payload per message) ever comes close.
inline constexpr std::size_t kServerReadLimit = 8 * 1024 * 1024;

// The read limit of one incoming message on the client.
inline constexpr std::size_t kClientReadLimit = 512 * 1024 * 1024;

// Buffers reused from message to message (decoded bytes, decoder scratch)
// keep at most this much capacity once a message is handled: more than a
// data chunk's message needs, so the usual traffic allocates nothing, while
// one large message's memory is given back.
inline constexpr std::size_t kRetainedMessageBufferBytes = 256 * 1024;

}  // namespace burrow::tunnel
