#include "tunnel/proxy_client_http.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/async_mutex.hpp"
#include "base/context.hpp"
#include "base/logger.hpp"
#include "base/tcp_listen.hpp"
#include "base/tcp_dial.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/proxy_client.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel::httpproxy {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kDefaultPort = "80";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Accept failures that pass (descriptors or memory running short) pause
// the accept loop instead of ending it.
constexpr auto kMinAcceptBackoff = 5ms;
constexpr auto kMaxAcceptBackoff = 1s;

// How long and how much an answered connection may still send before it is
// closed.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kMaxDrainSize = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The URL's text with its scheme in lower case, as schemes compare.
std::string urlText(boost::urls::url_view u) {
  const std::string_view text = u.buffer();
  return lower(text.substr(0, u.scheme().size())) + std::string(text.substr(u.scheme().size()));
}

// ------------------------------------------------------------ local side

// One connection of the port, from its first byte to its close. Once the
// handler has taken it over, the request task reads the body from it while
// the tunnel's read loop writes the response into it.
struct localConn {
  explicit localConn(tcp::socket s) : sock(std::move(s)) {
    parser.header_limit(kMaxRequestHeadSize);
    // The body is streamed, never held: any length passes.
    parser.body_limit(boost::none);
  }

  // Writes through the response buffer. The first failure sticks: every
  // later write returns it.
  asio::awaitable<Error> Write(std::string_view bytes) {
    if (const bool locked = co_await mu.Lock(); !locked) co_return ContextCanceled;
    AsyncMutex::Guard guard(mu);
    co_return co_await writeLocked(bytes);
  }

  asio::awaitable<Error> Flush() {
    if (const bool locked = co_await mu.Lock(); !locked) co_return ContextCanceled;
    AsyncMutex::Guard guard(mu);
    co_return co_await sendLocked({});
  }

  // Up to p.size() bytes of the decoded body; 0 bytes and no error at its
  // end. A request that asked to be told before it sends its body gets
  // "100 Continue" here, unless its response has begun.
  asio::awaitable<std::pair<std::size_t, Error>> ReadBody(std::span<std::uint8_t> p) {
    if (parser.is_done()) co_return std::pair{std::size_t{0}, Error{}};
    if (continueDue) {
      continueDue = false;
      if (const bool locked = co_await mu.Lock(); !locked)
        co_return std::pair{std::size_t{0}, ContextCanceled};
      AsyncMutex::Guard guard(mu);
      if (!wroteAny && !writeErr) {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(kContinue), kTuple);
        if (ec) writeErr = Error::FromCode(ec);
      }
    }
    for (;;) {
      auto& body = parser.get().body();
      body.data = p.data();
      body.size = p.size();
      auto [ec, n] = co_await http::async_read_some(sock, buffer, parser, kTuple);
      const std::size_t got = p.size() - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::pair{got, Error::FromCode(ec)};
      if (got > 0 || parser.is_done()) co_return std::pair{got, Error{}};
    }
  }

  void Close() {
    boost::system::error_code ignored;
    sock.close(ignored);
  }

  tcp::socket sock;
  beast::flat_buffer buffer;  // bytes read past what the parser took
  http::request_parser<http::buffer_body> parser;
  bool taken = false;
  bool continueDue = false;

 private:
  asio::awaitable<Error> writeLocked(std::string_view bytes) {
    if (writeErr) co_return writeErr;
    if (bytes.empty()) co_return Error{};
    wroteAny = true;
    if (bytes.size() <= out.size() - outLen) {
      std::memcpy(out.data() + outLen, bytes.data(), bytes.size());
      outLen += bytes.size();
      co_return Error{};
    }
    co_return co_await sendLocked(bytes);
  }

  // Sends what is buffered followed by `more`, in one write.
  asio::awaitable<Error> sendLocked(std::string_view more) {
    if (writeErr) co_return writeErr;
    if (outLen == 0 && more.empty()) co_return Error{};
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(out.data(), outLen),
                                                 asio::buffer(more.data(), more.size())};
    auto [ec, n] = co_await asio::async_write(sock, bufs, kTuple);
    outLen = 0;
    if (ec) writeErr = Error::FromCode(ec);
    co_return writeErr;
  }

  // Keeps the read loop's writes and the request task's own ("100
  // Continue", the final flush) apart.
  AsyncMutex mu;
  std::array<char, kResponseBufferSize> out;
  std::size_t outLen = 0;
  Error writeErr;
  bool wroteAny = false;
};

struct statusText {
  unsigned code;
  std::string_view reason;
};

constexpr statusText kForbidden{403, "Forbidden"};
constexpr statusText kBadRequest{400, "Bad Request"};
constexpr statusText kHeadTooLarge{431, "Request Header Fields Too Large"};
constexpr statusText kNotImplemented{501, "Not Implemented"};

std::string statusBody(statusText status) {
  return fmt::format("{} {}", status.code, status.reason);
}

std::string plainResponse(unsigned version, statusText status, std::string_view body,
                          bool headOnly) {
  std::string r = fmt::format(
      "HTTP/1.{} {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      version == 10 ? 0 : 1, status.code, status.reason, body.size());
  if (!headOnly) r += body;
  return r;
}

// Reads and drops what the local program still sends, until it ends its
// stream or the bound is reached.
asio::awaitable<void> drain(tcp::socket& sock) {
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < kMaxDrainSize;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
    total += n;
  }
}

// The answer is all the connection gets. Unread request bytes at the close
// would make the system reset the connection, and the local program could
// lose the answer: the connection is closed only once the program has
// ended its side, or after a short wait.
asio::awaitable<void> answerAndClose(localConn& c, std::string response) {
  using namespace asio::experimental::awaitable_operators;
  auto [ec, n] = co_await asio::async_write(c.sock, asio::buffer(response), kTuple);
  if (!ec) {
    boost::system::error_code ignored;
    c.sock.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer linger(c.sock.get_executor(), kLingerTime);
    co_await (drain(c.sock) || linger.async_wait(kTuple));
  }
  c.Close();
}

// Bytes that RFC 3986 does not allow in a URL but that browsers leave in
// request targets ("|" in a query, for one), escaped before parsing.
std::string escapeLoose(std::string_view target) {
  static constexpr std::string_view kLoose = "\"<>\\^`{|}";
  std::string out;
  out.reserve(target.size());
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || kLoose.find(c) != std::string_view::npos)
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

// Fills `req` from the parsed head; the error is the status to answer.
std::optional<statusText> makeRequest(const http::request<http::buffer_body>& head, Request& req) {
  req.Method = std::string(head.method_string());
  req.Proto = fmt::format("HTTP/{}.{}", head.version() / 10, head.version() % 10);
  for (const auto& f : head) {
    if (f.name() == http::field::host || f.name() == http::field::transfer_encoding) continue;
    req.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  // Only the chunked coding is decoded; a body in any other would reach
  // the target still encoded, with nothing left to say so.
  if (auto te = head.find(http::field::transfer_encoding);
      te != head.end() && !equalFold(te->value(), "chunked"))
    return kNotImplemented;

  const std::string_view target = head.target();
  // The authority form of CONNECT names no scheme: no proxy request here.
  if (head.method() == http::verb::connect && !target.starts_with('/')) return std::nullopt;
  const std::string escaped = escapeLoose(target);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return kBadRequest;
  req.Url = *parsed;
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------ the writer

class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<localConn> c) : c_(std::move(c)) {}

  // Answers 403 with the text and closes the connection.
  asio::awaitable<void> RefuseNonProxy() {
    const auto& head = c_->parser.get();
    co_await answerAndClose(*c_, plainResponse(head.version(), kForbidden, kNonProxyText,
                                               head.method() == http::verb::head));
  }

  // From here on the handler owns the connection and closes it itself.
  std::shared_ptr<localConn> TakeOver() {
    c_->taken = true;
    return c_;
  }

 private:
  std::shared_ptr<localConn> c_;
};

// ------------------------------------------------------------ head texts

std::pair<std::string, std::string> parseUrl(std::string_view, std::string_view,
                                             boost::urls::url_view u) {
  std::string text = urlText(u);
  // A bare name and port 80 reads as a scheme and an opaque part.
  if (!u.has_authority() && u.encoded_path() == kDefaultPort)
    return {fmt::format("{}:{}", lower(u.scheme()), kDefaultPort), std::move(text)};
  const std::string host = u.host_address();
  const std::string_view port =
      u.has_port() && !u.port().empty() ? std::string_view(u.port()) : kDefaultPort;
  if (host.find(':') != std::string::npos)
    return {fmt::format("[{}]:{}", host, port), std::move(text)};
  return {fmt::format("{}:{}", host, port), std::move(text)};
}

void HttpRequestHeader(std::string& buffer, const Request& req) {
  buffer += fmt::format("{} {} {}\r\n", req.Method, urlText(req.Url), req.Proto);
  for (const auto& [name, value] : req.Header) buffer += fmt::format("{}: {}\r\n", lower(name), value);
  buffer += "\r\n";
}

// ------------------------------------------------------------ the handler

namespace {

// What the request task and the read loop's callbacks share. The request
// task keeps the first completion signal and takes the server's go-ahead
// at most once. Handing either over never waits, so that a request that is
// gone, or not yet listening, cannot stall the read loop of the whole
// tunnel.
struct requestState {
  requestState(asio::any_io_executor ex, std::shared_ptr<localConn> c)
      : jack(std::move(c)), wake(ex, 1) {}

  void signal(Done d) {
    if (!done) done = std::move(d);
    wake.try_send(boost::system::error_code{});
  }

  // A go-ahead that no request task will take is dropped.
  void handOver(std::int64_t tag) {
    if (handoverShut || continued) return;
    continued = tag;
    wake.try_send(boost::system::error_code{});
  }

  template <class Pred>
  asio::awaitable<void> waitUntil(Pred ready) {
    while (!ready()) co_await wake.async_receive(kTuple);
  }

  std::shared_ptr<localConn> jack;
  std::optional<Done> done;
  std::optional<std::int64_t> continued;
  bool handoverShut = false;
  // One pending wake-up at most; the waiter looks again after each.
  asio::experimental::channel<void(boost::system::error_code)> wake;
};

asio::awaitable<void> onServerData(std::shared_ptr<requestState> st, ServerData& data) {
  if (data.Tag == TagRequestAccepted || data.Tag == TagRequestRefused) {
    st->handOver(data.Tag);
    co_return;
  }
  if (Error err = co_await st->jack->Write(data.Data)) st->signal({true, std::move(err)});
}

// The decoded body into the tunnel, one "data" message per read.
asio::awaitable<Error> sendBody(WebSocketClient& wsc, const SortableId& id, localConn& jack) {
  webSocketWriter writer(wsc, id, Context::Background(jack.sock.get_executor()));
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
  for (;;) {
    auto [n, err] = co_await jack.ReadBody({buf.get(), kCopyChunkBytes});
    if (n > 0) {
      auto [written, werr] = co_await writer.Write({buf.get(), n});
      if (werr) co_return werr;
    }
    if (err) co_return err;
    if (n == 0) co_return Error{};
  }
}

// Forgets the id and tells the server, after a failure of this side.
asio::awaitable<void> abandon(WebSocketClient& wsc, const SortableId& id) {
  wsc.RemoveProxy(id);
  if (Error err = co_await wsc.TellClose(id)) log::Error("close error" + err.Text());
}

// Announces the request, sends its body after the go-ahead and waits for
// the end of the response. Returns with the id removed.
asio::awaitable<void> relay(WebSocketClient& wsc, const ProxyClient& proxy, requestState& st,
                            const Request& req) {
  const SortableId id = proxy.Id;
  const auto ex = st.jack->sock.get_executor();
  const std::string address = parseUrl(req.Method, req.Proto, req.Url).first;
  std::string headerBuffer;
  HttpRequestHeader(headerBuffer, req);

  if (Error err = co_await proxy.Establish(wsc, headerBuffer, ProxyTypeHttp, address)) {
    log::Error("write header error:" + err.Text());
    co_await abandon(wsc, id);
    co_return;
  }

  // The server's "finish" may come instead of a go-ahead (it refused the
  // proxy type, for one); that ends the request as the response's end does.
  co_await st.waitUntil([&] { return st.continued || st.done; });
  if (!st.done) {
    const std::int64_t tag = *st.continued;
    st.handoverShut = true;
    if (tag == TagRequestRefused) {
      wsc.RemoveProxy(id);
      co_return;
    }
    if (Error err = co_await sendBody(wsc, id, *st.jack)) {
      log::Error("write body error:" + err.Text());
      co_await abandon(wsc, id);
      co_return;
    }
    const Context ctx = Context::WithCancel(ex);
    Error err = co_await wsc.WriteProxyMessage(ctx, id, TagBodyEnd, {});
    ctx.Cancel();
    if (err) {
      log::Error("write body error:" + err.Text());
      co_await abandon(wsc, id);
      co_return;
    }
    co_await st.waitUntil([&] { return st.done.has_value(); });
  }

  wsc.RemoveProxy(id);
  if (st.done->tell) {
    if (Error err = co_await wsc.TellClose(id)) log::Error(err.Text());
  }
  if (st.done->err) log::Error(st.done->err.Text());
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<ConnRecord> record)
    : wsc_(std::move(wsc)), record_(std::move(record)) {}

std::int64_t HttpClient::ProxyType() const { return ProxyTypeHttp; }

asio::awaitable<void> HttpClient::ServeHTTP(ResponseWriter& w, const Request& req) const {
  if (!req.Url.has_scheme()) {
    co_await w.RefuseNonProxy();
    co_return;
  }
  const auto wsc = wsc_;
  const auto record = record_;
  const auto jack = w.TakeOver();
  auto st = std::make_shared<requestState>(jack->sock.get_executor(), jack);

  const auto proxy = wsc->NewProxy(
      [st](SortableId, ServerData&& data) { return onServerData(st, data); },
      [st](SortableId, bool tell) { st->signal({tell, {}}); },
      [st](SortableId, Error err) { st->signal({true, std::move(err)}); });

  const ConnStatus status{std::string(req.Url.encoded_host_and_port()), true, ProxyTypeHttp};
  record->Update(status);

  co_await relay(*wsc, *proxy, *st, req);

  record->Update({status.Address, false, status.Type});
  // A data callback still writing finishes first: the flush waits for it.
  co_await jack->Flush();
  jack->Close();
  st->handoverShut = true;
}

// ------------------------------------------------------------ the server

namespace {

bool passingAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

LocalHttpServer::LocalHttpServer(asio::any_io_executor ex, std::string address,
                                 std::shared_ptr<const HttpClient> handler)
    : ex_(ex), address_(std::move(address)), handler_(std::move(handler)) {}

std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<WebSocketClient> wsc,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address) {
  return std::make_shared<LocalHttpServer>(
      ex, std::move(address), std::make_shared<HttpClient>(std::move(wsc), std::move(record)));
}

std::optional<tcp::endpoint> LocalHttpServer::Addr() const {
  if (!acceptor_ || !acceptor_->is_open()) return std::nullopt;
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

asio::awaitable<Error> LocalHttpServer::listen() {
  if (Error err = co_await ListenOn(acceptor_, address_)) co_return err;
  // Closed while the address was being resolved.
  if (closed_) {
    acceptor_.reset();
    co_return ErrServerClosed;
  }
  co_return Error{};
}

asio::awaitable<Error> LocalHttpServer::ListenAndServe() {
  auto self = shared_from_this();
  if (closed_) co_return ErrServerClosed;
  if (Error err = co_await listen()) co_return err;

  std::chrono::steady_clock::duration backoff = kMinAcceptBackoff;
  for (;;) {
    auto [ec, sock] = co_await acceptor_->async_accept(kTuple);
    if (closed_) co_return ErrServerClosed;
    if (ec && passingAcceptError(ec)) {
      log::Error(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
      asio::steady_timer pause(ex_, backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    if (ec) co_return Error::FromCode(ec);
    backoff = kMinAcceptBackoff;
    asio::co_spawn(ex_, serveConn(self, std::move(sock)), asio::detached);
  }
}

asio::awaitable<void> LocalHttpServer::serveConn(std::shared_ptr<LocalHttpServer> self,
                                                 tcp::socket sock) {
  auto c = std::make_shared<localConn>(std::move(sock));
  boost::system::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);

  self->idle_.push_front(&c->sock);
  auto [ec, n] = co_await http::async_read_header(c->sock, c->buffer, c->parser, kTuple);
  self->idle_.remove(&c->sock);
  if (self->closed_) {
    c->Close();
    co_return;
  }
  if (ec) {
    // A connection that ends or breaks before its head is complete gets
    // no answer; a head that is not HTTP gets one.
    const bool notHttp = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                         ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (notHttp) {
      const statusText status = ec == http::error::header_limit ? kHeadTooLarge : kBadRequest;
      co_await answerAndClose(*c, plainResponse(11, status, statusBody(status), false));
    }
    c->Close();
    co_return;
  }

  const auto& head = c->parser.get();
  Request req;
  if (auto status = makeRequest(head, req)) {
    co_await answerAndClose(*c, plainResponse(head.version(), *status, statusBody(*status), false));
    co_return;
  }
  if (auto expect = head.find(http::field::expect); expect != head.end())
    c->continueDue = equalFold(expect->value(), "100-continue") && head.version() >= 11 &&
                     !c->parser.is_done();

  ResponseWriter w(c);
  co_await self->handler_->ServeHTTP(w, req);
  if (!c->taken) c->Close();
}

asio::awaitable<void> LocalHttpServer::Shutdown() {
  auto self = shared_from_this();
  if (closed_) co_return;
  closed_ = true;
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  for (tcp::socket* s : idle_) s->close(ignored);
  co_return;
}

}  // namespace burrow::tunnel::httpproxy
