#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/sortable_id.hpp"

namespace burrow::tunnel {

// "proxy_type" of an "est" message. Other values travel as they are.
inline constexpr std::int64_t ProxyTypeSocks5 = 0;
inline constexpr std::int64_t ProxyTypeHttp = 1;
inline constexpr std::int64_t ProxyTypeHttps = 2;

// "tag" of a "data" message.
inline constexpr std::int64_t TagPayload = 0;
inline constexpr std::int64_t TagRequestAccepted = 1;
inline constexpr std::int64_t TagRequestRefused = 2;
inline constexpr std::int64_t TagBodyEnd = 3;

// "type" of a message; compared byte for byte.
inline constexpr std::string_view TypeEst = "est";
inline constexpr std::string_view TypeData = "data";
inline constexpr std::string_view TypeFinish = "finish";
inline constexpr std::string_view TypeHeartBeat = "heart_beat";

// The envelope. `Data` is the payload's undecoded JSON text: "null" for a
// null payload, "" when the key is absent (both decode as an empty payload).
struct WebSocketMessage {
  std::string Id;
  std::string Type;
  std::string Data;
};

struct ProxyEstMessage {
  std::int64_t Type = ProxyTypeSocks5;
  std::string Addr;
  bool WithData = false;
  std::string DataBase64;
};

struct ProxyData {
  std::int64_t Tag = TagPayload;
  std::string DataBase64;
};

// Decoded bytes of one "data" message, on the server.
struct ClientData {
  std::int64_t Tag = TagPayload;
  std::string Data;
};

// Decoded bytes of one "data" message, on the client.
struct ServerData {
  std::int64_t Tag = TagPayload;
  std::string Data;
};

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encoding: compact JSON, keys in wire order, one trailing line feed.
std::string EncodeEst(const SortableId& id, const ProxyEstMessage& est);
std::string EncodeFinish(const SortableId& id);
std::string EncodeHeartBeat();
// Replaces the content of `out` with one whole "data" message, reusing its
// capacity: at most one allocation, none once `out` has grown to size.
void EncodeDataMessage(std::string& out, const SortableId& id, std::int64_t tag,
                       std::span<const std::uint8_t> bytes);

class MessageDecoder;

// An envelope whose texts point into the decoded message, or into the
// decoder when the message held escapes.
struct WebSocketMessageView {
  std::string_view Id;
  std::string_view Type;
  std::string_view Data;  // as in WebSocketMessage

 private:
  friend class MessageDecoder;
  // Set when the envelope already took a ProxyData payload apart.
  bool dataSplit_ = false;
  std::int64_t dataTag_ = 0;
  std::string_view dataBase64_;
};

struct ProxyDataView {
  std::int64_t Tag = TagPayload;
  std::string_view DataBase64;
};

// Decodes received messages step by step, so that each end can act on the
// step that failed: envelope, then id (SortableId::Parse), then payload,
// then base64 (base64::Decode, straight into a reused buffer). Unknown keys
// are ignored; absent keys and null values leave fields empty. Messages of
// the exact shape the peers write take a fast path that gives the same
// results as the general one.
//
// One decoder per reading task. A view stays valid while the message text
// lives and until the next call of the same method.
class MessageDecoder {
 public:
  Error DecodeEnvelope(std::string_view text, WebSocketMessageView& out);
  // The payload of a "data" message.
  Error DecodeProxyData(const WebSocketMessageView& msg, ProxyDataView& out);
  Error DecodeProxyData(std::string_view data, ProxyDataView& out);
  // The payload of an "est" message.
  Error DecodeEst(std::string_view data, ProxyEstMessage& out);

  // Frees scratch grown by a large message (see ReleaseIfLarge); views
  // handed out before become invalid.
  void ReleaseLarge();

 private:
  // What the general path decoded, for the views to point into.
  std::string id_;
  std::string type_;
  std::string data_;
  std::string base64_;
};

// Frees `s` when its capacity is above kRetainedMessageBufferBytes.
void ReleaseIfLarge(std::string& s);

// Owning forms of the decoding steps.
Error DecodeMessage(std::string_view text, WebSocketMessage& out);
Error DecodeProxyData(std::string_view data, ProxyData& out);

}  // namespace burrow::tunnel
