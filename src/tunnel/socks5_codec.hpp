#pragma once

// SOCKS5 (RFC 1928) greeting and request parsing, apart from any socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace burrow::tunnel::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;

inline constexpr std::uint8_t kAddrIPv4 = 0x01;
inline constexpr std::uint8_t kAddrDomain = 0x03;
inline constexpr std::uint8_t kAddrIPv6 = 0x04;

// version 5, "no authentication required", whatever the greeting offered.
inline constexpr std::array<std::uint8_t, 2> kMethodSelection{kVersion, 0x00};

// The longest request: a domain name of 255 bytes.
//   +----+-----+-------+------+----------+----------+
//   |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//   +----+-----+-------+------+----------+----------+
//   | 1  |  1  |   1   |  1   | Variable |    2     |
//   +----+-----+-------+------+----------+----------+
inline constexpr std::size_t kMaxRequestSize = 4 + 1 + 255 + 2;

// "not a socks protocol": a request that is too short or never completes.
extern const Error ErrNotSocks;

// True when the first bytes of a connection look like a SOCKS5 greeting.
bool IsGreeting(std::span<const std::uint8_t> data);

// The length of the greeting at the start of `data` (2 + number of
// methods), or 0 when `data` does not hold the whole greeting.
std::size_t GreetingSize(std::span<const std::uint8_t> data);

// The length of the request at the start of `data` as its address type
// says, or 0 while too few bytes are there to tell. An unknown address
// type carries no address: the port follows the type byte.
std::size_t RequestSize(std::span<const std::uint8_t> data);

struct Request {
  // host ":" port; an IPv6 host in square brackets.
  std::string Address;
  // Bytes taken by the request; what follows is payload.
  std::size_t Size = 0;
};

// Parses the request at the start of `data`. Returns false while the
// request is not complete; `out` is then untouched. The command byte is not
// examined: every request is served as a connection to the destination.
bool ParseRequest(std::span<const std::uint8_t> data, Request& out);

// RFC 5952 text of an IPv6 address; an IPv4-mapped one in dotted decimal.
std::string FormatIPv6(std::span<const std::uint8_t, 16> addr);

}  // namespace burrow::tunnel::socks5
