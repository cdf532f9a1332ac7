#pragma once

// The success answers of the proxy protocols: written by the server after
// its dial, or by the client itself for a stream that opens early.

#include <array>
#include <cstdint>
#include <string_view>

namespace burrow::tunnel {

// SOCKS5 success: version 5, reply 0, reserved, IPv4 0.0.0.0 port 0.
inline constexpr std::array<std::uint8_t, 10> kSocks5Reply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::string_view kConnectReply =
    "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

}  // namespace burrow::tunnel
