// The head texts of HTTP forwarding: the request head the client sends,
// parsed on the server, and the response head text sent back.

#include "tunnel/http_utils.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

// Each hyphen starts a new part whose first letter is raised while the rest are lowered. In x-1a
// the digit takes that first place, so the a stays small. A space or a non-ASCII byte makes the
// whole input come back unchanged.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"x-1a", "X-1a"},
      {"", ""},
      // Not a field name: left alone.
      {"bad name", "bad name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(ParseRequestHead, TheClientsHead) {
  // Field names in lower case, one line per value, as the client writes them.
  const std::string text =
      "POST http://example.com:8080/a/b?q=1 HTTP/1.1\r\n"
      "content-type: text/plain\r\n"
      "x-multi: one\r\n"
      "content-length: 5\r\n"
      "x-multi: two\r\n"
      "proxy-connection: keep-alive\r\n"
      "x-empty: \r\n"
      "\r\n"
      "ignored bytes after the head";
  HttpRequestHead req;
  // An Error tests true on failure, so this asserts success. Parsing has to stop at the blank line
  // and accept the bytes behind it.
  ASSERT_FALSE(ParseRequestHead(text, req));
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Url, "http://example.com:8080/a/b?q=1");
  EXPECT_EQ(req.Proto, "HTTP/1.1");
  EXPECT_EQ(req.Scheme, "http");
  EXPECT_EQ(req.Host, "example.com:8080");
  EXPECT_EQ(req.ContentLength, 5);
  // Six field lines give five entries, because the second x-multi joins the first.
  ASSERT_EQ(req.Header.size(), 5u);
  EXPECT_EQ(req.Header[0].Name, "Content-Type");
  EXPECT_EQ(req.Header[1].Name, "X-Multi");
  // A repeated name keeps the place where it first appeared and collects its values in arrival
  // order. That is why proxy-connection sits at index 3 although it is the fifth field line.
  EXPECT_EQ(req.Header[1].Values, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(req.Header[3].Name, "Proxy-Connection");
  // A null result means the field is absent, so an empty value must still give a pointer. The
  // check has to be fatal, since the next line dereferences the same lookup in another case.
  ASSERT_NE(HeaderGet(req.Header, "X-Empty"), nullptr);
  EXPECT_EQ(*HeaderGet(req.Header, "x-empty"), "");
}

TEST(ParseRequestHead, HostAndFraming) {
  struct Case {
    std::string name, text;
    std::string host, scheme;
    // Empty means the length is unknown, which is not the same as a known 0. Chunked framing
    // overrules the Content-Length of 3 sent beside it.
    std::optional<std::int64_t> length;
  };
  const std::vector<Case> cases = {
      {"host field dropped, url wins", "GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n", "a.example",
       "http", std::nullopt},
      {"path only: host from the field", "GET /x HTTP/1.0\r\nHost: b.example\r\n\r\n", "b.example", "",
       std::nullopt},
      {"userinfo is not the host", "GET http://u:p@h.example:81/ HTTP/1.1\r\n\r\n", "h.example:81", "http",
       std::nullopt},
      {"ipv6 host", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", "[::1]:8080", "http", std::nullopt},
      {"scheme in any case", "GET HTTPS://h.example/ HTTP/1.1\r\n\r\n", "h.example", "https", std::nullopt},
      {"chunked: length unknown", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "h", "http", std::nullopt},
      {"zero length", "POST http://h/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "h", "http", 0},
      {"same length twice", "POST http://h/ HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", "h",
       "http", 7},
      {"bare line feeds", "GET http://h/ HTTP/1.1\nAccept: */*\n\n", "h", "http", std::nullopt},
  };
  for (const auto& c : cases) {
    HttpRequestHead req;
    Error err = ParseRequestHead(c.text, req);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(req.Host, c.host) << c.name;
    EXPECT_EQ(req.Scheme, c.scheme) << c.name;
    EXPECT_EQ(req.ContentLength, c.length) << c.name;
    // Both fields are taken out of the list even where the request carried them, so the host has
    // to be read from req.Host.
    EXPECT_EQ(HeaderGet(req.Header, "Host"), nullptr) << c.name;
    EXPECT_EQ(HeaderGet(req.Header, "Transfer-Encoding"), nullptr) << c.name;
  }
}

// The line break and leading blanks of a continuation shrink to one space. It extends X-B, the
// line just before it, and the later X-A still joins the first entry.
TEST(ParseRequestHead, FoldedLineContinuesItsValue) {
  HttpRequestHead req;
  ASSERT_FALSE(ParseRequestHead("GET http://h/ HTTP/1.1\r\nX-A: one\r\nX-B: two\r\n  more\r\nX-A: three\r\n\r\n", req));
  EXPECT_EQ(*HeaderGet(req.Header, "X-B"), "two more");
  EXPECT_EQ(req.Header[0].Values, (std::vector<std::string>{"one", "three"}));
}

// Empty input is a plain EOF, while a head cut off before its blank line is an unexpected one. A
// first field line that starts with a blank has no value to continue. Lengths 1 and 2 conflict,
// whereas 7 sent twice is accepted above.
TEST(ParseRequestHead, Errors) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {"GET http://h/ HTTP/1.1\r\nAccept: x\r\n", "unexpected EOF"},
      {"GET http://h/ HTTP/1.1", "unexpected EOF"},
      {"GET\r\n\r\n", "malformed HTTP request \"GET\""},
      {"GET http://h/\r\n\r\n", "malformed HTTP request \"GET http://h/\""},
      {"GET http://h/ HTTP/x\r\n\r\n", "malformed HTTP version \"HTTP/x\""},
      {"G(T http://h/ HTTP/1.1\r\n\r\n", "invalid method \"G(T\""},
      {"GET h%/x HTTP/1.1\r\n\r\n", "parse \"h%/x\": invalid URI for request"},
      {"GET http://h/ HTTP/1.1\r\n no-name\r\n\r\n", "malformed MIME header initial line:  no-name"},
      {"GET http://h/ HTTP/1.1\r\nno colon\r\n\r\n", "malformed MIME header line: no colon"},
      {"GET http://h/ HTTP/1.1\r\nContent-Length: x1\r\n\r\n", "bad Content-Length \"x1\""},
      {"GET http://h/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"GET http://h/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "http: message cannot contain multiple Content-Length headers; got [\"1\" \"2\"]"},
      {"GET http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding: \"gzip\""},
  };
  for (const auto& c : cases) {
    HttpRequestHead req;
    Error err = ParseRequestHead(c.text, req);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.want) << c.text;
  }
}

// An empty Accept-Encoding counts as absent. A set one, a Range field or the HEAD method turns the
// answer to false.
TEST(ClientAsksGzip, OnlyWhenTheRequestLeavesItOpen) {
  struct Case {
    std::string head;
    bool want;
  };
  const std::vector<Case> cases = {
      {"GET http://h/ HTTP/1.1\r\n\r\n", true},
      {"POST http://h/ HTTP/1.1\r\n\r\n", true},
      {"GET http://h/ HTTP/1.1\r\naccept-encoding: br\r\n\r\n", false},
      {"GET http://h/ HTTP/1.1\r\naccept-encoding: \r\n\r\n", true},
      {"GET http://h/ HTTP/1.1\r\nrange: bytes=0-1\r\n\r\n", false},
      {"HEAD http://h/ HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    HttpRequestHead req;
    ASSERT_FALSE(ParseRequestHead(c.head, req));
    EXPECT_EQ(ClientAsksGzip(req), c.want) << c.head;
  }
}

std::string headText(const std::vector<std::string>& lines, bool clientAsked = false) {
  ResponseHeadReader r;
  for (const auto& l : lines) r.AddLine(l);
  // A non-fatal check, because GoogleTest's fatal assertions need a function that returns void.
  EXPECT_TRUE(r.Complete());
  // Has to run before rendering, which writes the fields that are left. A true clientAsked also
  // removes Content-Encoding and the length of the compressed body.
  r.DropFraming(clientAsked);
  std::string out;
  HttpRespHeader(out, r.Head());
  return out;
}

TEST(HttpRespHeader, ResponseHeadText) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool clientAsked;
    std::string want;
  };
  // Values of one name come out together: the second Set-Cookie is written before X-Other, which
  // arrived ahead of it. The 100 and 103 heads vanish along with their Link field, and only the
  // 201 head remains. A phrase that was sent is kept, while the empty one after HTTP/2 200 is
  // filled in as OK.
  const std::vector<Case> cases = {
      {"names canonical, two values two lines",
       {"HTTP/1.1 200 OK\r\n", "content-type: text/plain\r\n", "Set-Cookie: a=1\r\n", "X-Other: x\r\n",
        "set-cookie: b=2\r\n", "\r\n"},
       false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Other: x\r\n\r\n"},
      {"404 keeps its phrase", {"HTTP/1.1 404 Not Found\r\n", "Content-Length: 3\r\n", "\r\n"}, false,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n"},
      {"status as sent", {"HTTP/1.0 299 Whatever It Says\r\n", "\r\n"}, false, "HTTP/1.0 299 Whatever It Says\r\n\r\n"},
      {"interim heads skipped",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n",
        "HTTP/1.1 201 Created\r\n", "Location: /x\r\n", "\r\n"},
       false, "HTTP/1.1 201 Created\r\nLocation: /x\r\n\r\n"},
      {"http/2 gets a version and a phrase",
       {"HTTP/2 200 \r\n", "content-type: text/html\r\n", "\r\n"}, false,
       "HTTP/2.0 200 OK\r\nContent-Type: text/html\r\n\r\n"},
      {"chunked framing dropped",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 10\r\n", "X: y\r\n", "\r\n"},
       false, "HTTP/1.1 200 OK\r\nX: y\r\n\r\n"},
      {"decoded by the client",
       {"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 10\r\n", "Vary: x\r\n", "\r\n"},
       true, "HTTP/1.1 200 OK\r\nVary: x\r\n\r\n"},
      {"encoding the request asked for stays",
       {"HTTP/1.1 200 OK\r\n", "Content-Encoding: gzip\r\n", "Content-Length: 10\r\n", "\r\n"}, false,
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n"},
      {"folded value", {"HTTP/1.1 200 OK\r\n", "X-Long: a\r\n", "\tb\r\n", "\r\n"}, false,
       "HTTP/1.1 200 OK\r\nX-Long: a b\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(headText(c.lines, c.clientAsked), c.want) << c.name;
}

TEST(ResponseHeadReader, LinesAfterTheHeadAreTrailers) {
  ResponseHeadReader r;
  r.AddLine("HTTP/1.1 200 OK\r\n");
  // The status line alone does not finish a head; the blank line does.
  EXPECT_FALSE(r.Complete());
  r.AddLine("A: 1\r\n");
  r.AddLine("\r\n");
  ASSERT_TRUE(r.Complete());
  EXPECT_EQ(r.StatusCode(), 200);
  r.AddLine("X-Trailer: t\r\n");
  r.AddLine("\r\n");
  // Lines added after completion must not change the stored head, so the count stays at one field.
  EXPECT_EQ(HeaderGet(r.Head().Header, "X-Trailer"), nullptr);
  EXPECT_EQ(r.Head().Header.size(), 1u);
}

// A code without a known phrase gives an empty string, not an error.
TEST(StatusReason, KnownAndUnknown) {
  EXPECT_EQ(StatusReason(200), "OK");
  EXPECT_EQ(StatusReason(302), "Found");
  EXPECT_EQ(StatusReason(511), "Network Authentication Required");
  EXPECT_EQ(StatusReason(299), "");
}

}  // namespace
}  // namespace burrow::tunnel
