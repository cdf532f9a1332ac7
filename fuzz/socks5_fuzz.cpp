// Reads arbitrary bytes as what a local program sends first to the SOCKS5
// port. The sizes must agree with the parse, the parse must not look past
// the request, a status once told must not change with more bytes, and
// the address must be the request's own host and port: the listener dials
// whatever this says.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "tunnel/socks5_codec.hpp"

using namespace burrow::tunnel;
namespace ip = boost::asio::ip;

namespace {

using Bytes = std::span<const std::uint8_t>;

// RFC 1928: version, command, reserved and address type before the
// address, two bytes of port after it.
constexpr std::size_t kHeadSize = 4;
constexpr std::size_t kPortSize = 2;

// The line of the broken invariant tells one fault from another.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
  std::abort();
}

void CheckGreeting(Bytes data) {
  (void)socks5::IsGreeting(data);
  (void)socks5::MayBeGreeting(data);
  socks5::Greeting g{12345, true};
  const bool whole = data.size() >= 2 && data.size() >= 2 + std::size_t{data[1]};
  Check(socks5::ParseGreeting(data, g) == whole);
  if (!whole) {
    Check(g.Size == 12345 && g.NoAuth);
    return;
  }
  Check(g.Size == 2 + std::size_t{data[1]} && g.Size <= socks5::kMaxGreetingSize);
  bool offered = false;
  for (std::size_t i = 2; i < g.Size; ++i) offered = offered || data[i] == socks5::kMethodNoAuth;
  Check(g.NoAuth == offered);
}

// Glibc writes an address whose first 96 bits are zero with an IPv4 tail
// ("::1.2.3.4"); that form is not the one promised, but both are RFC 5952.
bool Ipv4Tail(const ip::address_v6::bytes_type& b) {
  for (std::size_t i = 0; i < 12; ++i) {
    if (b[i] != 0) return false;
  }
  return b[12] != 0 || b[13] != 0;
}

void CheckIPv6Text(Bytes bytes16, const std::string& text) {
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), bytes16.data(), b.size());
  const ip::address_v6 want(b);
  boost::system::error_code ec;
  if (want.is_v4_mapped()) {
    const ip::address_v4 v4 = ip::make_address_v4(text, ec);
    Check(!ec && v4 == ip::make_address_v4(ip::v4_mapped, want));
    return;
  }
  const ip::address_v6 got = ip::make_address_v6(text, ec);
  Check(!ec && got == want);
  if (!Ipv4Tail(b)) Check(text == want.to_string());
}

// The address names the host the request carries and the port in its last
// two bytes, and the request holds nothing else.
void CheckAddress(Bytes req, const std::string& address) {
  const std::size_t colon = address.rfind(':');
  Check(colon != std::string::npos);
  const unsigned port = unsigned{req[req.size() - 2]} << 8 | req[req.size() - 1];
  Check(address.substr(colon + 1) == std::to_string(port));
  std::string host = address.substr(0, colon);
  if (host.find(':') != std::string::npos) {
    Check(host.size() >= 2 && host.front() == '[' && host.back() == ']');
    host = host.substr(1, host.size() - 2);
  }

  std::size_t addrSize = 0;
  boost::system::error_code ec;
  switch (req[3]) {
    case socks5::kAddrIPv4: {
      addrSize = 4;
      const ip::address_v4 got = ip::make_address_v4(host, ec);
      Check(!ec && got == ip::address_v4({req[4], req[5], req[6], req[7]}));
      break;
    }
    case socks5::kAddrIPv6:
      addrSize = 16;
      CheckIPv6Text(req.subspan(kHeadSize, 16), host);
      break;
    case socks5::kAddrDomain:
      addrSize = 1 + std::size_t{req[4]};
      Check(host == std::string(reinterpret_cast<const char*>(req.data()) + 5, req[4]));
      break;
    default:
      Check(false);  // an unknown type is never complete
      break;
  }
  Check(req.size() == kHeadSize + addrSize + kPortSize);
}

void CheckRequest(Bytes data) {
  using socks5::RequestStatus;
  const socks5::Request untouched{"untouched", 12345};
  socks5::Request req = untouched;
  const RequestStatus status = socks5::ParseRequest(data, req);
  if (status != RequestStatus::kComplete)
    Check(req.Address == untouched.Address && req.Size == untouched.Size);
  Check((socks5::RefusalCode(status) == 0) ==
        (status == RequestStatus::kIncomplete || status == RequestStatus::kComplete));

  // More bytes never change a status once told: every prefix is either
  // still incomplete or already says the same, and once told it stays.
  bool told = false;
  for (std::size_t k = 0; k <= std::min(data.size(), socks5::kMaxRequestSize); ++k) {
    socks5::Request p;
    const RequestStatus s = socks5::ParseRequest(data.first(k), p);
    Check(s == RequestStatus::kIncomplete || s == status);
    if (s == RequestStatus::kComplete) Check(p.Size == req.Size && p.Address == req.Address);
    Check(!told || s != RequestStatus::kIncomplete);
    told = s != RequestStatus::kIncomplete;
  }
  if (status != RequestStatus::kComplete) {
    if (status == RequestStatus::kIncomplete) Check(data.size() < socks5::kMaxRequestSize);
    return;
  }
  const std::size_t n = req.Size;
  Check(n <= socks5::kMaxRequestSize && n <= data.size());
  // Only CONNECT of version 5 with a known address type, a name not empty.
  Check(data[0] == socks5::kVersion && data[1] == socks5::kCommandConnect);
  Check(data[3] != socks5::kAddrDomain || data[4] != 0);

  // The request alone, in a buffer of its exact size, so that ASan sees a
  // read past it; cut by one byte it is not complete.
  const auto alone = std::make_unique<std::uint8_t[]>(n);
  std::memcpy(alone.get(), data.data(), n);
  socks5::Request exact = untouched;
  Check(socks5::ParseRequest({alone.get(), n}, exact) == RequestStatus::kComplete);
  Check(exact.Address == req.Address && exact.Size == n);
  socks5::Request cut = untouched;
  Check(socks5::ParseRequest({alone.get(), n - 1}, cut) == RequestStatus::kIncomplete);
  Check(cut.Address == untouched.Address && cut.Size == untouched.Size);

  CheckAddress({alone.get(), n}, req.Address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  CheckGreeting(in);
  CheckRequest(in);
  // A program that does not wait for the method selection sends its
  // request right behind the greeting.
  if (socks5::Greeting g; socks5::ParseGreeting(in, g)) {
    CheckRequest(in.subspan(g.Size));
  }
  if (size >= 16) {
    CheckIPv6Text(in.first(16), socks5::FormatIPv6(in.first<16>()));
  }
  return 0;
}
