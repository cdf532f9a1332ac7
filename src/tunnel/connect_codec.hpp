#pragma once

// HTTP CONNECT request heads (RFC 9110, section 9.3.6), apart from any
// socket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace burrow::tunnel {

// A CONNECT head carries a request line and a few fields; this is far
// above what browsers send and bounds what a connection that never ends
// its head can make the client hold.
inline constexpr std::size_t kMaxConnectHeadSize = 16384;

// The port a target that names none is meant for.
inline constexpr std::string_view kDefaultConnectPort = "443";

// True when the first bytes of a connection start a CONNECT request.
bool IsConnectRequest(std::span<const std::uint8_t> data);

// True while `data` is too short to tell and is the start of "CONNECT ".
bool MayBeConnectRequest(std::span<const std::uint8_t> data);

// The answer to a CONNECT for `address` whose stream ended before the
// server's reply: the target could not be opened. A whole response with a
// one-line body, after which the connection closes.
std::string ConnectFailureResponse(std::string_view address);
// As above with the status `status`: 502, 504 (the dial timed out) or 403
// (the server does not serve the proxy type); others are sent as 502.
std::string ConnectFailureResponse(std::string_view address, int status);

// The length of the request line at the start of `data`, its line feed
// included; 0 while no line feed is there.
std::size_t ConnectRequestLineSize(std::span<const std::uint8_t> data);

// The length of the head at the start of `data`, through the empty line
// that ends it (CRLF or a bare LF); 0 while the head is not complete.
std::size_t ConnectHeadSize(std::span<const std::uint8_t> data);

// The target address ("host:port", an IPv6 host in square brackets) of the
// request line that starts `head`. The line needs three words: method,
// target and version.
std::pair<std::string, Error> ParseConnectRequestLine(std::string_view head);

// The address a CONNECT target stands for:
//   name:443 (a letter-led host name)  -> the name in lower case, ":443"
//   [scheme:]//host[:port][/...]        -> host ":" port, or ":443", the
//                                          authority taken as written
//   host[:port], host a name, an IPv4 or a bracketed IPv6 literal
//                                        -> host ":" port, or ":443"
// Names are given in lower case, except behind "//".
std::pair<std::string, Error> ConnectTargetAddress(std::string_view target);

}  // namespace burrow::tunnel
