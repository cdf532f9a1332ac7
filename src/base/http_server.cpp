/*
 * Serves HTTP/1.1 over plain TCP or TLS with Boost.Beast coroutines. Listen() binds and prepares,
 * Start() spawns the accept loop on the first event loop and gives each loop a thread, and Stop()
 * unwinds them. An accepted socket must get a handshake slot, then runs ServeConn on the loop
 * picked for it, where ServeRequests reads a request, lets the mux run a handler and writes the
 * response until the connection ends. Connection state is touched on its own loop's thread, so
 * other threads reach it by posting there; the start and end flags are guarded by a mutex.
 */
#include "base/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/accept_loop.hpp"
#include "base/ascii.hpp"
#include "base/coro.hpp"
#include "base/event_loop.hpp"
#include "base/handshake_limit.hpp"
#include "base/http_server_beast.hpp"
#include "base/host_port.hpp"
#include "base/log_text.hpp"
#include "base/logger.hpp"

namespace burrow {

namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Large enough for clients that add their own headers to the upgrade.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The handlers of this server read no or small bodies.
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;
// How long Stop() lets connections wind down before dropping them.
constexpr auto kStopGrace = 3s;
// How long a TLS close waits for the peer's close_notify.
constexpr auto kTlsCloseWait = 1s;
// What one read takes while a kept-alive connection waits for its next
// request; the head parser goes on from there.
constexpr std::size_t kIdleReadBytes = 4096;
// Refusals of connections over the handshake limit share one log line per
// this period, however many there are.
constexpr auto kRefusalLogPeriod = 1s;
// Once this many handshakes at once have all ended, the allocator is asked
// to give its free pages back. A burst of stalled handshakes (a TLS one
// holds tens of KiB in small blocks) leaves them scattered over every
// loop's arena, where no ordinary free returns them; one trim after the
// burst costs a few milliseconds.
constexpr std::size_t kTrimAfterHandshakes = 64;

// A deadline of a wait that the peer controls has passed; the connection
// is closed.
void LogDeadline(std::string_view what, std::chrono::milliseconds after, const std::string& remote) {
  log::Info("http: " + std::string(what) + " timed out, connection closed",
            {{"after", DurationText(after)}, {"remote", remote}});
}

// The error with which accepting ends: "accept tcp ADDRESS: " and the cause.
Error AcceptError(std::string_view address, boost::system::error_code ec) {
  return Error::FromCode(ec, "accept tcp " + std::string(address) + ": " + ec.message());
}

Error ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // Saved at once, because building the error text below may itself change errno.
    const int err = errno;
    return Error::FromCode(boost::system::error_code(err, boost::system::system_category()),
                           "open " + path + ": " + std::strerror(err));
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on a failure, so the stream's error flag tells
  // them apart; it has to be read before fclose. After a failure, out may already hold part of the
  // file.
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return Error::New("read " + path + ": read error");
  return {};
}

// Reads both files into memory first, so a missing file is reported as an open error and a
// malformed one as a tls error, each with its path. The pointer is null whenever the error is set.
std::pair<std::unique_ptr<ssl::context>, Error> LoadTls(const HttpServerConfig& config) {
  std::string cert, key;
  if (Error err = ReadFile(config.cert_file, cert)) return {nullptr, err};
  if (Error err = ReadFile(config.key_file, key)) return {nullptr, err};
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  // With the older protocols switched off, TLS 1.2 is the lowest version a client can negotiate.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  boost::system::error_code ec;
  // The file may hold a chain: the server's own certificate comes first, then the intermediates
  // that lead to its issuer.
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return {nullptr, Error::FromCode(ec, "tls: certificate " + config.cert_file + ": " + ec.message())};
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) return {nullptr, Error::FromCode(ec, "tls: private key " + config.key_file + ": " + ec.message())};
  return {std::move(ctx), Error{}};
}

// Tells errors of the HTTP parser from those of the socket or TLS layer. All parser errors share
// one category, so the code picked here for the comparison does not matter.
bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

// ---------------------------------------------------------------- response

void HttpResponse::Set(std::string_view name, std::string value) {
  // The old fields go before name is copied, so name must not be a view into a field of this same
  // response. With "content-type" stored, Set("Content-Type", v) leaves one field, at the end of
  // the list and in the new spelling.
  std::erase_if(headers, [&](const HttpHeaderField& f) { return ascii::EqualFold(f.name, name); });
  Add(name, std::move(value));
}

void HttpResponse::Add(std::string_view name, std::string value) {
  headers.push_back({std::string(name), std::move(value)});
}

// The view points into headers and holds until that list is changed. An absent field and one with
// an empty value both give "".
std::string_view HttpResponse::Get(std::string_view name) const {
  for (const auto& f : headers)
    if (ascii::EqualFold(f.name, name)) return f.value;
  return {};
}

// ---------------------------------------------------------------- exchange

std::string_view HttpExchange::Method() const { return detail_.request.method_string(); }
std::string_view HttpExchange::Target() const { return detail_.request.target(); }
const std::string& HttpExchange::Path() const { return detail_.path; }
std::string_view HttpExchange::Query() const { return detail_.query; }
std::string_view HttpExchange::Header(std::string_view name) const {
  auto it = detail_.request.find(name);
  // A missing field looks the same as one sent with an empty value.
  if (it == detail_.request.end()) return {};
  return it->value();
}
std::string_view HttpExchange::Body() const { return detail_.request.body(); }
bool HttpExchange::IsTls() const { return detail_.tls; }
asio::any_io_executor HttpExchange::Executor() const { return detail_.context.get_executor(); }
const Context& HttpExchange::RequestContext() const { return detail_.context; }
const std::string& HttpExchange::RemoteAddress() const { return detail_.remote; }
void HttpExchange::HandshakeDone() {
  if (detail_.handshake) detail_.handshake->Release();
}

// Moves the connection's stream out to the handler. Clearing the pointer in ConnState tells Stop()
// that there is no socket left here to close, and taken makes ServeRequests return without writing
// a response. Call it at most once per exchange, since the pointer is null afterwards, and on the
// connection's own loop, where Stop()'s task reads the same pointer.
HttpStream TakeStream(HttpExchange& ex) {
  auto& d = ex.detail();
  d.taken = true;
  HttpStream* s = *d.stream;
  *d.stream = nullptr;
  // The variant is rebuilt from whichever stream type it held, so a TLS stream stays a TLS stream.
  return std::visit([](auto& st) -> HttpStream { return HttpStream(std::move(st)); }, *s);
}

// ---------------------------------------------------------------- mux

Error HttpMux::Handle(std::string_view pattern, HttpHandler handler) {
  std::size_t index = 0;
  // A refused pattern returns here, before the handler list is touched, so both lists stay in
  // step.
  if (Error err = router_.Add(pattern, index)) return err;
  // A handler sits at the index the router gave its pattern; Serve relies on this when it uses the
  // match's route as an index.
  handlers_.resize(index + 1);
  handlers_[index] = std::move(handler);
  return {};
}

asio::awaitable<void> HttpMux::Serve(HttpExchange& ex) const {
  const HttpRouter::Match m = router_.Find(ex.Path());
  HttpResponse& res = ex.Response();
  switch (m.kind) {
    case HttpRouter::Match::Kind::Route:
      co_await handlers_[m.route](ex);
      co_return;
    case HttpRouter::Match::Kind::Redirect: {
      // The router's location is a decoded path, so set_path escapes it again, while the query is
      // still in its raw form and is copied as it is. "/a b/" with the query "x=1" becomes
      // "/a%20b/?x=1".
      boost::urls::url u;
      u.set_path(m.location);
      if (!ex.Query().empty()) u.set_encoded_query(ex.Query());
      const std::string location(u.buffer());
      res.status = 301;
      res.Set("Location", location);
      // HEAD gets the same body as GET here so that its Content-Length agrees; WriteResponse then
      // leaves the body itself out.
      if (ex.Method() == "GET" || ex.Method() == "HEAD") {
        res.Set("Content-Type", "text/html; charset=utf-8");
        res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      }
      co_return;
    }
    case HttpRouter::Match::Kind::NotFound:
      res.status = 404;
      res.Set("Content-Type", "text/plain; charset=utf-8");
      res.Set("X-Content-Type-Options", "nosniff");
      res.body = "404 page not found\n";
      co_return;
  }
}

// ---------------------------------------------------------------- server

namespace {

// Lives in the frame of ServeConn; the loop's list points to it, so that Stop() can cancel the
// context and close the socket.
struct ConnState {
  Context context;
  // Null once a handler has taken the connection over.
  HttpStream* stream;
  std::string remote;
  HandshakeLimit::Slot handshake;
};

// One event loop with its thread and the connections it serves. Since a single thread runs it, the
// connections need no lock.
struct Loop {
  Loop() { SetUpEventLoop(ioc); }

  // Connections of this loop; touched on its thread only. Declared before
  // the io_context so that frames destroyed with it can still leave it.
  std::list<ConnState*> conns;
  // Set by Stop()'s task on this loop; a connection that starts after that task has run sees it
  // and ends at once.
  bool stopping = false;
  asio::io_context ioc{1};
  // Keeps the loop running while it has no connections. It is empty until Start(), which lets
  // Listen() run the first loop just until its work is done.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
};

}  // namespace

// What the server's threads share. The configuration, the mux and the TLS context are set up
// before any thread starts and are only read afterwards.
struct HttpServer::Impl {
  HttpServerConfig config;
  // One mux serves all loops, so the same handler can run on several threads at once.
  std::shared_ptr<const HttpMux> mux;
  // Null without TLS; ServeConn picks the stream type by it.
  std::unique_ptr<ssl::context> tls;
  // Before the loops: connections give their slots back as the loops'
  // frames are destroyed.
  std::unique_ptr<HandshakeLimit> handshakes;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<AcceptLoop> listener;  // on loops[0]
  std::string address;                   // as given, for error texts
  std::uint16_t port = 0;
  std::size_t next = 0;      // accept loop only
  Loop* picked = nullptr;    // the loop of the socket being accepted
  std::size_t refused = 0;   // accept loop only: since the last log line
  std::chrono::steady_clock::time_point refusedLogged;

  // Guards the flags, the thread count and the error below; cv is notified when one of them may
  // let a waiter go on.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool ended = false;
  bool stopped = false;
  std::size_t threads_done = 0;
  Error err;

  ~Impl() {
    // The listener belongs to loops[0] and goes first.
    listener.reset();
    // Destroys the frames of connections that were still suspended. The loop threads must be
    // joined by now, which HttpServer's destructor ensures by calling Stop() first.
    loops.clear();
  }

  // Records how serving ended; the first call wins. If the listener has failed, the empty error
  // from a later Stop() does not replace its cause, and Wait() still returns it.
  void Finish(Error e) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    err = std::move(e);
    cv.notify_all();
  }

  asio::awaitable<void> Accept();
  void RefuseOverLimit(tcp::socket& sock);
  asio::awaitable<void> ServeConn(Loop* loop, tcp::socket sock, HandshakeLimit::Slot slot);
  template <class Stream>
  asio::awaitable<void> ServeRequests(ConnState& st, Stream& stream, bool is_tls);
};

namespace {

asio::awaitable<void> ListenTask(AcceptLoop& listener, std::string address, Error& out) {
  out = co_await listener.Listen(address);
}

constexpr LogTaskFailure kLogConnFailure{"http: connection task failed"};

template <class Stream>
asio::awaitable<boost::system::error_code> WriteResponse(Stream& stream, const HttpBeastRequest& req,
                                                         HttpResponse& out, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
  // insert keeps repeated names as separate fields, where set would leave only the last, so two
  // Set-Cookie headers both reach the client.
  for (auto& f : out.headers) res.insert(f.name, f.value);
  res.body() = std::move(out.body);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  http::response_serializer<http::string_body> sr{res};
  // An answer to HEAD carries the header fields of the full answer, its Content-Length included,
  // but no body bytes.
  if (req.method() == http::verb::head) {
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
  co_return ec;
}

// A short answer to a request that could not be read; the connection closes.
template <class Stream>
asio::awaitable<void> WriteError(Stream& stream, http::status status, std::string_view text) {
  // The version is fixed at 1.1, as a request that failed to parse may have none to echo. The
  // result of the write is ignored because the callers drop the connection either way.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
}

asio::awaitable<void> CloseStream(HttpPlainStream& s) {
  boost::system::error_code ec;
  // Closes only the sending half, so response bytes still queued go out before the peer sees the
  // end of the stream.
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

asio::awaitable<void> CloseStream(HttpTlsStream& s) {
  // async_shutdown sends close_notify and then waits for the peer's. Without a deadline, a peer
  // that never answers would hold the connection here.
  beast::get_lowest_layer(s).expires_after(kTlsCloseWait);
  co_await s.async_shutdown(kTuple);
}

}  // namespace

// Serves the requests of one connection in sequence until the peer leaves, an error or deadline
// ends it, keep-alive is off, or a handler takes the stream. Each phase sets its own deadline on
// the lowest layer, which replaces the one before. A bare co_return does no orderly close: the
// connection goes down when ServeConn's frame destroys the stream.
template <class Stream>
asio::awaitable<void> HttpServer::Impl::ServeRequests(ConnState& st, Stream& stream, bool is_tls) {
  const HttpDeadlines& limits = config.deadlines;
  auto& tcp = beast::get_lowest_layer(stream);
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // Bytes left in the buffer mean that the peer has already sent the start of its next request,
    // so there is nothing to idle for. A first request skips this wait too, and its head deadline
    // runs from here.
    if (!first && buffer.size() == 0) {
      // Kept alive: idle until the next request's first bytes.
      tcp.expires_after(limits.keepAliveIdle);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), kTuple);
      if (ec == beast::error::timeout)
        log::Trace("http: idle keep-alive connection closed",
                   {{"after", DurationText(limits.keepAliveIdle)}, {"remote", st.remote}});
      if (ec) co_return;
      buffer.commit(n);
    }

    // A parser handles a single message, so each request gets a new one; the buffer outlives it
    // and carries over what was read too far.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // One deadline for the whole head, not per read: a peer dripping a
    // byte at a time must not keep it open.
    tcp.expires_after(limits.requestHead);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (ec == beast::error::timeout) {
      LogDeadline("request head", limits.requestHead, st.remote);
      co_return;
    }
    // A request without a body is complete once its head is read and goes straight on to the
    // handler.
    if (!ec && !parser.is_done()) {
      // Such a client holds its body back until it sees the interim 100 response, so that has to
      // be sent before the body is read.
      if (ascii::EqualFold(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        tcp.expires_after(limits.responseWrite);
        auto [wec, wn] = co_await http::async_write(stream, cont, kTuple);
        if (wec) co_return;
      }
      // Like the head, the whole body has one deadline, however many reads it takes.
      tcp.expires_after(limits.requestBody);
      std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec == beast::error::timeout) {
        LogDeadline("request body", limits.requestBody, st.remote);
        co_return;
      }
    }
    tcp.expires_after(limits.responseWrite);
    if (ec) {
      // Only malformed or oversized requests get an answer. After end_of_stream or partial_message
      // the peer has stopped sending, and socket or TLS errors leave no usable connection, so
      // those just end it.
      if (ec == http::error::header_limit)
        co_await WriteError(stream, http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
      else if (ec == http::error::body_limit)
        co_await WriteError(stream, http::status::payload_too_large, "413 Request Entity Too Large");
      else if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await WriteError(stream, http::status::bad_request, "400 Bad Request");
      co_return;
    }

    HttpExchange::Detail d{.request = parser.release(), .path = {}, .query = {}, .stream = nullptr,
                          .buffer = &buffer, .tls = is_tls, .taken = false, .context = st.context,
                          .remote = st.remote, .handshake = &st.handshake};
    // The parse result is a view of the target's text, so it is taken from d.request, which stays
    // in place for the handler's whole run, and not from the parser.
    auto target = boost::urls::parse_uri_reference(d.request.target());
    if (!target) {
      co_await WriteError(stream, http::status::bad_request, "400 Bad Request");
      co_return;
    }
    d.path = target->path();
    d.query = target->encoded_query();
    // Points to the pointer in ConnState, not to the stream, so that TakeStream can clear it where
    // Stop() looks.
    d.stream = &st.stream;

    // The handler's own time: a handler that takes the connection over
    // bounds its waits itself.
    tcp.expires_never();
    HttpExchange ex(d);
    co_await mux->Serve(ex);
    // The handler may already have given the slot back through HandshakeDone(), and later requests
    // come through here again, so Release has to bear repeated calls.
    st.handshake.Release();
    // The stream has been moved out, so neither it nor tcp may be used from here on.
    if (d.taken) co_return;

    // HTTP/1.1 keeps the connection unless the request says "Connection: close"; HTTP/1.0 closes
    // it unless keep-alive was asked for.
    const bool keep_alive = d.request.keep_alive();
    tcp.expires_after(limits.responseWrite);
    const auto wec = co_await WriteResponse(stream, d.request, ex.Response(), keep_alive);
    if (wec == beast::error::timeout) LogDeadline("response write", limits.responseWrite, st.remote);
    if (wec) co_return;
    // A cancelled context means the server is stopping, so no further request is awaited even if
    // the client wanted to keep the connection.
    if (!keep_alive || st.context.Done()) {
      co_await CloseStream(stream);
      co_return;
    }
  }
}

// asio's awaitable frames come from aligned_alloc and go back with free;
// g++ 12 takes that free, inlined here, for a mismatch with the frame's
// operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> HttpServer::Impl::ServeConn(Loop* loop, tcp::socket sock,
                                                 HandshakeLimit::Slot slot) {
  boost::system::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  // The executor and the peer's address are read before the socket is moved into the stream below.
  const auto ex = sock.get_executor();
  std::string remote = RemoteText(sock);
  HttpStream stream = tls ? HttpStream(std::in_place_type<HttpTlsStream>, std::move(sock), *tls)
                          : HttpStream(std::in_place_type<HttpPlainStream>, std::move(sock));
  ConnState st{Context::WithCancel(ex), &stream, std::move(remote), std::move(slot)};
  // Leaves the loop's list on every way out, also when the frame is
  // destroyed with its io_context.
  struct Registration {
    // Declared after st, so it is destroyed first and the list does not keep a pointer to a dead
    // ConnState.
    Loop* loop;
    std::list<ConnState*>::iterator it;
    ~Registration() { loop->conns.erase(it); }
  } reg{loop, loop->conns.insert(loop->conns.end(), &st)};
  // Stop() may have posted its task to this loop before this connection got to run. Its sweep of
  // the list then missed the connection, which would otherwise go on unnoticed.
  if (loop->stopping) co_return;

  if (auto* s = std::get_if<HttpTlsStream>(&stream)) {
    beast::get_lowest_layer(*s).expires_after(config.deadlines.tlsHandshake);
    auto [ec] = co_await s->async_handshake(ssl::stream_base::server, kTuple);
    if (ec == beast::error::timeout)
      LogDeadline("TLS handshake", config.deadlines.tlsHandshake, st.remote);
    // A failed handshake skips the requests and falls through to the release below.
    if (!ec) co_await ServeRequests(st, *s, true);
  } else {
    co_await ServeRequests(st, std::get<HttpPlainStream>(stream), false);
  }
  // Covers connections that ended before a first handler returned, such as after a failed TLS
  // handshake or an unreadable request.
  st.handshake.Release();
  // After this frame, and with it the connection's memory, is gone.
  asio::post(ex, [this] {
    if (handshakes->BurstEnded(kTrimAfterHandshakes)) ::malloc_trim(0);
  });
}
#pragma GCC diagnostic pop

asio::awaitable<void> HttpServer::Impl::Accept() {
  AcceptLoopOptions opts{
      .retryPassing = true,
      .logLabel = "http: ",
      // Accepts are sequential, so the loop picked last is the socket's.
      .nextExecutor = [this] {
        // Takes the loops in turn: with three of them, sockets go to 0, 1, 2 and then 0 again.
        picked = loops[next++ % loops.size()].get();
        return asio::any_io_executor(picked->ioc.get_executor());
      },
  };
  AcceptLoop::OnAccept serve = [this](tcp::socket sock) {
    // The slot is taken before the connection's task exists, so a refused socket costs neither a
    // coroutine frame nor a TLS stream.
    HandshakeLimit::Slot slot = handshakes->TryTake();
    if (!slot) {
      RefuseOverLimit(sock);
      return;
    }
    // Accepting runs on the first loop, but the task is spawned on the picked one, so everything
    // in ServeConn, the list entry included, happens on that loop's thread.
    asio::co_spawn(picked->ioc, ServeConn(picked, std::move(sock), std::move(slot)),
                   kLogConnFailure);
  };
  const AcceptEnd end = co_await listener->Run(std::move(opts), std::move(serve));
  if (end.stopped) {
    Finish({});
    co_return;
  }
  Finish(AcceptError(address, end.ec));
}

void HttpServer::Impl::RefuseOverLimit(tcp::socket& sock) {
  boost::system::error_code ignored;
  sock.close(ignored);
  ++refused;
  const auto now = std::chrono::steady_clock::now();
  // The very first refusal is logged at once, as refusedLogged is still unset. If 40 more follow
  // within the second, they are only counted, and the next one after it logs "closed" as 41.
  if (refusedLogged != std::chrono::steady_clock::time_point{} && now - refusedLogged < kRefusalLogPeriod)
    return;
  log::Warn("http: too many connections in handshake, new ones closed",
            {{"closed", std::to_string(refused)}, {"limit", std::to_string(handshakes->Max())}});
  refused = 0;
  refusedLogged = now;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop() joins the loop threads, which use Impl, before impl_ is destroyed.
HttpServer::~HttpServer() { Stop(); }

std::pair<std::unique_ptr<HttpServer>, Error> HttpServer::Listen(const HttpServerConfig& config,
                                                                 std::shared_ptr<const HttpMux> mux) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->mux = std::move(mux);
  impl->handshakes = std::make_unique<HandshakeLimit>(config.maxHandshakes);
  std::string addr = config.address;
  if (addr.empty()) addr = config.tls ? ":https" : ":http";
  impl->address = addr;

  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return {nullptr, Error::Wrap("listen tcp: ", err)};
  // No port: any free one.
  const std::string listenAddr = port.empty() ? addr + "0" : addr;

  // hardware_concurrency may return 0 when the number is unknown; at least one loop is needed,
  // since loops[0] does the accepting.
  const unsigned n = config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) impl->loops.push_back(std::make_unique<Loop>());
  auto& ioc = impl->loops[0]->ioc;
  impl->listener = std::make_unique<AcceptLoop>(ioc.get_executor());

  // Nothing is served yet, so the first loop runs the listening here.
  Error listenErr;
  std::exception_ptr failure;
  asio::co_spawn(ioc, ListenTask(*impl->listener, listenAddr, listenErr),
                 [&failure](std::exception_ptr e) { failure = e; });
  // There is no work guard yet, so run returns once ListenTask has finished; the references to the
  // locals above are therefore still valid. Running out of work leaves the io_context stopped, and
  // without restart the thread from Start() would return at once.
  ioc.run();
  ioc.restart();
  if (failure) std::rethrow_exception(failure);
  if (listenErr) return {nullptr, listenErr};
  impl->port = impl->listener->Addr()->port();

  if (config.tls) {
    auto [ctx, err] = LoadTls(config);
    if (err) return {nullptr, err};
    impl->tls = std::move(ctx);
  }
  return {std::unique_ptr<HttpServer>(new HttpServer(std::move(impl))), Error{}};
}

std::uint16_t HttpServer::Port() const { return impl_->port; }

// Does nothing on a second call or after Stop().
void HttpServer::Start() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->started || impl->stopped) return;
    impl->started = true;
  }
  asio::co_spawn(impl->loops[0]->ioc, impl->Accept(), kLogConnFailure);
  for (auto& loop : impl->loops) {
    // Set before the thread starts, or a loop without work would return from its run at once.
    loop->guard.emplace(loop->ioc.get_executor());
    Loop* l = loop.get();
    loop->thread = std::thread([impl, l] {
      // An exception that escapes from a task ends the run of the loop, not the server: it is
      // logged and the loop is entered again. A normal return means that the loop was stopped or
      // has no work left.
      for (;;) {
        try {
          RunEventLoop(l->ioc);
          break;
        } catch (const std::exception& e) {
          log::Error(std::string("http: event loop: ") + e.what());
        }
      }
      std::lock_guard lock(impl->mu);
      ++impl->threads_done;
      impl->cv.notify_all();
    });
  }
}

Error HttpServer::Wait() {
  std::unique_lock lock(impl_->mu);
  // A server stopped before Start() has no accept loop to end it, so that case is let through
  // separately, with an empty error.
  impl_->cv.wait(lock, [&] { return impl_->ended || (impl_->stopped && !impl_->started); });
  return impl_->err;
}

void HttpServer::Stop() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopped) return;
    impl->stopped = true;
    impl->cv.notify_all();
    // Never started, so there are no threads to wind down, and tasks posted to the loops would not
    // run.
    if (!impl->started) return;
  }
  // The listener is used on the first loop's thread, so it is stopped there and not from the
  // caller's.
  asio::post(impl->loops[0]->ioc, [impl] { impl->listener->Stop(); });
  for (auto& loop : impl->loops) {
    Loop* l = loop.get();
    asio::post(l->ioc, [l] {
      l->stopping = true;
      for (ConnState* c : l->conns) {
        // The context reaches handlers that took their stream over, for which the pointer below is
        // null. For the others, closing the socket makes pending reads and writes fail, and their
        // coroutines unwind.
        c->context.Cancel();
        if (!c->stream) continue;
        std::visit([](auto& s) {
          boost::system::error_code ec;
          beast::get_lowest_layer(s).socket().close(ec);
        }, *c->stream);
      }
    });
    // Without the guard, the loop's run returns by itself once its last connection has finished.
    l->guard.reset();
  }
  {
    std::unique_lock lock(impl->mu);
    // Ends early when all threads are done; after the grace period, whatever is still open is cut
    // off by the stop calls below.
    impl->cv.wait_for(lock, kStopGrace, [&] { return impl->threads_done == impl->loops.size(); });
  }
  // All loops are told to stop before the first join, so that one slow thread does not delay the
  // others.
  for (auto& loop : impl->loops) loop->ioc.stop();
  for (auto& loop : impl->loops)
    if (loop->thread.joinable()) loop->thread.join();
  // Releases Wait() when the accept loop was cut off before it could report its end; otherwise
  // this changes nothing.
  impl->Finish({});
}

void HttpServer::StopAccepting() {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->mu);
    // Without running loop threads the posted task would not execute, and the wait below would not
    // end.
    if (impl->stopped || !impl->started) return;
  }
  std::promise<void> closed;
  // The task refers to a local promise, which is valid because this function does not return
  // before the value is set. Called on the first loop's own thread, it would wait for a task that
  // this thread has yet to run.
  asio::post(impl->loops[0]->ioc, [impl, &closed] {
    impl->listener->Stop();
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace burrow
