// Reads arbitrary bytes as the head of a CONNECT request, and as a CONNECT
// target alone. The sizes must end at line feeds inside the input, and an
// address that comes out must be one the tunnel can dial: "host:port" with a
// decimal port, an IPv6 host in brackets, a name in lower case (but behind
// a "//", which is taken as written), and the same address again when it is
// read as a target itself.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tunnel/connect_codec.hpp"

using namespace burrow;
using namespace burrow::tunnel;
namespace ip = boost::asio::ip;

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned long kMaxPort = 65535;
constexpr std::string_view kMethod = "CONNECT";

// The line of the broken invariant tells one fault from another.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
  std::abort();
}

Bytes BytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool IsIPv4(std::string_view host) {
  boost::system::error_code ec;
  (void)ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool IsIPv6(std::string_view host) {
  boost::system::error_code ec;
  (void)ip::make_address_v6(std::string(host), ec);
  return !ec;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// `viaAuthority`: the target may hold a "//" authority, whose host is taken
// as written, in its own case and possibly empty.
void CheckAddress(const std::string& address, bool viaAuthority) {
  const std::size_t colon = address.rfind(':');
  Check(colon != std::string::npos);
  const std::string_view port = std::string_view(address).substr(colon + 1);
  Check(!port.empty() && port.size() <= kMaxPortDigits);
  for (char c : port) Check(c >= '0' && c <= '9');
  Check(std::stoul(std::string(port)) <= kMaxPort);

  const std::string_view host = std::string_view(address).substr(0, colon);
  if (host.find(':') != std::string_view::npos) {
    Check(host.size() >= 2 && host.front() == '[' && host.back() == ']');
    Check(IsIPv6(host.substr(1, host.size() - 2)));
  } else if (!viaAuthority && !IsIPv4(host)) {
    for (char c : host) Check(!(c >= 'A' && c <= 'Z'));
  }

  if (viaAuthority && host.empty()) return;
  const auto [again, err] = ConnectTargetAddress(address);
  Check(!err && (viaAuthority ? EqualFold(again, address) : again == address));
}

// Boost.URL 1.81 names a different cause from one call to the next for
// some IPv6 literals (it reads a word it has not written yet), so only the
// part of the text before the cause is compared.
std::string_view Subject(const Error& err) {
  const std::string_view text = err.Text();
  return text.substr(0, text.rfind(": "));
}

void CheckSameResult(const std::pair<std::string, Error>& a, const std::pair<std::string, Error>& b) {
  Check(static_cast<bool>(a.second) == static_cast<bool>(b.second));
  if (a.second) {
    Check(Subject(a.second) == Subject(b.second));
  } else {
    Check(a.first == b.first);
  }
}

void CheckSizes(std::string_view text) {
  const Bytes data = BytesOf(text);
  if (IsConnectRequest(data)) Check(text.substr(0, kMethod.size()) == kMethod);
  // Once a connection is seen to start a CONNECT, more bytes keep it one.
  for (std::size_t k = 0; k < std::min(text.size(), kMethod.size() + 2); ++k) {
    if (IsConnectRequest(data.first(k))) Check(IsConnectRequest(data));
  }

  const std::size_t line = ConnectRequestLineSize(data);
  if (line == 0) {
    Check(text.find('\n') == std::string_view::npos);
  } else {
    Check(line <= text.size() && text.find('\n') == line - 1);
  }

  const std::size_t head = ConnectHeadSize(data);
  if (head == 0) {
    // Not complete here, so the first empty line is one we add.
    const std::string more = std::string(text) + "\n\n";
    const std::size_t later = ConnectHeadSize(BytesOf(more));
    Check(later == text.size() + 1 || later == text.size() + 2);
    return;
  }
  Check(line != 0 && line < head && head <= text.size());
  const std::string_view block = text.substr(0, head);
  Check(block.ends_with("\n\n") || block.ends_with("\n\r\n"));
  Check(block.ends_with("\r\n") ? head - 2 >= line : head - 1 >= line);
  // The bytes after the head do not count, and nothing shorter is a head.
  Check(ConnectHeadSize(BytesOf(block)) == head);
  Check(ConnectHeadSize(BytesOf(block.substr(0, head - 1))) == 0);
}

void CheckRequestLine(std::string_view text) {
  const auto result = ParseConnectRequestLine(text);
  if (!result.second) CheckAddress(result.first, text.find("//") != std::string_view::npos);
  // Only the request line is read.
  const std::size_t line = ConnectRequestLineSize(BytesOf(text));
  if (line != 0) {
    CheckSameResult(result, ParseConnectRequestLine(text.substr(0, line)));
  } else {
    CheckSameResult(result, ParseConnectRequestLine(std::string(text) + "\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckSizes(text);
  CheckRequestLine(text);
  const auto [address, err] = ConnectTargetAddress(text);
  if (!err) CheckAddress(address, text.find("//") != std::string_view::npos);
  return 0;
}
