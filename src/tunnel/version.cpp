#include "tunnel/version.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/go_quote.hpp"
#include "base/json_text.hpp"
#include "base/logger.hpp"

namespace burrow::tunnel {

const Error ErrIncompatibleVersion =
    Error::New("incompatible protocol version of client and server");

namespace {

namespace json = boost::json;

Error FieldTypeError(std::string_view key, const json::value& v) {
  return Error::New(
      fmt::format("cannot decode {} as \"{}\"", std::string_view(json::to_string(v.kind())), key));
}

// Version codes are unsigned integers; fractions and negatives do not fit.
Error DecodeCode(std::string_view key, const json::value& v, std::uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_uint64()) {
    out = v.get_uint64();
    return {};
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return {};
  }
  return FieldTypeError(key, v);
}

Error DecodeFields(const json::object& obj, VersionNeg& out) {
  // In order of appearance, so that a repeated key's last value wins.
  for (const auto& kv : obj) {
    const std::string_view key = kv.key();
    const json::value& v = kv.value();
    if (key == "version") {
      if (v.is_string())
        out.Version = std::string_view(v.get_string());
      else if (!v.is_null())
        return FieldTypeError(key, v);
    } else if (key == "comp_version") {
      if (Error err = DecodeCode(key, v, out.CompVersion)) return err;
    } else if (key == "version_code") {
      if (Error err = DecodeCode(key, v, out.VersionCode)) return err;
    } else if (key == "status_page") {
      if (v.is_bool())
        out.EnableStatusPage = v.get_bool();
      else if (!v.is_null())
        return FieldTypeError(key, v);
    } else if (key == "burrow_ext") {
      // A value of another shape is no announcement; the record still
      // holds for the plain protocol.
      std::uint64_t ext = 0;
      if (!DecodeCode(key, v, ext)) out.Ext = ext;
    }
  }
  return {};
}

// Reads the next message as a version record; on a record that does not
// decode the connection is closed with 1007 before failing.
asio::awaitable<std::pair<VersionNeg, Error>> ReadVersionNeg(Context ctx, WsConn& conn) {
  std::string text;
  WsConn::MessageKind kind{};
  if (Error err = co_await conn.Read(ctx, text, kind)) co_return std::pair{VersionNeg{}, err};
  VersionNeg v;
  if (Error err = DecodeVersionNeg(text, v)) {
    // The read failure is what the caller needs; the close is best effort.
    co_await conn.Close(WsConn::kInvalidPayload, std::string(kBadVersionRecordReason));
    co_return std::pair{VersionNeg{}, err};
  }
  co_return std::pair{std::move(v), Error{}};
}

}  // namespace

VersionNeg ClientVersionNeg(std::uint64_t ext) {
  return VersionNeg{std::string(kReleaseText), 0, kProtocolVersionCode, false, ext};
}

VersionNeg ServerVersionNeg(bool enable_status_page, std::uint64_t ext) {
  return VersionNeg{std::string(kReleaseText), kCompatibleVersionCode, kProtocolVersionCode,
                    enable_status_page, ext};
}

std::uint64_t AgreedExt(std::uint64_t clientAnnounced, const VersionNeg& server) {
  if (clientAnnounced == 0 || server.Ext == 0) return 0;
  return std::min(clientAnnounced, server.Ext);
}

std::string EncodeVersionNeg(const VersionNeg& v) {
  std::string out = "{\"version\":";
  AppendJsonString(out, v.Version);
  fmt::format_to(std::back_inserter(out),
                 ",\"comp_version\":{},\"version_code\":{},\"status_page\":{}", v.CompVersion,
                 v.VersionCode, v.EnableStatusPage);
  if (v.Ext != 0) fmt::format_to(std::back_inserter(out), ",\"burrow_ext\":{}", v.Ext);
  out += "}\n";
  return out;
}

Error DecodeVersionNeg(std::string_view text, VersionNeg& out) {
  out = VersionNeg{};
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // the peers replace such bytes rather than refuse them
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec, {}, opts);
  if (ec) return Error::FromCode(ec, "failed to unmarshal JSON: " + ec.message());
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Error::Wrap("failed to unmarshal JSON: ",
                       Error::New(fmt::format("cannot decode {} as a version record",
                                              std::string_view(json::to_string(doc.kind())))));
  if (Error err = DecodeFields(doc.get_object(), out)) {
    out = VersionNeg{};
    return Error::Wrap("failed to unmarshal JSON: ", err);
  }
  return {};
}

asio::awaitable<std::pair<VersionNeg, Error>> ExchangeVersion(Context ctx, WsConn& conn,
                                                             std::uint64_t ext) {
  const std::string mine = EncodeVersionNeg(ClientVersionNeg(ext));
  if (Error err = co_await conn.WriteText(ctx, mine)) co_return std::pair{VersionNeg{}, err};
  co_return co_await ReadVersionNeg(ctx, conn);
}

asio::awaitable<std::pair<std::uint64_t, Error>> ExchangeVersionServer(
    Context ctx, WsConn& conn, bool enable_status_page, std::uint64_t ext) {
  auto [theirs, err] = co_await ReadVersionNeg(ctx, conn);
  if (err) co_return std::pair{std::uint64_t{0}, err};
  // A client that did not announce gets the plain record, byte for byte.
  const std::uint64_t agreed = (ext == 0 || theirs.Ext == 0) ? 0 : std::min(ext, theirs.Ext);
  const std::string answer = EncodeVersionNeg(ServerVersionNeg(enable_status_page, agreed));
  Error writeErr = co_await conn.WriteText(ctx, answer);
  co_return std::pair{writeErr ? std::uint64_t{0} : agreed, std::move(writeErr)};
}

namespace {

// Where the client's user finds the server's status page: below the path of
// the tunnel's URL (the server serves the page below its base path too, and a
// reverse proxy's prefix stays in front), over https when the tunnel runs
// over TLS.
std::pair<boost::urls::url, Error> statusPageUrl(std::string_view remote_url) {
  auto parsed = boost::urls::parse_uri_reference(remote_url);
  if (!parsed)
    return {{},
            Error::FromCode(parsed.error(), fmt::format("parse {}: {}", GoQuote(remote_url),
                                                        parsed.error().message()))};
  boost::urls::url page = *parsed;
  const bool secure = page.scheme_id() == boost::urls::scheme::wss ||
                      page.scheme_id() == boost::urls::scheme::https;
  page.set_scheme(secure ? "https" : "http");
  std::string path(page.encoded_path());
  if (path.empty() || path.back() != '/') path += '/';
  path += "status/";
  page.set_encoded_path(path);
  page.remove_query();
  page.remove_fragment();
  return {std::move(page), {}};
}

}  // namespace

Error CheckServerVersion(const VersionNeg& server, std::string_view remote_url) {
  log::Info("server version", {{"compatible version code", std::to_string(server.CompVersion)},
                               {"version code", std::to_string(server.VersionCode)},
                               {"version number", server.Version}});
  if (server.CompVersion > kProtocolVersionCode || server.VersionCode < kProtocolVersionCode)
    return ErrIncompatibleVersion;
  if (server.Version != kReleaseText)
    log::Warn("different version of client and server burrow",
              {{"client burrow version", std::string(kReleaseText)},
               {"server burrow version", server.Version}});
  if (server.EnableStatusPage) {
    auto [endpoint, err] = statusPageUrl(remote_url);
    if (err) return err;
    log::Info("server status is available, you can visit the endpoint to get status.",
              {{"endpoint", std::string(endpoint.buffer())}});
  }
  return {};
}

}  // namespace burrow::tunnel
