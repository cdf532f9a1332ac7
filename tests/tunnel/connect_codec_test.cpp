// CONNECT heads on byte arrays: which first bytes claim a connection, where
// the head ends, and which address a target stands for.

#include "tunnel/connect_codec.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tunnel/messages.hpp"

namespace burrow::tunnel {
namespace {

// Eight bytes are needed, and the eighth may be anything: CONNECTX is claimed although it is no
// valid method. False for the bare seven letters therefore does not mean refused;
// MayBeConnectRequest tells that case apart.
TEST(ConnectCodec, ClaimsOnlyUpperCaseConnectWithAByteAfterIt) {
  struct Case {
    // A view with an explicit length keeps the zero byte of the SOCKS5 greeting, which would
    // otherwise end the literal.
    std::string_view first;
    bool claimed;
  } cases[] = {
      {"CONNECT example.com:443 HTTP/1.1\r\n", true},
      {"CONNECT ", true},
      {"CONNECTX", true},
      {"CONNECT", false},  // seven bytes cannot tell yet
      {"connect example.com:443 HTTP/1.1\r\n", false},
      {"Connect example.com:443 HTTP/1.1\r\n", false},
      {"GET http://example.com/ HTTP/1.1\r\n", false},
      {std::string_view("\x05\x01\x00", 3), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnectRequest(AsBytes(c.first)), c.claimed) << c.first;
}

TEST(ConnectCodec, FindsTheEndOfTheHead) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t line;
    std::size_t head;
  } cases[] = {
      {"request line alone", "CONNECT a:1 HTTP/1.1\r\n\r\n", 22, 24},
      {"fields", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\nUser-Agent: x\r\n\r\n", 22, 50},
      {"payload behind the head", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r\n\x16\x03\x01", 22, 35},
      {"bare line feeds", "CONNECT a:1 HTTP/1.1\nHost: a:1\n\nrest", 21, 32},
      {"mixed line ends", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\n\r\nrest", 22, 34},
      {"fields not ended", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n", 22, 0},
      {"empty line not complete", "CONNECT a:1 HTTP/1.1\r\nHost: a:1\r\n\r", 22, 0},
      {"request line not complete", "CONNECT a:1 HTTP/1.1", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectRequestLineSize(AsBytes(c.bytes)), c.line) << c.name;
    EXPECT_EQ(ConnectHeadSize(AsBytes(c.bytes)), c.head) << c.name;
  }
}

// Host names come out in lower case, whereas a bracketed IPv6 literal keeps its case and its
// brackets. A scheme and a path are dropped, and a missing or empty port becomes 443.
TEST(ConnectCodec, DerivesTheAddressOfATarget) {
  struct Case {
    std::string_view target;
    std::string_view address;
  } cases[] = {
      // the usual host name and port 443
      {"example.com:443", "example.com:443"},
      {"Example.COM:443", "example.com:443"},
      {"a-b.c+d.example:443", "a-b.c+d.example:443"},
      // with an authority part
      {"//example.com:8443", "example.com:8443"},
      {"https://example.com", "example.com:443"},
      {"https://example.com:9443/path", "example.com:9443"},
      {"http://[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"//[::1]", "[::1]:443"},
      // host and port of any kind
      {"example.com:8443", "example.com:8443"},
      {"Example.com:8443", "example.com:8443"},
      {"1password.com:443", "1password.com:443"},
      {"127.0.0.1:443", "127.0.0.1:443"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8::1]:8443", "[2001:DB8::1]:8443"},
      {"localhost:1", "localhost:1"},
      {"example.com:65535", "example.com:65535"},
      // no port: the one CONNECT is meant for
      {"example.com", "example.com:443"},
      {"example.com:", "example.com:443"},
      {"10.0.0.1", "10.0.0.1:443"},
      {"[::1]", "[::1]:443"},
  };
  for (const auto& c : cases) {
    auto [address, err] = ConnectTargetAddress(c.target);
    EXPECT_FALSE(err) << c.target << ": " << err.Text();
    EXPECT_EQ(address, c.address) << c.target;
  }
}

// Refusal has two parts, an error and an empty address, so a caller that looks at either one sees
// it. Ports above 65535 are refused both in a bare target and in a full URL, while 65535 itself is
// accepted above.
TEST(ConnectCodec, RefusesTargetsThatNameNoHostAndPort) {
  for (std::string_view target : {
           "::1:443",             // an IPv6 literal without brackets
           "[::1:443",            // brackets not closed
           "user@example.com:443",
           "example.com:99999",
           "example.com:http",
           ":443",
           "exa%zzmple.com:443",  // a broken escape
           "http://[::1/",
           "https://example.com:70000/",
           "/just/a/path",
       }) {
    auto [address, err] = ConnectTargetAddress(target);
    EXPECT_TRUE(err) << target << " gave " << address;
    EXPECT_EQ(address, "") << target;
  }
}

// The first line is split at runs of blanks and needs at least three words; the second is the
// target and words after the third are ignored. A version on the following line does not count,
// and input without a line feed is taken as one line.
TEST(ConnectCodec, ReadsTheTargetFromTheRequestLine) {
  struct Case {
    const char* name;
    std::string_view head;
    std::string_view address;  // empty: refused
  } cases[] = {
      {"whole head", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "example.com:443"},
      {"fields are not looked at", "CONNECT a.example:443 HTTP/1.1\r\nHost: b.example:443\r\n\r\n",
       "a.example:443"},
      {"runs of blanks", "CONNECT  \t example.com:8443   HTTP/1.0\n\n", "example.com:8443"},
      {"no line feed", "CONNECT example.com:443 HTTP/1.1", "example.com:443"},
      {"a fourth word", "CONNECT example.com:443 HTTP/1.1 extra\r\n\r\n", "example.com:443"},
      {"no version", "CONNECT example.com:443\r\n\r\n", ""},
      {"method alone", "CONNECT\r\n\r\n", ""},
      {"version on the next line", "CONNECT example.com:443\r\nHTTP/1.1\r\n\r\n", ""},
      {"bad target", "CONNECT ::1:443 HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    auto [address, err] = ParseConnectRequestLine(c.head);
    EXPECT_EQ(address, c.address) << c.name;
    // The error has to be set exactly when no address is returned, so a row fails if the two
    // disagree.
    EXPECT_EQ(static_cast<bool>(err), c.address.empty()) << c.name << ": " << err.Text();
  }
}

TEST(ConnectCodec, NamesTheLineItCouldNotRead) {
  auto [address, err] = ParseConnectRequestLine("CONNECT example.com:443\r\n\r\n");
  ASSERT_TRUE(err);
  // The closing quote directly after 443 shows that the line is quoted without its CR LF.
  EXPECT_NE(err.Text().find("\"CONNECT example.com:443\""), std::string::npos) << err.Text();
}

// Undecided means that the bytes so far are a beginning of the method, at most its seven letters,
// and no bytes at all count too. A false answer covers both outcomes: "CONNECT " is decided as a
// match by its eighth byte, CONNEXT as a mismatch by its sixth. IsConnectRequest tells which of
// the two it is.
TEST(ConnectCodec, StartsOfARequestAreUndecided) {
  const std::string undecided[] = {"", "C", "CONN", "CONNECT"};
  for (const std::string& text : undecided) EXPECT_TRUE(MayBeConnectRequest(AsBytes(text))) << text;
  const std::string decided[] = {"CONNECT ", "CONNECT x", "G", "GET ", "connect", "CONNEXT"};
  for (const std::string& text : decided) EXPECT_FALSE(MayBeConnectRequest(AsBytes(text))) << text;
}

// The length has to follow the address: 50 bytes of text before it, 15 for example.com:443 and the
// line feed make 66. A wrong number would leave the client waiting for more or cut the message
// short.
TEST(ConnectCodec, TheFailureResponseIsWholeAndClosing) {
  EXPECT_EQ(ConnectFailureResponse("example.com:443"),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 66\r\n"
            "Connection: close\r\n"
            "\r\n"
            "burrow: the server could not open a connection to example.com:443\n");
}

}  // namespace
}  // namespace burrow::tunnel
