// Reads arbitrary bytes as a request head on the HTTP proxy port, and
// replays their lines as header operations against a plain model. The head
// must not depend on bytes after its block, a head cut short must say so,
// and a header block written back out must read in as the same fields: the
// server forwards what the parser kept, one line per value.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/http_utils.hpp"

using namespace burrow;
using namespace burrow::tunnel;

namespace {

// The line of the broken invariant tells one fault from another.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken at %s:%d\n", __FILE__, line);
  std::abort();
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z'; }

template <typename F>
std::string Map(std::string_view s, F f) {
  std::string out(s);
  for (char& c : out) c = f(c);
  return out;
}

// RFC 9110 tchar.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (IsLetter(c) || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void CheckCanonical(std::string_view name) {
  const std::string key = CanonicalHeaderKey(name);
  Check(CanonicalHeaderKey(key) == key);
  if (!IsToken(name)) {
    Check(key == name);
    return;
  }
  Check(key.size() == name.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    Check(AsciiLower(key[i]) == AsciiLower(name[i]));
    if (!IsLetter(key[i])) continue;
    const bool starts = i == 0 || key[i - 1] == '-';
    Check(starts ? key[i] == AsciiUpper(key[i]) : key[i] == AsciiLower(key[i]));
  }
  Check(CanonicalHeaderKey(Map(name, AsciiLower)) == key);
  Check(CanonicalHeaderKey(Map(name, AsciiUpper)) == key);
}

// Names canonical, each once.
void CheckHeaderShape(const HttpHeader& h) {
  for (std::size_t i = 0; i < h.size(); ++i) {
    Check(CanonicalHeaderKey(h[i].Name) == h[i].Name);
    for (std::size_t j = 0; j < i; ++j) Check(h[j].Name != h[i].Name);
  }
}

// Each line is one operation on `h` and on the model: its first byte picks
// add, get or delete; a name and a value follow, split at the first ":".
void ReplayHeaderOps(std::string_view text) {
  enum Op { kAdd, kGet, kDel, kOps };
  HttpHeader h;
  std::vector<std::pair<std::string, std::vector<std::string>>> model;
  const auto find = [&](const std::string& key) {
    auto it = model.begin();
    while (it != model.end() && it->first != key) ++it;
    return it;
  };
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (line.empty()) continue;
    const int op = static_cast<unsigned char>(line[0]) % kOps;
    line.remove_prefix(1);
    const std::string_view name = line.substr(0, line.find(':'));
    const std::string value(line.substr(std::min(line.size(), name.size() + 1)));
    const std::string key = CanonicalHeaderKey(name);
    auto it = find(key);
    switch (op) {
      case kAdd: {
        const std::string& stored = HeaderAdd(h, name, value);
        Check(stored == value);
        if (it == model.end()) {
          model.push_back({key, {value}});
        } else {
          it->second.push_back(value);
        }
        const std::string* first = HeaderGet(h, name);
        Check(first && *first == find(key)->second.front());
        break;
      }
      case kGet: {
        const std::string* got = HeaderGet(h, name);
        Check((got != nullptr) == (it != model.end()));
        if (got) Check(*got == it->second.front());
        if (IsToken(name)) {
          // Any spelling of a field name finds the same field.
          Check(HeaderGet(h, Map(name, AsciiLower)) == got);
          Check(HeaderGet(h, Map(name, AsciiUpper)) == got);
        }
        break;
      }
      case kDel:
        Check(HeaderDel(h, name) == (it != model.end()));
        if (it != model.end()) model.erase(it);
        Check(!HeaderGet(h, name) && !HeaderDel(h, name));
        break;
    }
    CheckHeaderShape(h);
    Check(h.size() == model.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
      Check(h[i].Name == model[i].first && h[i].Values == model[i].second);
    }
  }
}

bool SameHead(const HttpRequestHead& a, const HttpRequestHead& b) {
  if (a.Method != b.Method || a.Url != b.Url || a.Proto != b.Proto || a.Scheme != b.Scheme ||
      a.Host != b.Host || a.ContentLength != b.ContentLength || a.Header.size() != b.Header.size())
    return false;
  for (std::size_t i = 0; i < a.Header.size(); ++i) {
    if (a.Header[i].Name != b.Header[i].Name || a.Header[i].Values != b.Header[i].Values) return false;
  }
  return true;
}

// The header block as the server forwards it, read back as the forwarding
// client delivers a response head.
void CheckWrittenBack(const HttpRequestHead& req) {
  const HttpResponseHead resp{req.Proto, "200 OK", req.Header};
  std::string out;
  HttpRespHeader(out, resp);
  Check(out.starts_with(req.Proto + " 200 OK\r\n") && out.ends_with("\r\n\r\n"));
  std::size_t values = 0;
  for (const auto& f : req.Header) values += f.Values.size();
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  Check(lines == values + 2);

  ResponseHeadReader reader;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t end = rest.find('\n') + 1;
    reader.AddLine(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  Check(reader.Complete() && reader.StatusCode() == 200);
  const HttpResponseHead& back = reader.Head();
  Check(back.Proto == req.Proto && back.Status == "200 OK" && back.Header.size() == req.Header.size());
  for (std::size_t i = 0; i < back.Header.size(); ++i) {
    Check(back.Header[i].Name == req.Header[i].Name);
    Check(back.Header[i].Values.size() == req.Header[i].Values.size());
    // A folded line of blanks leaves a blank at the end of a value, which
    // a reader drops.
    for (std::size_t j = 0; j < back.Header[i].Values.size(); ++j) {
      Check(TrimBlanks(back.Header[i].Values[j]) == TrimBlanks(req.Header[i].Values[j]));
    }
  }
}

void CheckRequestHead(std::string_view text) {
  HttpRequestHead req;
  const Error err = ParseRequestHead(text, req);
  if (text.empty()) Check(err && err.Text() == "EOF");
  if (err) return;

  CheckHeaderShape(req.Header);
  Check(!HeaderGet(req.Header, "Host"));
  for (char c : req.Scheme) Check(c == AsciiLower(c));
  if (!req.Scheme.empty()) {
    Check(Map(std::string_view(req.Url).substr(0, req.Scheme.size() + 1), AsciiLower) == req.Scheme + ":");
  }
  const std::string* length = HeaderGet(req.Header, "Content-Length");
  Check(req.ContentLength.has_value() == (length != nullptr));
  if (req.ContentLength) {
    const std::string_view text = TrimBlanks(*length);
    std::int64_t n = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    Check(ec == std::errc() && end == text.data() + text.size() && n == *req.ContentLength && n >= 0);
  }
  (void)ClientAsksGzip(req);

  // What follows the block is not read, and a head cut short after its
  // request line is incomplete, or already whole.
  HttpRequestHead longer;
  Check(!ParseRequestHead(std::string(text) + std::string(text), longer) && SameHead(req, longer));
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd != std::string_view::npos) {
    for (const std::size_t k : {lineEnd + 1, (lineEnd + 1 + text.size()) / 2, text.size() - 1}) {
      if (k <= lineEnd || k >= text.size()) continue;
      HttpRequestHead cut;
      const Error cutErr = ParseRequestHead(text.substr(0, k), cut);
      Check(cutErr ? cutErr.Text() == "unexpected EOF" : SameHead(req, cut));
    }
  }

  CheckWrittenBack(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRequestHead(text);
  ReplayHeaderOps(text);
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find_first_of(":\n"));
    CheckCanonical(line);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  return 0;
}
