/*
 * Recognises the start of an HTTP CONNECT request, measures its request line and head, turns its
 * target into a host:port address and builds the answer for a failed dial. Nothing here keeps
 * state: the functions look at the bytes the caller has gathered so far, and a size of 0 means
 * more must be read. ParseConnectRequestLine cuts out the target word and hands it to
 * ConnectTargetAddress, which reads it as a URI reference if it has an authority behind "//", and
 * as a bare authority otherwise. Both ways end in validPort and joinHostPort, so a returned
 * address carries a port.
 */
#include "tunnel/connect_codec.hpp"

#include <charconv>
#include <vector>

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/go_quote.hpp"

namespace burrow::tunnel {

namespace {

constexpr std::string_view kMethod = "CONNECT";
// The method alone is no request; a byte after it is needed to tell.
constexpr std::size_t kMinTriggerSize = kMethod.size() + 1;

constexpr std::uint32_t kMaxPort = 65535;

std::string_view asText(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Runs of spaces and tabs count as one separator, so no word is empty. The words are views into
// `line` and must not outlive its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isSpace(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !isSpace(line[at])) ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

Error parseError(std::string_view target, std::string_view why) {
  return Error::New(fmt::format("parse {}: {}", GoQuote(target), why));
}

Error invalidTarget(std::string_view target, std::string_view why) {
  return Error::New(fmt::format("invalid CONNECT target {}: {}", GoQuote(target), why));
}

// An empty port means none was named.
bool validPort(std::string_view port) {
  if (port.empty()) return true;
  // Five digits hold 65535 and cannot overflow 32 bits, so only the range check below is left to
  // do.
  if (port.size() > 5) return false;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole text must be used up: "80a" stops at the a and is refused, while 70000 parses and
  // fails the range check.
  return ec == std::errc{} && end == port.data() + port.size() && n <= kMaxPort;
}

// A colon in `host` marks an IPv6 literal handed in without its brackets; without them its last
// group would run into the port. "::1" with no port becomes "[::1]:443".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (port.empty()) port = kDefaultConnectPort;
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// host[:port]: what RFC 9112 calls the authority form, with the port made
// optional.
std::pair<std::string, Error> authorityForm(std::string_view target) {
  auto parsed = boost::urls::parse_authority(target);
  if (!parsed) return {{}, parseError(target, parsed.error().message())};
  const boost::urls::authority_view& a = *parsed;
  if (a.has_userinfo()) return {{}, invalidTarget(target, "user information is not allowed")};
  if (!validPort(a.port())) return {{}, invalidTarget(target, "invalid port")};
  switch (a.host_type()) {
    case boost::urls::host_type::name:
      // ":443" parses as an authority whose name is empty.
      if (a.encoded_host().empty()) return {{}, invalidTarget(target, "missing host")};
      // Host names are case-insensitive; one spelling keeps the
      // connection table to one row per host.
      return {joinHostPort(ascii::ToLower(a.encoded_host()), a.port()), {}};
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return {joinHostPort(a.encoded_host_address(), a.port()), {}};
    default:
      return {{}, invalidTarget(target, "unsupported host")};
  }
}

}  // namespace

bool IsConnectRequest(std::span<const std::uint8_t> data) {
  // Eight bytes are needed, so a bare "CONNECT" is false here and true in MayBeConnectRequest; the
  // size tests keep both from being true for the same data.
  return data.size() >= kMinTriggerSize && asText(data).substr(0, kMethod.size()) == kMethod;
}

bool MayBeConnectRequest(std::span<const std::uint8_t> data) {
  const std::string_view text = asText(data);
  // Compares only as many bytes as have arrived: "CON" matches, "COP" does not, and no bytes at
  // all match, since nothing rules the method out yet.
  return text.size() < kMinTriggerSize && kMethod.substr(0, text.size()) == text.substr(0, kMethod.size());
}

std::string ConnectFailureResponse(std::string_view address) {
  return ConnectFailureResponse(address, 502);
}

std::string ConnectFailureResponse(std::string_view address, int status) {
  std::string_view line = "502 Bad Gateway";
  if (status == 504) line = "504 Gateway Timeout";
  if (status == 403) line = "403 Forbidden";
  // Built first because Content-Length needs its size in bytes.
  const std::string body =
      fmt::format("burrow: the server could not open a connection to {}\n", address);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      line, body.size(), body);
}

std::size_t ConnectRequestLineSize(std::span<const std::uint8_t> data) {
  const auto lf = asText(data).find('\n');
  // A line feed at index 0 gives 1, so 0 is free to mean that none was found.
  return lf == std::string_view::npos ? 0 : lf + 1;
}

std::size_t ConnectHeadSize(std::span<const std::uint8_t> data) {
  const std::string_view text = asText(data);
  // The request line comes first; the first empty line after it ends the
  // head.
  std::size_t at = ConnectRequestLineSize(data);
  if (at == 0) return 0;
  for (;;) {
    // Each turn takes one line. For "CONNECT a:1 HTTP/1.1" and two CRLFs, the request line is 22
    // bytes, the next line feed is at 23, the line between is a lone CR, and the result is 24.
    const auto lf = text.find('\n', at);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = text.substr(at, lf - at);
    if (line.empty() || line == "\r") return lf + 1;
    at = lf + 1;
  }
}

std::pair<std::string, Error> ParseConnectRequestLine(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto w = words(line);
  if (w.size() < 3) return {{}, Error::New("malformed CONNECT request " + GoQuote(line))};
  return ConnectTargetAddress(w[1]);
}

std::pair<std::string, Error> ConnectTargetAddress(std::string_view target) {
  // Without this test "example.com:443" would be read as a URI with the scheme "example.com". A
  // target like "/a//b" has no authority and falls through to authorityForm, which refuses it.
  if (target.find("//") != std::string_view::npos) {
    auto ref = boost::urls::parse_uri_reference(target);
    if (!ref) return {{}, parseError(target, ref.error().message())};
    if (ref->has_authority()) {
      if (!validPort(ref->port())) return {{}, invalidTarget(target, "invalid port")};
      return {joinHostPort(ref->encoded_host_address(), ref->port()), {}};
    }
  }
  return authorityForm(target);
}

}  // namespace burrow::tunnel
