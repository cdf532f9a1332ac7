/*
 * Turns HTTP/1.x head text into structures and back without touching a socket. A request head is
 * cut into lines, its target taken apart and its fields gathered under canonical names, after
 * which Host and a chunked encoding are pulled out of the field list. A response head is built
 * line by line in ResponseHeadReader, which keeps its state between calls and can then shed its
 * framing fields before HttpRespHeader writes it out. The parsing helpers return views into the
 * caller's text, so only what is copied into the output structures outlives that text.
 */
#include "tunnel/http_utils.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/go_quote.hpp"

namespace burrow::tunnel {

namespace {

// RFC 9110 token characters, which alone may form a field name or method.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// An empty name is no token, so a header line that starts with its colon is refused too.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

std::string_view trimSpace(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Takes off at most one line feed and then one carriage return, in that order: "a\r\n", "a\n" and
// "a\r" all give "a".
std::string_view chompLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Takes the next line off `text`; false when no line feed ends it.
bool nextLine(std::string_view& text, std::string_view& line) {
  // On false both views are left as they were, which lets ParseRequestHead take the remainder as
  // its request line.
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  line = chompLine(text.substr(0, lf + 1));
  text.remove_prefix(lf + 1);
  return true;
}

// The size is tested first, so the indexing stays in range. "HTTP/1.1" passes; "HTTP/2" and
// "HTTP/1.10" fail on length.
bool validVersion(std::string_view v) {
  // "HTTP/" digit "." digit
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) &&
         v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7]));
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

Error badUrl(std::string_view url) {
  return Error::New(fmt::format("parse {}: invalid URI for request", GoQuote(url)));
}

// Accepts a path, "*", or an absolute URL; gives its scheme and host.
Error splitUrl(std::string_view url, std::string& scheme, std::string& host) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up could be negative and be taken for control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return Error::New(fmt::format("parse {}: net/url: invalid control character in URL", GoQuote(url)));
  }
  if (url.empty()) return badUrl(url);
  // Scheme and host stay empty here, so ParseRequestHead falls back on the Host field.
  if (url == "*" || url.front() == '/') return {};
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) return badUrl(url);
  scheme = ascii::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // A scheme without "//" has no authority: "mailto:a" gives the scheme "mailto" and no host.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  host.assign(authority);
  return {};
}

// Needs at least one value, which HeaderAdd ensures for the fields it stores. Repeated values must
// match as text once trimmed, so "5" beside "5" is accepted but "5" beside "05" is an error.
Error parseContentLength(const std::vector<std::string>& values, std::int64_t& out) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (trimSpace(values[i]) != trimSpace(values[0])) {
      std::string list;
      for (const auto& v : values) list += (list.empty() ? "" : " ") + GoQuote(v);
      return Error::New("http: message cannot contain multiple Content-Length headers; got [" + list + "]");
    }
  }
  std::string_view v = trimSpace(values[0]);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Overflow shows in `ec` and trailing text, as in "12a", in `end`. The digit test refuses "-0",
  // which from_chars would read as 0; it comes after the empty test because front() needs a
  // character.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0 ||
      !std::isdigit(static_cast<unsigned char>(v.front())))
    return Error::New("bad Content-Length " + GoQuote(values[0]));
  out = n;
  return {};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!isToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::ToUpper(c) : ascii::ToLower(c);
    // Only a "-" raises the next letter, so "ETAG" becomes "Etag" and "x-real-ip" becomes
    // "X-Real-Ip".
    upper = c == '-';
  }
  return out;
}

// A repeated name adds its value to the existing field, which keeps names unique and fields in
// order of first appearance. The returned reference may dangle after the next change to `h`, since
// either vector can reallocate.
std::string& HeaderAdd(HttpHeader& h, std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  for (auto& f : h) {
    if (f.Name == key) return f.Values.emplace_back(std::move(value));
  }
  h.push_back(HeaderField{std::move(key), {std::move(value)}});
  return h.back().Values.back();
}

const std::string* HeaderGet(const HttpHeader& h, std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : h) {
    if (f.Name == key && !f.Values.empty()) return &f.Values.front();
  }
  return nullptr;
}

// Removes the field with all its values; one erase is enough because HeaderAdd keeps names unique.
// Pointers from HeaderGet must not be used afterwards, as later fields shift down.
bool HeaderDel(HttpHeader& h, std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  auto it = std::find_if(h.begin(), h.end(), [&](const HeaderField& f) { return f.Name == key; });
  if (it == h.end()) return false;
  h.erase(it);
  return true;
}

// `out` is reset first and filled as parsing goes on, so after an error it may hold part of a
// head.
Error ParseRequestHead(std::string_view text, HttpRequestHead& out) {
  out = HttpRequestHead{};
  if (text.empty()) return Error::New("EOF");
  std::string_view line;
  if (!nextLine(text, line)) {
    // The request line alone, without its line end, still counts as one.
    line = chompLine(text);
    // With nothing left, a well-formed request line still ends in "unexpected EOF" when the field
    // loop asks for its first line.
    text = {};
  }
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Error::New("malformed HTTP request " + GoQuote(line));
  std::string_view method = line.substr(0, sp1);
  std::string_view url = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space counts as the version, so a target with a space in it fails
  // the version check.
  std::string_view proto = line.substr(sp2 + 1);
  if (!validVersion(proto)) return Error::New("malformed HTTP version " + GoQuote(proto));
  if (!isToken(method)) return Error::New("invalid method " + GoQuote(method));
  out.Method.assign(method);
  out.Url.assign(url);
  out.Proto.assign(proto);
  if (Error err = splitUrl(url, out.Scheme, out.Host)) return err;

  std::string* last = nullptr;  // the value a folded line continues
  for (;;) {
    if (!nextLine(text, line)) return Error::New("unexpected EOF");
    if (line.empty()) break;
    // Tested before the colon search, because a folded line may itself contain a colon. "A: x"
    // followed by "  y" gives the value "x y".
    if (line.front() == ' ' || line.front() == '\t') {
      if (!last) return Error::New("malformed MIME header initial line: " + std::string(line));
      *last += ' ';
      *last += trimSpace(line);
      continue;
    }
    auto colon = line.find(':');
    // The name is not trimmed, so a space before the colon makes the line malformed.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return Error::New("malformed MIME header line: " + std::string(line));
    last = &HeaderAdd(out.Header, line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
  }

  // The host of an absolute URL wins over the Host field. The value is copied before the field is
  // deleted, since HeaderGet points into the list.
  if (out.Host.empty()) {
    if (const std::string* host = HeaderGet(out.Header, "Host")) out.Host = *host;
  }
  HeaderDel(out.Header, "Host");

  if (const std::string* te = HeaderGet(out.Header, "Transfer-Encoding")) {
    if (!ascii::EqualFold(*te, "chunked")) return Error::New("unsupported transfer encoding: " + GoQuote(*te));
    // The body travels decoded; its length is unknown.
    HeaderDel(out.Header, "Transfer-Encoding");
    // A Content-Length beside a chunked body is dropped unread, and ContentLength stays nullopt.
    HeaderDel(out.Header, "Content-Length");
    return {};
  }
  for (const auto& f : out.Header) {
    // An exact comparison is enough because stored names are canonical. The field also stays in
    // the list once its number is taken.
    if (f.Name != "Content-Length") continue;
    std::int64_t n = 0;
    if (Error err = parseContentLength(f.Values, n)) return err;
    out.ContentLength = n;
  }
  return {};
}

// A field that is present but empty counts as absent.
bool ClientAsksGzip(const HttpRequestHead& req) {
  const std::string* ae = HeaderGet(req.Header, "Accept-Encoding");
  const std::string* range = HeaderGet(req.Header, "Range");
  return (!ae || ae->empty()) && (!range || range->empty()) && req.Method != "HEAD";
}

void HttpRespHeader(std::string& buffer, const HttpResponseHead& resp) {
  buffer += fmt::format("{} {}\r\n", resp.Proto, resp.Status);
  for (const auto& f : resp.Header) {
    // Repeated values keep separate lines instead of being joined by commas, which would break
    // fields such as Set-Cookie.
    for (const auto& v : f.Values) buffer += fmt::format("{}: {}\r\n", f.Name, v);
  }
  buffer += "\r\n";
}

std::string_view StatusReason(int code) {
  // Entries must stay in ascending order for the binary search, and the array size must match
  // their number: spare slots would hold code 0 at the end and break that order.
  static constexpr std::array<std::pair<int, std::string_view>, 62> kReasons{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  }};
  auto it = std::lower_bound(kReasons.begin(), kReasons.end(), code,
                             [](const auto& entry, int c) { return entry.first < c; });
  // lower_bound stops at the first code not below the one sought, so 306 lands on 307 and has to
  // be turned down here.
  if (it == kReasons.end() || it->first != code) return {};
  return it->second;
}

// Unlike ParseRequestHead this reports no errors: lines it cannot use are skipped.
void ResponseHeadReader::AddLine(std::string_view raw) {
  if (complete_) return;
  std::string_view line = chompLine(raw);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim one ends with its own empty line, so this is
    // either the first head or the one after it.
    head_ = HttpResponseHead{};
    // It pointed into the head that has just been replaced.
    lastValue_ = nullptr;
    auto sp = line.find(' ');
    std::string_view proto = line.substr(0, sp);
    std::string_view status = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    code_ = 0;
    // Reads at most three characters; without leading digits the code stays 0.
    std::from_chars(status.data(), status.data() + std::min<std::size_t>(3, status.size()), code_);
    if (proto.find('.') == std::string_view::npos) {
      // HTTP/2 and later carry no reason phrase and name no minor version.
      head_.Proto = std::string(proto) + ".0";
      // "HTTP/2 200" thus becomes "HTTP/2.0" with the status "200 OK".
      head_.Status = fmt::format("{} {}", code_, StatusReason(code_));
    } else {
      head_.Proto.assign(proto);
      head_.Status.assign(status);
    }
    return;
  }
  if (line.empty()) {
    // After an interim head such as 100 the reader stays open, and the next status line starts
    // afresh.
    if (code_ >= 200) complete_ = true;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!lastValue_) return;
    *lastValue_ += ' ';
    *lastValue_ += trimSpace(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  // Splits at the first colon, so a value such as a URL keeps its own.
  lastValue_ =
      &HeaderAdd(head_.Header, trimSpace(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
}

// Call it once the head is complete: the deletions can invalidate lastValue_, which AddLine no
// longer touches by then. A Content-Length goes with either field because it does not describe the
// decoded body.
void ResponseHeadReader::DropFraming(bool clientAskedEncoding) {
  if (HeaderDel(head_.Header, "Transfer-Encoding")) HeaderDel(head_.Header, "Content-Length");
  // The client decodes whatever encoding it knows once it has asked for
  // one, so the body arrives decoded.
  if (clientAskedEncoding && HeaderDel(head_.Header, "Content-Encoding"))
    HeaderDel(head_.Header, "Content-Length");
}

}  // namespace burrow::tunnel
