#include "tunnel/messages.hpp"

#include <charconv>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/cpu_features.hpp"
#include "base/json_text.hpp"

namespace burrow::tunnel {

namespace json = boost::json;

namespace {

// ---------------------------------------------------------------- encoding

constexpr std::string_view kIdOpen = "{\"id\":\"";
constexpr std::string_view kDataOpen = "\",\"type\":\"data\",\"data\":{\"tag\":";
constexpr std::string_view kBase64Open = ",\"base64\":\"";
constexpr std::string_view kDataClose = "\"}}\n";
constexpr std::size_t kMaxInt64Digits = 20;  // "-9223372036854775808"

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

std::string Envelope(const SortableId& id, std::string_view type) {
  std::string out;
  out.reserve(96);
  out += kIdOpen;
  id.AppendTo(out);
  out += "\",\"type\":\"";
  out += type;
  out += "\",\"data\":";
  return out;
}

// ---------------------------------------------------------------- fast path

bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

#if defined(__x86_64__)
// Skips whole 64-byte blocks without a byte that ends a plain string; the
// SSE2 loop then finds the exact place. Base64 data strings are most of
// every bulk message, so this scan runs over nearly every byte received.
// Bytes that end a plain string: '"', '\\', and (signed compare) below 0x20
// or from 0x80 on.
__attribute__((target("avx2"))) inline __m256i PlainStringStops(const char* at) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
      _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v));
}

__attribute__((target("avx2"))) const char* SkipPlainBlocksAvx2(const char* p, const char* end) {
  while (end - p >= 64) {
    const __m256i m = _mm256_or_si256(PlainStringStops(p), PlainStringStops(p + 32));
    if (!_mm256_testz_si256(m, m)) break;
    p += 64;
  }
  return p;
}
#endif

// Finds the closing quote of a string body that starts at `p` and holds only
// bytes that stand for themselves in JSON (0x20..0x7F without '"' and '\').
// Returns nullptr when an escape, a control or a non-ASCII byte comes first,
// or when the text ends.
const char* FindPlainStringEnd(const char* p, const char* end) {
#if defined(__x86_64__)
  if (cpu::HasAvx2()) p = SkipPlainBlocksAvx2(p, end);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: below 0x20 and 0x80 and above both count as "less".
  const __m128i space = _mm_set1_epi8(0x20);
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, space));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (end - p >= 64) {
    const unsigned a = special(p), b = special(p + 16), c = special(p + 32), d = special(p + 48);
    if ((a | b | c | d) == 0) {
      p += 64;
      continue;
    }
    const std::uint64_t all = std::uint64_t{a} | std::uint64_t{b} << 16 | std::uint64_t{c} << 32 |
                              std::uint64_t{d} << 48;
    p += __builtin_ctzll(all);
    return *p == '"' ? p : nullptr;
  }
  while (end - p >= 16) {
    if (const unsigned m = special(p)) {
      p += __builtin_ctz(m);
      return *p == '"' ? p : nullptr;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20 || c >= 0x80 || c == '\\') return nullptr;
  }
  return nullptr;
}

// Reads the exact byte layout our peers write. Every method returns false
// when the text differs from that layout in any way; the caller then takes
// the general path, so nothing here decides about errors.
class ShapeReader {
 public:
  explicit ShapeReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  const char* Pos() const { return p_; }

  bool Literal(std::string_view lit) {
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0)
      return false;
    p_ += lit.size();
    return true;
  }

  // The rest of a string whose opening quote has been read.
  bool PlainString(std::string_view& out) {
    const char* close = FindPlainStringEnd(p_, end_);
    if (!close) return false;
    out = std::string_view(p_, static_cast<std::size_t>(close - p_));
    p_ = close + 1;
    return true;
  }

  // An integer literal short enough never to overflow; "-0" is left to the
  // general path.
  bool SmallInt(std::int64_t& out) {
    constexpr int kMaxDigits = 18;
    const bool negative = p_ < end_ && *p_ == '-';
    const char* q = p_ + (negative ? 1 : 0);
    if (q >= end_ || *q < '0' || *q > '9') return false;
    if (*q == '0') {
      if (negative) return false;
      out = 0;
      p_ = q + 1;
      return true;
    }
    std::int64_t v = 0;
    int digits = 0;
    for (; q < end_ && *q >= '0' && *q <= '9'; ++q) {
      if (++digits > kMaxDigits) return false;
      v = v * 10 + (*q - '0');
    }
    out = negative ? -v : v;
    p_ = q;
    return true;
  }

  bool AtEndAfterSpace() {
    while (p_ < end_ && IsJsonSpace(*p_)) ++p_;
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;
};

// {"tag":INT,"base64":"PLAIN"}
bool ReadProxyDataShape(ShapeReader& r, std::int64_t& tag, std::string_view& base64) {
  return r.Literal("{\"tag\":") && r.SmallInt(tag) && r.Literal(",\"base64\":\"") && r.PlainString(base64) &&
         r.Literal("}");
}

// ---------------------------------------------------------------- general path

const char* KindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error Unmarshal(const json::value& v, std::string_view into) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {}", KindName(v.kind()), into));
}

Error UnmarshalNumber(const json::value& v, std::string_view into) {
  std::string text = v.is_double() ? fmt::format("{}", v.get_double()) : fmt::format("{}", v.get_uint64());
  return Error::New(fmt::format("json: cannot unmarshal number {} into {}", text, into));
}

// Parses one whole JSON text into storage that lives as long as `mr`.
Error ParseJson(std::string_view text, json::monotonic_resource& mr, json::value& out) {
  unsigned char stack[512];
  json::parser p(json::storage_ptr(), json::parse_options{}, stack, sizeof stack);
  p.reset(json::storage_ptr(&mr));
  json::error_code ec;
  const std::size_t n = p.write(text.data(), text.size(), ec);
  if (ec) return Error::New(fmt::format("json: {} at input byte {}", ec.message(), n));
  out = p.release();
  return {};
}

// Field readers: a null value leaves the field as it is.
Error ReadString(const json::object& obj, std::string_view key, std::string_view field, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Unmarshal(*v, fmt::format("{} of type string", field));
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

Error ReadInt(const json::object& obj, std::string_view key, std::string_view field, std::int64_t& out) {
  const json::value* v = obj.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  const std::string into = fmt::format("{} of type int64", field);
  if (v->is_uint64() || v->is_double()) return UnmarshalNumber(*v, into);
  return Unmarshal(*v, into);
}

Error ReadBool(const json::object& obj, std::string_view key, std::string_view field, bool& out) {
  const json::value* v = obj.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_bool()) return Unmarshal(*v, fmt::format("{} of type bool", field));
  out = v->get_bool();
  return {};
}

// Parses a payload; `obj` is null for a null or absent payload.
Error ParsePayload(std::string_view data, std::string_view into, json::monotonic_resource& mr, json::value& v,
                   const json::object*& obj) {
  obj = nullptr;
  if (data.empty()) return {};
  if (Error err = ParseJson(data, mr, v)) return err;
  if (v.is_null()) return {};
  if (!v.is_object()) return Unmarshal(v, into);
  obj = &v.get_object();
  return {};
}

}  // namespace

// ---------------------------------------------------------------- encoders

std::string EncodeEst(const SortableId& id, const ProxyEstMessage& est) {
  std::string out = Envelope(id, TypeEst);
  out += "{\"proxy_type\":";
  fmt::format_to(std::back_inserter(out), "{}", est.Type);
  out += ",\"addr\":";
  AppendJsonString(out, est.Addr);
  out += est.WithData ? ",\"with_data\":true" : ",\"with_data\":false";
  out += ",\"base64\":";
  AppendJsonString(out, est.DataBase64);
  out += "}}\n";
  return out;
}

std::string EncodeFinish(const SortableId& id) {
  std::string out = Envelope(id, TypeFinish);
  out += "null}\n";
  return out;
}

std::string EncodeHeartBeat() {
  return std::string(R"({"id":"000000000000000000000000000","type":"heart_beat","data":null})"
                     "\n");
}

void EncodeDataMessage(std::string& out, const SortableId& id, std::int64_t tag,
                       std::span<const std::uint8_t> bytes) {
  char tagText[kMaxInt64Digits];
  const auto tagEnd = std::to_chars(tagText, tagText + sizeof tagText, tag).ptr;
  const auto tagSize = static_cast<std::size_t>(tagEnd - tagText);
  const std::size_t b64Size = base64::EncodedSize(bytes.size());
  const std::size_t total = kIdOpen.size() + SortableId::kTextSize + kDataOpen.size() + tagSize +
                            kBase64Open.size() + b64Size + kDataClose.size();
  // Every byte is written below; shrinking or growing to the exact size
  // fills only bytes that did not exist before.
  out.resize(total);
  char* p = Put(out.data(), kIdOpen);
  id.EncodeTo(p);
  p += SortableId::kTextSize;
  p = Put(p, kDataOpen);
  p = Put(p, std::string_view(tagText, tagSize));
  p = Put(p, kBase64Open);
  base64::Encode(bytes, p);
  p += b64Size;
  Put(p, kDataClose);
}

// ---------------------------------------------------------------- decoder

Error MessageDecoder::DecodeEnvelope(std::string_view text, WebSocketMessageView& out) {
  out = WebSocketMessageView{};
  ShapeReader r(text);
  std::string_view id, type;
  if (r.Literal(kIdOpen) && r.PlainString(id) && r.Literal(",\"type\":\"") && r.PlainString(type) &&
      r.Literal(",\"data\":")) {
    const char* dataStart = r.Pos();
    bool shaped = false;
    if (r.Literal("null")) {
      shaped = true;
    } else if (ReadProxyDataShape(r, out.dataTag_, out.dataBase64_)) {
      shaped = out.dataSplit_ = true;
    }
    const char* dataEnd = r.Pos();
    if (shaped && r.Literal("}") && r.AtEndAfterSpace()) {
      out.Id = id;
      out.Type = type;
      out.Data = std::string_view(dataStart, static_cast<std::size_t>(dataEnd - dataStart));
      return {};
    }
    out = WebSocketMessageView{};
  }
  return decodeEnvelopeSlow(text, out);
}

Error MessageDecoder::decodeEnvelopeSlow(std::string_view text, WebSocketMessageView& out) {
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  if (Error err = ParseJson(text, mr, v)) return err;
  if (!v.is_object()) return Unmarshal(v, "WebSocketMessage");
  const json::object& obj = v.get_object();
  id_.clear();
  type_.clear();
  data_.clear();
  if (Error err = ReadString(obj, "id", "WebSocketMessage.id", id_)) return err;
  if (Error err = ReadString(obj, "type", "WebSocketMessage.type", type_)) return err;
  if (const json::value* data = obj.if_contains("data")) data_ = json::serialize(*data);
  out.Id = id_;
  out.Type = type_;
  out.Data = data_;
  return {};
}

Error MessageDecoder::DecodeProxyData(const WebSocketMessageView& msg, ProxyDataView& out) {
  if (msg.dataSplit_) {
    out.Tag = msg.dataTag_;
    out.DataBase64 = msg.dataBase64_;
    return {};
  }
  return DecodeProxyData(msg.Data, out);
}

Error MessageDecoder::DecodeProxyData(std::string_view data, ProxyDataView& out) {
  out = ProxyDataView{};
  ShapeReader r(data);
  std::int64_t tag = 0;
  std::string_view base64;
  if (ReadProxyDataShape(r, tag, base64) && r.AtEndAfterSpace()) {
    out.Tag = tag;
    out.DataBase64 = base64;
    return {};
  }
  return decodeProxyDataSlow(data, out);
}

Error MessageDecoder::decodeProxyDataSlow(std::string_view data, ProxyDataView& out) {
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  const json::object* obj = nullptr;
  if (Error err = ParsePayload(data, "ProxyData", mr, v, obj)) return err;
  base64_.clear();
  if (!obj) return {};
  if (Error err = ReadInt(*obj, "tag", "ProxyData.tag", out.Tag)) return err;
  if (Error err = ReadString(*obj, "base64", "ProxyData.base64", base64_)) return err;
  out.DataBase64 = base64_;
  return {};
}

Error MessageDecoder::DecodeEst(std::string_view data, ProxyEstMessage& out) {
  out = ProxyEstMessage{};
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  const json::object* obj = nullptr;
  if (Error err = ParsePayload(data, "ProxyEstMessage", mr, v, obj)) return err;
  if (!obj) return {};
  if (Error err = ReadInt(*obj, "proxy_type", "ProxyEstMessage.proxy_type", out.Type)) return err;
  if (Error err = ReadString(*obj, "addr", "ProxyEstMessage.addr", out.Addr)) return err;
  if (Error err = ReadBool(*obj, "with_data", "ProxyEstMessage.with_data", out.WithData)) return err;
  return ReadString(*obj, "base64", "ProxyEstMessage.base64", out.DataBase64);
}

Error DecodeMessage(std::string_view text, WebSocketMessage& out) {
  MessageDecoder decoder;
  WebSocketMessageView view;
  Error err = decoder.DecodeEnvelope(text, view);
  out.Id = view.Id;
  out.Type = view.Type;
  out.Data = view.Data;
  return err;
}

Error DecodeProxyData(std::string_view data, ProxyData& out) {
  MessageDecoder decoder;
  ProxyDataView view;
  Error err = decoder.DecodeProxyData(data, view);
  out.Tag = view.Tag;
  out.DataBase64 = view.DataBase64;
  return err;
}

}  // namespace burrow::tunnel
