/*
 * Checks the SOCKS5 wire codec against byte strings built by hand: requests, greetings, refusal
 * codes and the replies to both. Small builders assemble domain and IPv6 requests, and tables pair
 * the input bytes with the expected outcome. The request tests go from whole input to cut, refused
 * and overlong input, so that a caller may parse again after each read and learn from Size where
 * its payload begins. Output objects are filled with marker values first, which shows that a parse
 * that does not complete writes nothing the test looks at.
 */
#include "tunnel/socks5_codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::tunnel::socks5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes `a` by value, so the caller's request keeps its own size and can still be compared after
// the payload is appended to the copy.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The length goes out as one byte, so a name may have at most 255 bytes; 256 would wrap to 0 and
// announce an empty name. An empty name is allowed here and gives the refused request of a later
// test.
Bytes domainRequest(const std::string& name, std::uint16_t port) {
  Bytes b{0x05, 0x01, 0x00, kAddrDomain, static_cast<std::uint8_t>(name.size())};
  b.reserve(b.size() + name.size() + 2);
  b.insert(b.end(), name.begin(), name.end());
  // High byte first: port 443 (0x01bb) becomes 0x01, 0xbb.
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  return b;
}

// Does not check the address length: `addr16` must hold exactly 16 bytes, or the port lands where
// the parser does not look for it.
Bytes ipv6Request(const Bytes& addr16, std::uint16_t port) {
  Bytes b{0x05, 0x01, 0x00, kAddrIPv6};
  b.reserve(b.size() + addr16.size() + 2);
  b.insert(b.end(), addr16.begin(), addr16.end());
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xff));
  return b;
}

// Writes each group high byte first, 0x2001 as 0x20, 0x01. There is no "::" shorthand, so a full
// address needs all eight groups spelled out.
Bytes v6(std::initializer_list<std::uint16_t> groups) {
  Bytes b;
  for (auto g : groups) {
    b.push_back(static_cast<std::uint8_t>(g >> 8));
    b.push_back(static_cast<std::uint8_t>(g & 0xff));
  }
  return b;
}

TEST(Socks5Codec, ParsesCompleteRequests) {
  // 255 is the largest length its byte can announce. The request is then 4 + 1 + 255 + 2 = 262
  // bytes, the longest in this table, and so the one that presses hardest on kMaxRequestSize
  // below.
  const std::string longName(255, 'a');
  struct Case {
    const char* name;
    Bytes request;
    std::string address;
  } cases[] = {
      {"ipv4", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90}, "127.0.0.1:8080"},
      {"ipv4 port 0", {0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0x00, 0x00}, "10.1.2.3:0"},
      {"ipv4 port 65535", {0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0xff, 0xff}, "1.2.3.4:65535"},
      {"reserved byte not examined", {0x05, 0x01, 0x7f, 0x01, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80"},
      {"domain", domainRequest("example.com", 443), "example.com:443"},
      {"domain of 255 bytes", domainRequest(longName, 80), longName + ":80"},
      {"domain holding a colon is bracketed", domainRequest("a:b", 1), "[a:b]:1"},
      {"ipv6 loopback", ipv6Request(v6({0, 0, 0, 0, 0, 0, 0, 1}), 80), "[::1]:80"},
      {"ipv6 unspecified", ipv6Request(v6({0, 0, 0, 0, 0, 0, 0, 0}), 80), "[::]:80"},
      {"ipv6 documentation", ipv6Request(v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), 443),
       "[2001:db8::1]:443"},
      {"ipv6 longest zero run wins",
       ipv6Request(v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), 1), "[2001:0:0:1::1]:1"},
      {"ipv6 first of equal runs wins",
       ipv6Request(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 1), "[2001:db8::1:0:0:1]:1"},
      {"ipv6 single zero group stays",
       ipv6Request(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 1), "[2001:db8:0:1:1:1:1:1]:1"},
      {"ipv6 trailing zeros", ipv6Request(v6({0xfe80, 0, 0, 0, 0, 0, 0, 0}), 1), "[fe80::]:1"},
      {"ipv6 lower-case hex without leading zeros",
       ipv6Request(v6({0xABCD, 0x0EF0, 0x0001, 0x0010, 0x0100, 0x1000, 0xFFFF, 0x000A}), 2),
       "[abcd:ef0:1:10:100:1000:ffff:a]:2"},
      {"ipv4-mapped ipv6 is dotted",
       ipv6Request(v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), 80), "192.0.2.1:80"},
      {"ipv4-compatible ipv6 stays hex",
       ipv6Request(v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), 80), "[::c000:201]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    // ASSERT rather than EXPECT, since Address and Size are worth comparing only after a complete
    // parse; a failure ends the test and leaves the later cases unrun.
    ASSERT_EQ(ParseRequest(c.request, req), RequestStatus::kComplete);
    EXPECT_EQ(req.Address, c.address);
    // Nothing follows the request here, so its size must equal the whole input.
    EXPECT_EQ(req.Size, c.request.size());
    EXPECT_LE(req.Size, kMaxRequestSize);
  }
}

// Every strict prefix of a request is incomplete, so a request split over
// several reads parses only once its last byte is there, and then the same.
TEST(Socks5Codec, PrefixesOfARequestAreIncomplete) {
  const Bytes requests[] = {
      {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90},
      domainRequest("example.com", 443),
      domainRequest("x", 7),
      ipv6Request(v6({0, 0, 0, 0, 0, 0, 0, 1}), 80),
  };
  for (const Bytes& full : requests) {
    Request whole;
    ASSERT_EQ(ParseRequest(full, whole), RequestStatus::kComplete);
    // Starts at 0, so empty input counts as incomplete too, and stops one byte short of the full
    // request: 0 to 9 for the 10-byte IPv4 one.
    for (std::size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      Request req;
      // A marker no parse would produce; it must survive, so a caller never sees half an address.
      req.Address = "untouched";
      EXPECT_EQ(ParseRequest(std::span(full).first(n), req), RequestStatus::kIncomplete);
      EXPECT_EQ(req.Address, "untouched");
    }
  }
}

// A request the client does not serve is told by the byte that shows it,
// without waiting for the rest, and gets its own reply code; more bytes
// change nothing.
TEST(Socks5Codec, RefusedRequests) {
  struct Case {
    const char* name;
    Bytes request;
    std::size_t decidedAt;  // bytes needed to tell
    RequestStatus status;
    std::uint8_t code;
  } cases[] = {
      {"bind", {0x05, 0x02, 0x00, 0x01, 1, 1, 1, 1, 0, 22}, 2,
       RequestStatus::kCommandNotSupported, 0x07},
      {"udp associate", {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, 2,
       RequestStatus::kCommandNotSupported, 0x07},
      {"command 0", {0x05, 0x00, 0x00, 0x01, 1, 1, 1, 1, 0, 80}, 2,
       RequestStatus::kCommandNotSupported, 0x07},
      {"address type 0", {0x05, 0x01, 0x00, 0x00, 0x00, 0x50}, 4,
       RequestStatus::kAddressTypeNotSupported, 0x08},
      {"address type 2", {0x05, 0x01, 0x00, 0x02, 0x00, 0x50}, 4,
       RequestStatus::kAddressTypeNotSupported, 0x08},
      {"address type 5", {0x05, 0x01, 0x00, 0x05, 0x00, 0x50}, 4,
       RequestStatus::kAddressTypeNotSupported, 0x08},
      {"empty domain name", domainRequest("", 443), 5, RequestStatus::kEmptyHost, 0x04},
      {"socks4 version byte", {0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0}, 1,
       RequestStatus::kNotSocks, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs up to and including the full size, so the verdict is checked before, at and after the
    // deciding byte.
    for (std::size_t n = 0; n <= c.request.size(); ++n) {
      SCOPED_TRACE(n);
      Request req;
      req.Address = "untouched";
      // For "bind", decided at 2, lengths 0 and 1 are incomplete and 2 to 10 are refused. The
      // empty domain needs 5, because the fifth byte is the name's length.
      const RequestStatus want = n < c.decidedAt ? RequestStatus::kIncomplete : c.status;
      EXPECT_EQ(ParseRequest(std::span(c.request).first(n), req), want);
      EXPECT_EQ(req.Address, "untouched");
    }
    EXPECT_EQ(RefusalCode(c.status), c.code);
    const Bytes reply{0x05, c.code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const auto got = Reply(c.code);
    EXPECT_EQ(Bytes(got.begin(), got.end()), reply);
  }
  // These two statuses are no refusals and map to 0, so a caller has to look at the status before
  // it sends a code.
  EXPECT_EQ(RefusalCode(RequestStatus::kComplete), 0);
  EXPECT_EQ(RefusalCode(RequestStatus::kIncomplete), 0);
}

// The port comes from where the address type puts it, not from the end of
// what was read, and the bytes behind the request are left as payload.
TEST(Socks5Codec, BytesBehindTheRequestArePayload) {
  // Ends in 0x00, 0x01 on purpose: a parser taking the port from the end of the data would report
  // port 1 instead of 8080. The zero byte also shows that the payload is not handled as a C
  // string.
  const Bytes payload{'G', 'E', 'T', ' ', '/', 0x00, 0x01};
  struct Case {
    const char* name;
    Bytes request;
    std::string address;
  } cases[] = {
      {"ipv4", {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90}, "127.0.0.1:8080"},
      {"domain", domainRequest("example.com", 443), "example.com:443"},
      {"ipv6", ipv6Request(v6({0, 0, 0, 0, 0, 0, 0, 1}), 80), "[::1]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = concat(c.request, payload);
    Request req;
    ASSERT_EQ(ParseRequest(data, req), RequestStatus::kComplete);
    EXPECT_EQ(req.Address, c.address);
    // Must hold before the next line, which uses Size as an offset into `data`; a value past the
    // end would form an invalid iterator.
    ASSERT_EQ(req.Size, c.request.size());
    EXPECT_EQ(Bytes(data.begin() + static_cast<std::ptrdiff_t>(req.Size), data.end()), payload);
  }
}

TEST(Socks5Codec, Greeting) {
  // A greeting is recognized from two bytes on, while `mayBeGreeting` covers only input too short
  // to tell, either empty or a lone 0x05. `size` is 2 plus the announced number of methods, so
  // three methods give 5; it stays 0 in rows where it is not compared.
  struct Case {
    const char* name;
    Bytes data;
    bool isGreeting;
    bool mayBeGreeting;
    bool complete;
    std::size_t size;
    bool noAuth;
  } cases[] = {
      {"no auth", {0x05, 0x01, 0x00}, true, false, true, 3, true},
      {"only user/password offered", {0x05, 0x01, 0x02}, true, false, true, 3, false},
      {"no auth among others", {0x05, 0x03, 0x01, 0x02, 0x00}, true, false, true, 5, true},
      {"no methods at all", {0x05, 0x00}, true, false, true, 2, false},
      {"method list still to come", {0x05, 0x01}, true, false, false, 0, false},
      {"method list cut", {0x05, 0x02, 0x00}, true, false, false, 0, false},
      {"request right behind", {0x05, 0x01, 0x00, 0x05, 0x01}, true, false, true, 3, true},
      {"no auth only in the bytes behind", {0x05, 0x01, 0x02, 0x00}, true, false, true, 3, false},
      {"single byte", {0x05}, false, true, false, 0, false},
      {"empty", {}, false, true, false, 0, false},
      {"socks4", {0x04, 0x01, 0x00, 0x50}, false, false, false, 0, false},
      {"single byte of socks4", {0x04}, false, false, false, 0, false},
      {"http", {'C', 'O', 'N', 'N', 'E', 'C', 'T', ' '}, false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsGreeting(c.data), c.isGreeting);
    EXPECT_EQ(MayBeGreeting(c.data), c.mayBeGreeting);
    // ParseGreeting is called only on what IsGreeting accepted, the order the test relies on.
    if (!c.isGreeting) continue;
    Greeting g;
    // No row expects 99, so finding it again proves that an incomplete method list left Size
    // alone.
    g.Size = 99;
    ASSERT_EQ(ParseGreeting(c.data, g), c.complete);
    if (!c.complete) {
      EXPECT_EQ(g.Size, 99u) << "untouched";
      continue;
    }
    EXPECT_EQ(g.Size, c.size);
    // Only methods within the announced count matter: in 05 01 02 00 the last byte lies behind the
    // greeting and must not pass for an offer of no authentication.
    EXPECT_EQ(g.NoAuth, c.noAuth);
  }
  EXPECT_EQ(MethodSelection(true), (std::array<std::uint8_t, 2>{0x05, 0x00}));
  // 0xff tells the client that none of its offered methods is acceptable.
  EXPECT_EQ(MethodSelection(false), (std::array<std::uint8_t, 2>{0x05, 0xff}));
}

}  // namespace
}  // namespace burrow::tunnel::socks5
