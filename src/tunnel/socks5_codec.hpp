#pragma once

// SOCKS5 (RFC 1928) greeting and request parsing, and the replies the
// client writes itself, apart from any socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace burrow::tunnel::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;

inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xff;

inline constexpr std::uint8_t kCommandConnect = 0x01;

inline constexpr std::uint8_t kAddrIPv4 = 0x01;
inline constexpr std::uint8_t kAddrDomain = 0x03;
inline constexpr std::uint8_t kAddrIPv6 = 0x04;

// Reply codes the client sends itself; success comes from the server.
inline constexpr std::uint8_t kReplyGeneralFailure = 0x01;
inline constexpr std::uint8_t kReplyHostUnreachable = 0x04;
inline constexpr std::uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr std::uint8_t kReplyAddressTypeNotSupported = 0x08;

// The greeting:
//   +----+----------+----------+
//   |VER | NMETHODS | METHODS  |
//   +----+----------+----------+
//   | 1  |    1     | 1 to 255 |
//   +----+----------+----------+
inline constexpr std::size_t kMaxGreetingSize = 2 + 255;

// The longest request: a domain name of 255 bytes.
//   +----+-----+-------+------+----------+----------+
//   |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//   +----+-----+-------+------+----------+----------+
//   | 1  |  1  |   1   |  1   | Variable |    2     |
//   +----+-----+-------+------+----------+----------+
inline constexpr std::size_t kMaxRequestSize = 4 + 1 + 255 + 2;

// "not a socks protocol": a request that is not SOCKS5 or never completes.
extern const Error ErrNotSocks;

// True when the first bytes of a connection look like a SOCKS5 greeting.
bool IsGreeting(std::span<const std::uint8_t> data);

// True while `data` is too short to tell and could still become a
// greeting: nothing yet, or the version byte alone.
bool MayBeGreeting(std::span<const std::uint8_t> data);

struct Greeting {
  std::size_t Size = 0;  // 2 + number of methods
  bool NoAuth = false;   // "no authentication required" is offered
};

// Parses the greeting at the start of `data`. False while its method list
// is not complete; `out` is then untouched.
bool ParseGreeting(std::span<const std::uint8_t> data, Greeting& out);

// The method selection answering a greeting: "no authentication required",
// or "no acceptable methods" when the greeting did not offer it.
std::array<std::uint8_t, 2> MethodSelection(bool noAuth);

enum class RequestStatus {
  kIncomplete,
  kComplete,
  kNotSocks,                  // not version 5
  kCommandNotSupported,       // BIND, UDP ASSOCIATE or unknown
  kAddressTypeNotSupported,   // none of IPv4, domain name, IPv6
  kEmptyHost,                 // a domain name of length 0
};

struct Request {
  // host ":" port; an IPv6 host in square brackets.
  std::string Address;
  // Bytes taken by the request; what follows is payload.
  std::size_t Size = 0;
};

// Parses the request at the start of `data`. A fault is told as soon as
// the byte that shows it is there, before the rest of the request; more
// bytes never change a status other than kIncomplete. `out` is set only
// for kComplete.
RequestStatus ParseRequest(std::span<const std::uint8_t> data, Request& out);

// The reply code for a request that is refused with `status`; 0 for
// kIncomplete and kComplete, which are not refusals.
std::uint8_t RefusalCode(RequestStatus status);

// A reply of the success reply's form (IPv4, bound address 0.0.0.0 port 0)
// with the code `code`.
std::array<std::uint8_t, 10> Reply(std::uint8_t code);

// RFC 5952 text of an IPv6 address; an IPv4-mapped one in dotted decimal.
std::string FormatIPv6(std::span<const std::uint8_t, 16> addr);

}  // namespace burrow::tunnel::socks5
