/*
 * Parses JSON text of any layout with Boost.JSON and copies the wanted fields out by key. Each
 * decoder parses the text, checks the kind of the top-level value and runs the field readers in
 * turn, returning at the first error, so fields read before it stay filled. The parsed tree dies
 * with the call, which is why results are copied into the caller's strings.
 */
#include "tunnel/messages_json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace burrow::tunnel {

namespace json = boost::json;

namespace {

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

// A number under "id", for one, gives "json: cannot unmarshal number into WebSocketMessage.id of
// type string".
Error Unmarshal(const json::value& v, std::string_view into) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {}", KindName(v.kind()), into));
}

// The value must be a double or a uint64: get_uint64 does not check the kind, and ReadInt sorts
// out the others first.
Error UnmarshalNumber(const json::value& v, std::string_view into) {
  std::string text = v.is_double() ? fmt::format("{}", v.get_double()) : fmt::format("{}", v.get_uint64());
  return Error::New(fmt::format("json: cannot unmarshal number {} into {}", text, into));
}

// Parses one whole JSON text into storage that lives as long as `mr`.
Error ParseJson(std::string_view text, json::monotonic_resource& mr, json::value& out) {
  unsigned char stack[512];
  json::parser p(json::storage_ptr(), json::parse_options{}, stack, sizeof stack);
  // Scratch work uses the 512-byte array; reset points the value being built at `mr` instead.
  p.reset(json::storage_ptr(&mr));
  json::error_code ec;
  // The text must be complete: write reports a cut-off text, or anything but white space after the
  // value, as an error.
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
  // Boost.JSON gives int64 for integers that fit, so 9223372036854775808, one above the maximum,
  // arrives as uint64 and is refused, as is a fraction such as 1.5.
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
  // An absent payload arrives here as empty text, which the parser would refuse.
  if (data.empty()) return {};
  if (Error err = ParseJson(data, mr, v)) return err;
  if (v.is_null()) return {};
  if (!v.is_object()) return Unmarshal(v, into);
  // Points into `v`, so the caller must keep `v` alive and unchanged while it uses `obj`.
  obj = &v.get_object();
  return {};
}

}  // namespace

Error DecodeEnvelopeJson(std::string_view text, std::string& id, std::string& type, std::string& data) {
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  if (Error err = ParseJson(text, mr, v)) return err;
  if (!v.is_object()) return Unmarshal(v, "WebSocketMessage");
  const json::object& obj = v.get_object();
  // The decoder reuses these strings between messages; without clearing, an absent key would show
  // the previous message's value.
  id.clear();
  type.clear();
  data.clear();
  if (Error err = ReadString(obj, "id", "WebSocketMessage.id", id)) return err;
  if (Error err = ReadString(obj, "type", "WebSocketMessage.type", type)) return err;
  // Any kind is accepted here and checked only when the payload is decoded. White space between
  // tokens goes, so { "tag": 1 } becomes {"tag":1}.
  if (const json::value* d = obj.if_contains("data")) data = json::serialize(*d);
  return {};
}

Error DecodeProxyDataJson(std::string_view data, std::int64_t& tag, std::string& base64) {
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  const json::object* obj = nullptr;
  if (Error err = ParsePayload(data, "ProxyData", mr, v, obj)) return err;
  base64.clear();
  if (!obj) return {};
  if (Error err = ReadInt(*obj, "tag", "ProxyData.tag", tag)) return err;
  return ReadString(*obj, "base64", "ProxyData.base64", base64);
}

Error DecodeEstJson(std::string_view data, ProxyEstMessage& out) {
  unsigned char buffer[4096];
  json::monotonic_resource mr(buffer, sizeof buffer);
  json::value v;
  const json::object* obj = nullptr;
  if (Error err = ParsePayload(data, "ProxyEstMessage", mr, v, obj)) return err;
  // Nothing is written for a null or absent payload, so the caller must reset `out` first, as
  // DecodeEst does.
  if (!obj) return {};
  if (Error err = ReadInt(*obj, "proxy_type", "ProxyEstMessage.proxy_type", out.Type)) return err;
  if (Error err = ReadString(*obj, "addr", "ProxyEstMessage.addr", out.Addr)) return err;
  if (Error err = ReadBool(*obj, "with_data", "ProxyEstMessage.with_data", out.WithData)) return err;
  return ReadString(*obj, "base64", "ProxyEstMessage.base64", out.DataBase64);
}

}  // namespace burrow::tunnel
