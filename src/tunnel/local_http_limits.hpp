#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The limits and fixed texts of the client's plain HTTP proxy port, shared
// by its server and its connections.
namespace burrow::tunnel::httpproxy {

// The body of the 403 answer to a request that is no proxy request.
inline constexpr std::string_view kNonProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.";

// The buffered writer that carries the response to the local program.
inline constexpr std::size_t kResponseBufferSize = 4096;

// A longer request head is refused with 431, as common HTTP servers do.
inline constexpr std::uint32_t kMaxRequestHeadSize = 1 << 20;

// From a connection's accept to the end of its request head. Programs send
// a head at once; this leaves a peer on a slow LAN or mobile link plenty
// (Go's servers are commonly given 10-30 s, nginx waits 60 s), while a peer
// that drips or holds a head open is closed. The port keeps no connection
// alive between requests, so this bounds every wait before a request.
inline constexpr std::chrono::seconds kRequestHeadTimeout{20};

}  // namespace burrow::tunnel::httpproxy
