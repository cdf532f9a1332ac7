// The texts the HTTP proxy port derives from a request: the target address
// of its URL, and the request head that the server parses.

#include "tunnel/http_proxy_request.hpp"

#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "tunnel/http_utils.hpp"

namespace burrow::tunnel::httpproxy {
namespace {

boost::urls::url parse(std::string_view target) {
  auto r = boost::urls::parse_uri_reference(target);
  EXPECT_TRUE(r) << target;
  return r ? boost::urls::url(*r) : boost::urls::url();
}

TEST(HttpProxyHead, ParseUrlGivesHostAndPort) {
  struct Case {
    std::string_view url;
    std::string_view address;
    std::string_view text;  // empty: the URL as given
  } cases[] = {
      {"http://example.com/", "example.com:80", ""},
      {"http://example.com", "example.com:80", ""},
      {"http://example.com:8080/a?b=1", "example.com:8080", ""},
      {"http://example.com:/", "example.com:80", ""},
      {"http://user:secret@example.com:81/", "example.com:81", ""},
      {"http://127.0.0.1:3128/", "127.0.0.1:3128", ""},
      {"http://[::1]:8080/", "[::1]:8080", ""},
      {"http://[2001:db8::1]/", "[2001:db8::1]:80", ""},
      {"HTTP://Example.com/", "Example.com:80", "http://Example.com/"},
      // the scheme does not choose the port
      {"https://example.com/", "example.com:80", ""},
      // a bare name and port 80 reads as scheme and opaque part
      {"example.com:80", "example.com:80", ""},
      {"Example.com:80", "example.com:80", "example.com:80"},
  };
  for (const auto& c : cases) {
    auto [address, text] = parseUrl("GET", "HTTP/1.1", parse(c.url));
    EXPECT_EQ(address, c.address) << c.url;
    EXPECT_EQ(text, c.text.empty() ? c.url : c.text) << c.url;
  }
}

Request sampleRequest() {
  Request req;
  req.Method = "POST";
  req.Url = parse("http://example.com:8080/upload?x=1&y=%20");
  req.Proto = "HTTP/1.1";
  req.Header = {{"User-Agent", "curl/7.88.1"},
                {"Content-Length", "11"},
                {"X-Two", "first"},
                {"x-two", "second, with comma"},
                {"Proxy-Connection", "Keep-Alive"}};
  return req;
}

TEST(HttpProxyHead, RequestHeaderIsTheLineTheFieldsInLowerCaseAndAnEmptyLine) {
  std::string head = "kept: ";
  HttpRequestHeader(head, sampleRequest());
  EXPECT_EQ(head,
            "kept: "
            "POST http://example.com:8080/upload?x=1&y=%20 HTTP/1.1\r\n"
            "user-agent: curl/7.88.1\r\n"
            "content-length: 11\r\n"
            "x-two: first\r\n"
            "x-two: second, with comma\r\n"
            "proxy-connection: Keep-Alive\r\n"
            "\r\n");
}

TEST(HttpProxyHead, RequestHeaderWritesTheUrlInAbsoluteFormWithALowerCaseScheme) {
  struct Case {
    std::string_view url;
    std::string_view line;
  } cases[] = {
      {"HTTP://Example.com/A", "GET http://Example.com/A HTTP/1.0\r\n"},
      {"http://example.com", "GET http://example.com HTTP/1.0\r\n"},
      {"http://[::1]:8080/p#f", "GET http://[::1]:8080/p#f HTTP/1.0\r\n"},
      {"example.com:80", "GET example.com:80 HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.Method = "GET";
    req.Url = parse(c.url);
    req.Proto = "HTTP/1.0";
    std::string head;
    HttpRequestHeader(head, req);
    EXPECT_EQ(head, std::string(c.line) + "\r\n") << c.url;
  }
}

// The other end reads this text back with its own parser.
TEST(HttpProxyHead, ServerReadsTheRequestHeaderBack) {
  std::string head;
  HttpRequestHeader(head, sampleRequest());
  HttpRequestHead parsed;
  ASSERT_FALSE(ParseRequestHead(head, parsed));
  EXPECT_EQ(parsed.Method, "POST");
  EXPECT_EQ(parsed.Url, "http://example.com:8080/upload?x=1&y=%20");
  EXPECT_EQ(parsed.Proto, "HTTP/1.1");
  EXPECT_EQ(parsed.Scheme, "http");
  EXPECT_EQ(parsed.Host, "example.com:8080");
  ASSERT_TRUE(parsed.ContentLength);
  EXPECT_EQ(*parsed.ContentLength, 11);
  const std::string* ua = HeaderGet(parsed.Header, "User-Agent");
  ASSERT_TRUE(ua);
  EXPECT_EQ(*ua, "curl/7.88.1");
  bool two = false;
  for (const auto& f : parsed.Header) {
    if (f.Name != "X-Two") continue;
    two = true;
    EXPECT_EQ(f.Values, (std::vector<std::string>{"first", "second, with comma"}));
  }
  EXPECT_TRUE(two);
}

}  // namespace
}  // namespace burrow::tunnel::httpproxy
