#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace burrow::tunnel {

// The canonical form of a header field name: the first letter and every
// letter after a "-" in upper case, the rest in lower case
// ("content-type" gives "Content-Type"). A name holding a byte that may not
// appear in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A header block by field name, values in their order. Names are
// canonical; each name appears once.
struct HeaderField {
  std::string Name;
  std::vector<std::string> Values;
};
using HttpHeader = std::vector<HeaderField>;

// `name` is canonicalised first by each of these. HeaderAdd returns the
// stored value.
std::string& HeaderAdd(HttpHeader& h, std::string_view name, std::string value);
// The first value, or nullptr.
const std::string* HeaderGet(const HttpHeader& h, std::string_view name);
bool HeaderDel(HttpHeader& h, std::string_view name);

// An HTTP/1.x request head as the client's HTTP proxy front end sends it.
struct HttpRequestHead {
  std::string Method;
  std::string Url;    // the request-line target, as written
  std::string Proto;  // such as "HTTP/1.1"
  std::string Scheme; // of Url, lower case; "" when Url has none
  // The host of Url, or else the Host field's value.
  std::string Host;
  // Every field but Host, which has been taken out.
  HttpHeader Header;
  // The body length the head states; nullopt when it states none (no
  // Content-Length, or a chunked body).
  std::optional<std::int64_t> ContentLength;
};

// Parses the request line and header block; bytes after the block are not
// looked at. Empty input gives "EOF", a head cut short "unexpected EOF".
Error ParseRequestHead(std::string_view text, HttpRequestHead& out);

// Whether the forwarding client asks for gzip itself (and then decodes the
// body): only when the request leaves the encoding open, asks for no range
// and is not HEAD.
bool ClientAsksGzip(const HttpRequestHead& req);

struct HttpResponseHead {
  std::string Proto;   // such as "HTTP/1.1"
  std::string Status;  // code and reason phrase, such as "200 OK"
  HttpHeader Header;
};

// Appends the status line, one line per field value and the empty line.
void HttpRespHeader(std::string& buffer, const HttpResponseHead& resp);

// The reason phrase of a status code, or "" for a code without one.
std::string_view StatusReason(int code);

// Collects the header lines of a response as the HTTP client delivers them
// (status line first, one field per line, an empty line at the end; line
// endings optional) into the head of the final response. Interim (1xx)
// heads are skipped; lines after the final head (trailers) are ignored.
class ResponseHeadReader {
 public:
  ResponseHeadReader() = default;
  ResponseHeadReader(const ResponseHeadReader&) = delete;
  ResponseHeadReader& operator=(const ResponseHeadReader&) = delete;

  void AddLine(std::string_view line);
  bool Complete() const { return complete_; }
  int StatusCode() const { return code_; }
  HttpResponseHead& Head() { return head_; }

  // What the forwarded head keeps once the client has removed the framing:
  // no Transfer-Encoding (nor a Content-Length beside it); and when the
  // client asked for the encoding itself and decoded the body, no
  // Content-Encoding and no Content-Length.
  void DropFraming(bool clientDecoded);

 private:
  HttpResponseHead head_;
  int code_ = 0;
  bool complete_ = false;
  // The value a folded line continues; valid until the next field is added.
  std::string* lastValue_ = nullptr;
};

}  // namespace burrow::tunnel
