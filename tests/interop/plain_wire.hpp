#pragma once

// The plain tunnel protocol as a peer without the wire extension knows it:
// the two version records, the JSON messages, and a check that a message
// has exactly their shape (keys, their order, their types).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/base64.hpp"
#include "tunnel/messages.hpp"

namespace burrow::interop {

namespace json = boost::json;

inline const std::string kPlainClientRecord =
    R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n";
inline const std::string kPlainServerRecord =
    R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n";
inline const std::string kHeartBeatId(27, '0');

// `record` with the extension's key before its closing brace.
inline std::string WithExt(const std::string& record) {
  const auto brace = record.rfind('}');
  return record.substr(0, brace) + R"(,"burrow_ext":1)" + record.substr(brace);
}

// An "est"; `first` goes with it when not empty.
inline std::string EstText(const std::string& id, std::int64_t proxyType, const std::string& addr,
                           std::string_view first = {}) {
  return R"({"id":")" + id + R"(","type":"est","data":{"proxy_type":)" + std::to_string(proxyType) +
         R"(,"addr":")" + addr + R"(","with_data":)" + (first.empty() ? "false" : "true") +
         R"(,"base64":")" + base64::Encode(tunnel::AsBytes(first)) + "\"}}\n";
}

inline std::string DataText(const std::string& id, std::int64_t tag, std::string_view bytes) {
  return R"({"id":")" + id + R"(","type":"data","data":{"tag":)" + std::to_string(tag) +
         R"(,"base64":")" + base64::Encode(tunnel::AsBytes(bytes)) + "\"}}\n";
}

inline std::string FinishText(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"finish","data":null})" "\n";
}

// One message as a plain peer reads it.
struct PlainMsg {
  std::string id;
  std::string type;
  // est
  std::int64_t proxyType = 0;
  std::string addr;
  bool withData = false;
  // data: the tag; est with data and data: the decoded bytes
  std::int64_t tag = 0;
  std::string bytes;
};

namespace detail {

inline std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

inline std::string Joined(const std::vector<std::string>& keys) {
  std::string s;
  for (const auto& k : keys) s += (s.empty() ? "" : ",") + k;
  return s;
}

inline bool IsBase62Id(std::string_view id) {
  if (id.size() != 27) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace detail

// Decodes `text` into `out`; the empty string when the text is exactly a
// plain message (compact JSON or not, but with the keys, their order and
// their types of the plain protocol, and a trailing line feed), else why not.
inline std::string ParsePlain(std::string_view text, PlainMsg& out) {
  if (text.empty() || text.back() != '\n') return "no trailing line feed";
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return "not a JSON object";
  const auto& o = v.as_object();
  if (detail::Joined(detail::Keys(o)) != "id,type,data")
    return "envelope keys " + detail::Joined(detail::Keys(o));
  if (!o.at("id").is_string() || !o.at("type").is_string()) return "id or type not a string";
  out.id = o.at("id").as_string();
  out.type = o.at("type").as_string();
  if (!detail::IsBase62Id(out.id)) return "id " + out.id;
  const json::value& data = o.at("data");
  if (out.type == "finish" || out.type == "heart_beat") {
    if (!data.is_null()) return out.type + " with data";
    if (out.type == "heart_beat" && out.id != kHeartBeatId) return "heart_beat id " + out.id;
    return "";
  }
  if (!data.is_object()) return out.type + " data not an object";
  const auto& d = data.as_object();
  const std::string keys = detail::Joined(detail::Keys(d));
  std::string b64;
  if (out.type == "est") {
    if (keys != "proxy_type,addr,with_data,base64") return "est keys " + keys;
    if (!d.at("proxy_type").is_int64() || !d.at("addr").is_string() || !d.at("with_data").is_bool() ||
        !d.at("base64").is_string())
      return "est value types";
    out.proxyType = d.at("proxy_type").as_int64();
    out.addr = d.at("addr").as_string();
    out.withData = d.at("with_data").as_bool();
    b64 = d.at("base64").as_string();
  } else if (out.type == "data") {
    if (keys != "tag,base64") return "data keys " + keys;
    if (!d.at("tag").is_int64() || !d.at("base64").is_string()) return "data value types";
    out.tag = d.at("tag").as_int64();
    b64 = d.at("base64").as_string();
  } else {
    return "type " + out.type;
  }
  if (base64::Decode(b64, out.bytes)) return "bad base64";
  return "";
}

}  // namespace burrow::interop
