#include "tunnel/version.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/go_quote.hpp"
#include "base/logger.hpp"

namespace burrow::tunnel {

const Error ErrIncompatibleVersion =
    Error::New("incompatible protocol version of client and server");

namespace {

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

asio::awaitable<std::pair<VersionNeg, Error>> ExchangeVersion(Context ctx, WsConn& conn,
                                                             std::uint64_t ext) {
  const std::string mine = EncodeVersionNeg(ClientVersionNeg(ext));
  if (Error err = co_await conn.WriteText(ctx, mine)) co_return std::pair{VersionNeg{}, err};
  co_return co_await ReadVersionNeg(ctx, conn);
}

asio::awaitable<std::pair<std::uint64_t, Error>> ExchangeVersionServer(
    Context ctx, WsConn& conn, bool enable_status_page, std::uint64_t ext) {
  // Not a structured binding (docs/coroutines.md).
  auto read = co_await ReadVersionNeg(ctx, conn);
  if (read.second) co_return std::pair{std::uint64_t{0}, std::move(read.second)};
  // A client that did not announce gets the plain record, byte for byte.
  const std::uint64_t clientExt = read.first.Ext;
  const std::uint64_t agreed = (ext == 0 || clientExt == 0) ? 0 : std::min(ext, clientExt);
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
