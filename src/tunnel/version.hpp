#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ws_conn.hpp"

namespace burrow::tunnel {

inline constexpr std::string_view kReleaseText = "0.5.0";
inline constexpr std::uint64_t kProtocolVersionCode = 4;
inline constexpr std::uint64_t kCompatibleVersionCode = 3;

// The close reason sent when a version record does not decode.
inline constexpr std::string_view kBadVersionRecordReason = "failed to unmarshal JSON";

// The record each end sends once, before any tunnel message.
struct VersionNeg {
  std::string Version;
  std::uint64_t CompVersion = 0;
  std::uint64_t VersionCode = 0;
  bool EnableStatusPage = false;
  // "burrow_ext": the highest wire extension version the sender speaks
  // (docs/extension.md); 0, and then not written, for none.
  std::uint64_t Ext = 0;
};

extern const Error ErrIncompatibleVersion;  // "incompatible protocol version of client and server"

// `ext`: the extension version announced (0: none, the plain record).
VersionNeg ClientVersionNeg(std::uint64_t ext = 0);
VersionNeg ServerVersionNeg(bool enable_status_page, std::uint64_t ext = 0);

// The extension version both ends speak: what the server's record names,
// when the client announced one; 0 for the plain protocol.
std::uint64_t AgreedExt(std::uint64_t clientAnnounced, const VersionNeg& server);

// Compact JSON, keys in wire order, one trailing line feed.
std::string EncodeVersionNeg(const VersionNeg& v);
// Unknown keys are ignored; absent keys and nulls leave the field at its
// zero value. Anything else that is not an object of this shape fails.
Error DecodeVersionNeg(std::string_view text, VersionNeg& out);

// Client side: writes the client record, then reads and decodes the
// server's. A record that does not decode closes the connection with 1007.
// `ext` is the extension version announced (0: the plain record).
asio::awaitable<std::pair<VersionNeg, Error>> ExchangeVersion(Context ctx, WsConn& conn,
                                                             std::uint64_t ext = 0);

// Server side: reads and decodes the client's record (same 1007 rule; only
// its "burrow_ext" is looked at), then writes the server record. The
// answer names an extension only when the client announced one and `ext`
// (what this server speaks, 0 for none) is not 0. Returns the extension
// version agreed, 0 for the plain protocol.
asio::awaitable<std::pair<std::uint64_t, Error>> ExchangeVersionServer(
    Context ctx, WsConn& conn, bool enable_status_page, std::uint64_t ext = 0);

// The client's judgement of the server's record, with its log lines.
// `remote_url` is the server address exactly as the user gave it.
Error CheckServerVersion(const VersionNeg& server, std::string_view remote_url);

}  // namespace burrow::tunnel
