#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {

// The general path of the message decoder: any JSON text, through
// Boost.JSON, with the error texts of the general JSON decoding. Fields of
// keys that are absent or null keep their value; the outputs are cleared
// first only once the text has parsed.

// The envelope; `data` receives the payload re-serialised, "" when absent.
Error DecodeEnvelopeJson(std::string_view text, std::string& id, std::string& type, std::string& data);
// A "data" payload; `tag` is left alone when the payload is null or absent.
Error DecodeProxyDataJson(std::string_view data, std::int64_t& tag, std::string& base64);
// An "est" payload.
Error DecodeEstJson(std::string_view data, ProxyEstMessage& out);

}  // namespace burrow::tunnel
