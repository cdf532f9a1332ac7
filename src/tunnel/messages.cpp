/*
 * Builds tunnel messages as one-line JSON and takes received ones apart. The encoders join fixed
 * pieces of key text around the id and payload. Decoding first tries to match the exact compact
 * shape, which yields views into the input; on a mismatch the same text goes to the general JSON
 * functions, whose results land in the decoder's own strings. DecodeEnvelope runs first, and its
 * view can carry an already split tag and base64 text on to DecodeProxyData, which then parses
 * nothing.
 */
#include "tunnel/messages.hpp"

#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "tunnel/json_scan.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/messages_json.hpp"

namespace burrow::tunnel {

namespace {

// ---------------------------------------------------------------- encoding

constexpr std::string_view kIdOpen = "{\"id\":\"";
constexpr std::string_view kDataOpen = "\",\"type\":\"data\",\"data\":{\"tag\":";
constexpr std::string_view kBase64Open = ",\"base64\":\"";
constexpr std::string_view kDataClose = "\"}}\n";
constexpr std::size_t kMaxInt64Digits = 20;  // "-9223372036854775808"

// Returns the position after the copied text, for the next piece. It checks no bounds, so the
// caller must have sized the buffer.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Leaves the outer object open after its "data" key, so the caller must append a payload, one
// closing brace and the line feed. The type goes in unescaped.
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

// {"tag":INT,"base64":"PLAIN"}
bool ReadProxyDataShape(ShapeReader& r, std::int64_t& tag, std::string_view& base64) {
  return r.Literal("{\"tag\":") && r.SmallInt(tag) && r.Literal(",\"base64\":\"") && r.PlainString(base64) &&
         r.Literal("}");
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
  // Twenty characters hold every int64, so the conversion cannot run out of room and only its end
  // pointer is used.
  const auto tagEnd = std::to_chars(tagText, tagText + sizeof tagText, tag).ptr;
  const auto tagSize = static_cast<std::size_t>(tagEnd - tagText);
  const std::size_t b64Size = base64::EncodedSize(bytes.size());
  // Must equal what the steps below write: less overruns the string, more leaves stray bytes at
  // its end. Tag 0 with 3 payload bytes gives 7 + kTextSize + 30 + 1 + 11 + 4 + 4, so kTextSize +
  // 57.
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
    // An "est" payload starts with another key, so it matches neither shape and goes to the
    // general path.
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
    // A payload can match while the text after it does not; without this reset dataSplit_ would
    // stay set and DecodeProxyData would use a half-matched message.
    out = WebSocketMessageView{};
  }
  if (Error err = DecodeEnvelopeJson(text, id_, type_, data_)) return err;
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
  // Read into locals, so that a partial match cannot leave a tag in `out`: the general path keeps
  // whatever Tag holds when the key is absent.
  std::int64_t tag = 0;
  std::string_view base64;
  if (ReadProxyDataShape(r, tag, base64) && r.AtEndAfterSpace()) {
    out.Tag = tag;
    out.DataBase64 = base64;
    return {};
  }
  if (Error err = DecodeProxyDataJson(data, out.Tag, base64_)) return err;
  out.DataBase64 = base64_;
  return {};
}

Error MessageDecoder::DecodeEst(std::string_view data, ProxyEstMessage& out) {
  out = ProxyEstMessage{};
  return DecodeEstJson(data, out);
}

void MessageDecoder::ReleaseLarge() {
  ReleaseIfLarge(id_);
  ReleaseIfLarge(type_);
  ReleaseIfLarge(data_);
  ReleaseIfLarge(base64_);
}

void ReleaseIfLarge(std::string& s) {
  // Swapping with a temporary gives the buffer to an object that dies at once; clear() would keep
  // the capacity.
  if (s.capacity() > kRetainedMessageBufferBytes) std::string().swap(s);
}

// Each copies its view whole, also after a failed step; a field added to
// the owning form and left out here is a missing-initializer warning.
Error DecodeMessage(std::string_view text, WebSocketMessage& out) {
  MessageDecoder decoder;
  WebSocketMessageView v;
  Error err = decoder.DecodeEnvelope(text, v);
  // The views may point into the local decoder, so they must be copied before it goes.
  out = {std::string(v.Id), std::string(v.Type), std::string(v.Data)};
  return err;
}

Error DecodeProxyData(std::string_view data, ProxyData& out) {
  MessageDecoder decoder;
  ProxyDataView v;
  Error err = decoder.DecodeProxyData(data, v);
  out = {v.Tag, std::string(v.DataBase64)};
  return err;
}

}  // namespace burrow::tunnel
