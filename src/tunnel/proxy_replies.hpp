#pragma once

// The success answers of the proxy protocols: written by the server after
// its dial, or by the client itself for a stream that opens early.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "tunnel/messages.hpp"

namespace burrow::tunnel {

// SOCKS5 success: version 5, reply 0, reserved, IPv4 0.0.0.0 port 0.
inline constexpr std::array<std::uint8_t, 10> kSocks5Reply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::string_view kConnectReply =
    "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

// The success answer for a proxy type: SOCKS5's or CONNECT's, nothing for
// other types.
inline std::span<const std::uint8_t> SuccessReplyFor(std::int64_t proxyType) {
  if (proxyType == ProxyTypeSocks5) return kSocks5Reply;
  if (proxyType == ProxyTypeHttps) return AsBytes(kConnectReply);
  return {};
}

}  // namespace burrow::tunnel
