/*
 * Turns a ws or wss URL into an open WsConn, or into an Error from the first step that fails.
 * DialWebSocket parses the URL into a Target, builds a TLS context for wss and picks the stream
 * type; Dial puts the whole sequence under the context; DialOn runs the steps. TCP, the optional
 * CONNECT, TLS and the WebSocket upgrade go in that order, since each one speaks over the one
 * before. The Target and the options stay in DialWebSocket's frame and the inner coroutines hold
 * references to them, so that frame must outlast them all.
 */
#include "base/ws_dial.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>
#include <type_traits>

#include "base/coro.hpp"
#include "base/go_quote.hpp"
#include "base/tcp_dial.hpp"
#include "base/ws_stream.hpp"

namespace burrow {
namespace {

namespace http = beast::http;

constexpr std::uint16_t kWsDefaultPort = 80;
constexpr std::uint16_t kWssDefaultPort = 443;

struct Target {
  bool tls = false;
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path;  // request target
};

// Only parses the text, without any lookup. A bracketed "[::1]" does not count as an address, so
// the host must come without its brackets.
bool IsIpAddress(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// host:port as CONNECT wants it.
std::string Authority(const Target& t) {
  // A colon marks an IPv6 literal, which needs its brackets back to keep the port apart: "::1" and
  // 443 give "[::1]:443".
  if (t.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t.host, t.port);
  return fmt::format("{}:{}", t.host, t.port);
}

// Hints appended to the errors whose cause a user can fix.
constexpr std::string_view kSchemeHint = "; the server's URL starts with ws:// or wss://";
constexpr std::string_view kKeyHint = "; the server refused the connection key";
constexpr std::string_view kNoKeyHint =
    " (none was sent: give it with --key-file, BURROW_KEY or --key)";
constexpr std::string_view kNotBurrowHint = "; is this a burrow server, and is the path right?";
constexpr std::string_view kPlainPortHint =
    "; the server does not speak TLS there: is it a plain ws:// server?";
constexpr std::string_view kTlsPortHint =
    "; the server does not answer in HTTP: is it a wss:// (TLS) server?";
constexpr std::string_view kUntrustedHint =
    "; for a private CA or a self-signed certificate, name it with --tls-ca";
constexpr std::string_view kNotFromCaHint =
    "; the certificate is not one of --tls-ca, nor issued by one";
constexpr std::string_view kNameHint =
    "; --tls-server-name names the host that the certificate is for";

// Fills `t` step by step, so after an error it may be half filled and must not be used.
Error ParseTarget(std::string_view text, Target& t) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed)
    return Error::FromCode(parsed.error(),
                           fmt::format("invalid websocket URL {}: {}{}", GoQuote(text),
                                       parsed.error().message(), kSchemeHint));
  const boost::urls::url_view u = *parsed;
  switch (u.scheme_id()) {
    case boost::urls::scheme::ws:
      t.tls = false;
      t.port = kWsDefaultPort;
      break;
    case boost::urls::scheme::wss:
      t.tls = true;
      t.port = kWssDefaultPort;
      break;
    default:
      return Error::New(
          fmt::format("unsupported websocket URL scheme {}{}", GoQuote(u.scheme()), kSchemeHint));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Error::New(fmt::format("websocket URL {} has no host", GoQuote(text)));
  if (!u.port().empty()) {
    t.port = u.port_number();
    if (t.port == 0)
      return Error::New(fmt::format("invalid port in websocket URL {}", GoQuote(text)));
  }
  // Keeps the port only if the URL wrote one; the default port is not added to the header.
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return {};
}

// The verdicts that a CA named by the user would mend.
bool IsUntrustedChain(long verdict) {
  // Expired certificates and wrong names are left out, since naming another CA would not cure
  // them.
  return verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verdict == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// What OpenSSL reports when the first bytes back are not a TLS record (an
// HTTP answer, say).
bool IsPlainTextAnswer(const boost::system::error_code& ec) {
  // The category comes first: a value from another category is not a packed OpenSSL error, and
  // taking a reason out of it would give a meaningless match.
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_UNKNOWN_PROTOCOL;
}

// What the HTTP parser reports for an answer that is not HTTP, or none.
bool IsNotHttpAnswer(const boost::system::error_code& ec) {
  return ec == http::error::bad_version || ec == http::error::bad_status ||
         ec == http::error::bad_reason || ec == http::error::bad_line_ending ||
         ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset;
}

// Fields the handshake sets itself; a user header must not double them.
bool IsHandshakeField(std::string_view name) {
  // Header names are case-insensitive, so "upgrade" must match as well.
  for (std::string_view f : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                             "Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"})
    if (beast::iequals(name, f)) return true;
  return false;
}

// Puts a connected socket into the lowest layer of the caller's stream. `host` is the proxy's when
// there is one, so the error texts then name the proxy, not the target.
asio::awaitable<Error> ConnectTcp(const Context& ctx, beast::tcp_stream& stream,
                                  const std::string& host, std::uint16_t port) {
  // Whole results, not structured bindings (docs/coroutines.md).
  TcpDialResult r = co_await ResolveAndConnect(ctx, host, std::to_string(port));
  switch (r.failed) {
    case TcpDialResult::Failed::kNothing:
      // The socket comes with TCP_NODELAY: tunnel messages are
      // latency-bound.
      stream.socket() = std::move(r.socket);
      co_return Error{};
    case TcpDialResult::Failed::kLookup:
      co_return Error::FromCode(r.ec, fmt::format("lookup {}: {}", host, r.ec.message()));
    case TcpDialResult::Failed::kConnect:
      break;
  }
  co_return Error::FromCode(r.ec, fmt::format("dial tcp {}:{}: {}", host, port, r.ec.message()));
}

// Runs on the bare TCP layer, so the CONNECT request goes out unencrypted even for wss. The
// authority names the target; the proxy itself was already reached by ConnectTcp.
asio::awaitable<Error> ProxyConnect(beast::tcp_stream& stream, const WsHttpProxy& proxy,
                                    const Target& t) {
  const std::string authority = Authority(t);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return Error::FromCode(wec, "proxy connect: " + wec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (rec) co_return Error::FromCode(rec, "proxy connect: " + rec.message());
  const auto& res = parser.get();
  // Any 2xx status opens the tunnel; a 407, for example, ends the dial with the proxy's status and
  // reason in the text.
  if (http::to_status_class(res.result()) != http::status_class::successful)
    co_return Error::New(fmt::format("proxy connect {}: {} {}", authority, res.result_int(),
                                     std::string_view(res.reason())));
  // Bytes past the answer would belong to a handshake not yet started.
  if (buffer.size() != 0) co_return Error::New("proxy connect: unexpected data after the answer");
  co_return Error{};
}

// Must run before the TLS handshake: SNI travels in the client's first message, and the peer's
// certificate is checked during the handshake.
Error PrepareTls(TlsStream& stream, const Target& t,
                 const WsTlsOptions& tls) {
  SSL* ssl = stream.native_handle();
  // An override changes the SNI name and the name verified, but not the address dialled.
  const std::string& name = tls.server_name.empty() ? t.host : tls.server_name;
  const bool ip = IsIpAddress(name);
  // Servers are named by SNI; addresses are not sent there.
  if (!ip && !SSL_set_tlsext_host_name(ssl, name.c_str()))
    return Error::New("tls: cannot set server name");
  // Returns only after SNI is set, because a server may choose its certificate or site by that
  // name even when nothing is verified.
  if (tls.skip_verify) {
    stream.set_verify_mode(asio::ssl::verify_none);
    return {};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses are matched against the certificate's IP entries and names against its host names,
  // so each kind needs its own call.
  const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (!ok) return Error::New("tls: cannot set the host name to verify");
  // Without this mode an OpenSSL client would carry on after a failed check.
  stream.set_verify_mode(asio::ssl::verify_peer);
  return {};
}

template <class Ws>
asio::awaitable<Error> DialOn(Ws& ws, const Context& ctx, const Target& t,
                              const DialOptions& opts) {
  auto& tcp_stream = beast::get_lowest_layer(ws);
  // With a proxy the target's host is not looked up here; the proxy receives it by name in the
  // CONNECT request.
  const std::string& host = opts.proxy ? opts.proxy->host : t.host;
  const std::uint16_t port = opts.proxy ? opts.proxy->port : t.port;
  Error err = co_await ConnectTcp(ctx, tcp_stream, host, port);
  if (err) co_return err;
  // The tunnel has to stand before TLS starts, so that the TLS session runs between this client
  // and the target rather than the proxy.
  if (opts.proxy) {
    err = co_await ProxyConnect(tcp_stream, *opts.proxy, t);
    if (err) co_return err;
  }

  // A plain stream has no TLS layer, so this block would not compile for it without `if
  // constexpr`.
  if constexpr (std::is_same_v<Ws, TlsWsStream>) {
    err = PrepareTls(ws.next_layer(), t, opts.tls);
    if (err) co_return err;
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec) {
      std::string text = "tls handshake: " + ec.message();
      // Says which check failed: chain, host name, dates.
      const long verdict = SSL_get_verify_result(ws.next_layer().native_handle());
      // The verdict is also X509_V_OK when no certificate was ever examined, which is the case for
      // a plain-text answer; that is why the port hint is tried only in the other branch.
      if (verdict != X509_V_OK) {
        text += fmt::format(" ({})", X509_verify_cert_error_string(verdict));
        if (IsUntrustedChain(verdict))
          text += opts.tls.roots_pem.empty() ? kUntrustedHint : kNotFromCaHint;
        if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH)
          text += kNameHint;
      } else if (IsPlainTextAnswer(ec)) {
        text += kPlainPortHint;
      }
      co_return Error::FromCode(ec, text);
    }
  }

  PrepareWsStream(ws, beast::role_type::client);
  // Beast's own handshake and idle timers and its pings are off; the caller's context bounds the
  // handshake through RunOrAbort.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  // The closure stores a copy of the headers because the stream keeps it.
  ws.set_option(
      websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
        // Host replaces the value already in the request, so the last such entry wins. Other names
        // are inserted, so two entries with one name send two lines.
        for (const auto& [name, value] : headers) {
          if (beast::iequals(name, "Host"))
            req.set(http::field::host, value);
          else if (!IsHandshakeField(name))
            req.insert(name, value);
        }
      }));
  // Filled in for a declined upgrade too, which is what lets the error below report the status and
  // the redirect.
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.path, kTuple);
  if (ec == websocket::error::upgrade_declined) {
    std::string text = fmt::format("websocket: bad handshake (HTTP status {} {})",
                                   res.result_int(), std::string_view(res.reason()));
    if (res.result() == http::status::unauthorized) {
      text += kKeyHint;
      const bool keySent = std::any_of(opts.headers.begin(), opts.headers.end(),
                                       [](const auto& h) { return beast::iequals(h.first, "Key"); });
      if (!keySent) text += kNoKeyHint;
    } else {
      text += kNotBurrowHint;
      // A base path without its final "/" is redirected to the one with it.
      const auto location = res.find(http::field::location);
      if (http::to_status_class(res.result()) == http::status_class::redirection &&
          location != res.end())
        text += fmt::format(" (it redirects to {})", GoQuote(location->value()));
    }
    co_return Error::FromCode(ec, text);
  }
  if (ec) {
    // A TLS server answers a plain request with an alert or not at all.
    const bool tlsAnswer = !t.tls && IsNotHttpAnswer(ec);
    co_return Error::FromCode(
        ec, fmt::format("websocket handshake: {}{}", ec.message(),
                        tlsAnswer ? kTlsPortHint : std::string_view()));
  }
  co_return Error{};
}

// Owns the stream while it is dialled: `abort` and DialOn both refer to this `ws`, so it may be
// moved into the connection only once RunOrAbort has returned.
template <class Ws>
asio::awaitable<std::pair<std::shared_ptr<WsConn>, Error>> Dial(Context ctx, Ws ws, const Target& t,
                                                                const DialOptions& opts,
                                                                std::shared_ptr<void> keep_alive) {
  // The TCP dial ends with the context by itself; the steps after it end
  // when the socket closes.
  const auto abort = [&] {
    // Closing makes the pending read or write fail, so DialOn returns promptly. The close's own
    // error has no use, as the dial is being given up anyway.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  auto r = co_await RunOrAbort(ctx, DialOn(ws, ctx, t, opts), abort);
  // No result means that the context ended, even if DialOn finished just then, so the context's
  // error is reported instead of the step's.
  if (!r) co_return std::pair{nullptr, ctx.Err()};
  if (*r) co_return std::pair{nullptr, std::move(*r)};
  co_return std::pair{MakeWsConn(std::move(ws), opts.compression, std::move(keep_alive)), Error{}};
}

}  // namespace

// Loads the text into a throwaway context with the same call a dial uses for its roots, so bad
// input shows up before any connection is tried.
Error CheckRootsPem(std::string_view pem) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return Error::FromCode(ec, "no PEM certificate found (" + ec.message() + ")");
  return {};
}

// `opts` is taken by value so that it lives in this frame for as long as the coroutines below
// refer to it.
asio::awaitable<std::pair<std::shared_ptr<WsConn>, Error>> DialWebSocket(Context ctx,
                                                                         DialOptions opts) {
  Target t;
  if (Error err = ParseTarget(opts.url, t)) co_return std::pair{nullptr, err};
  auto ex = co_await asio::this_coro::executor;
  // Streams are named, not temporaries (docs/coroutines.md).
  if (!t.tls) {
    PlainWsStream ws(ex);
    co_return co_await Dial(ctx, std::move(ws), t, opts, nullptr);
  }

  // Shared, because the finished connection keeps it through `keep_alive` after this coroutine has
  // ended.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (!opts.tls.roots_pem.empty()) {
    // The user's roots alone. Any certificate in them anchors the chain, so
    // that a server certificate that is not self-signed can be named too.
    tls->add_certificate_authority(
        asio::buffer(opts.tls.roots_pem.data(), opts.tls.roots_pem.size()), ec);
    if (ec) co_return std::pair{nullptr, Error::FromCode(ec, "tls: roots: " + ec.message())};
    X509_STORE_set_flags(SSL_CTX_get_cert_store(tls->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    tls->set_default_verify_paths(ec);
    if (ec)
      co_return std::pair{nullptr, Error::FromCode(ec, "tls: system roots: " + ec.message())};
  }
  // Added to whichever roots were chosen above, the user's own or the system's.
  if (!opts.tls.extra_roots_pem.empty()) {
    tls->add_certificate_authority(
        asio::buffer(opts.tls.extra_roots_pem.data(), opts.tls.extra_roots_pem.size()), ec);
    if (ec) co_return std::pair{nullptr, Error::FromCode(ec, "tls: extra roots: " + ec.message())};
  }
  // Created only after the context is fully set up, since a TLS session takes over settings such
  // as the minimum version when it is made.
  TlsWsStream ws(ex, *tls);
  co_return co_await Dial(ctx, std::move(ws), t, opts, tls);
}

}  // namespace burrow
