/*
 * Splits addresses at the last colon and uses brackets to tell an IPv6 literal's colons from the
 * port's. The lenient form tries the strict one first and falls back when that fails.
 */
#include "base/host_port.hpp"

#include <charconv>

namespace burrow {

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(addr) + ": " + std::string(why));
  };
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 2 || h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // "::1" ends up here: the last colon leaves ":" as the host.
    return fail("too many colons in address");
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  host = h;
  port = addr.substr(colon + 1);
  return {};
}

void SplitHostOptionalPort(std::string_view addr, std::string& host, std::string& port) {
  // A failed split has not touched the outputs; they are filled below.
  if (!SplitHostPort(addr, host, port)) return;
  host.assign(addr);
  port.clear();
  // "[v6]" alone, or with something after it that is not a plain port.
  if (!addr.starts_with('[')) return;
  const std::size_t close = addr.find(']');
  if (close == std::string_view::npos) return;
  host.assign(addr.substr(1, close - 1));
  // "[::1]:a:b" gives host "::1" and port "a:b"; other text after the bracket is dropped.
  if (close + 1 < addr.size() && addr[close + 1] == ':') port.assign(addr.substr(close + 2));
}

std::optional<std::uint16_t> NumericPort(std::string_view port) {
  std::uint16_t n = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  // Rejects "80x" for its unread tail and "65536" for overflow.
  if (err != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return n;
}

}  // namespace burrow
