#include "tunnel/local_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/coro.hpp"
#include "base/log_text.hpp"
#include "base/logger.hpp"
#include "tunnel/connect_codec.hpp"
#include "tunnel/http_proxy_request.hpp"
#include "tunnel/local_http_conn.hpp"
#include "tunnel/proxy_client_http.hpp"

namespace burrow::tunnel::httpproxy {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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
      te != head.end() && !ascii::EqualFold(te->value(), "chunked"))
    return kNotImplemented;

  const std::string_view target = head.target();
  const std::string escaped = escapeLoose(target);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return kBadRequest;
  req.Url = *parsed;
  return std::nullopt;
}

}  // namespace

LocalHttpServer::LocalHttpServer(asio::any_io_executor ex, std::string address,
                                 std::shared_ptr<TunnelPool> pool,
                                 std::vector<std::shared_ptr<const HttpClient>> handlers)
    : ex_(ex),
      address_(std::move(address)),
      pool_(std::move(pool)),
      handlers_(std::move(handlers)),
      listener_(ex),
      idle_(pool_->Size()) {}

LocalHttpServer::LocalHttpServer(asio::any_io_executor ex, std::string address,
                                 std::shared_ptr<const HttpClient> handler)
    : LocalHttpServer(ex, std::move(address),
                      std::make_shared<TunnelPool>(ex, std::make_shared<TunnelSlot>()),
                      {std::move(handler)}) {}

std::optional<tcp::endpoint> LocalHttpServer::Addr() const { return listener_.Addr(); }

asio::awaitable<Error> LocalHttpServer::ListenAndServe() {
  std::function<void()> none;
  return ListenAndServe(std::move(none));
}

asio::awaitable<Error> LocalHttpServer::ListenAndServe(std::function<void()> onListening) {
  auto self = shared_from_this();
  if (closed_) co_return ErrServerClosed;
  if (Error err = co_await listener_.Listen(address_)) co_return err;
  // Closed while the address was being resolved.
  if (closed_) co_return ErrServerClosed;
  if (onListening) onListening();

  AcceptLoop::OnAccept serve = [self](tcp::socket sock) {
    TunnelPool::Placement placed = self->pool_->Place();
    const asio::any_io_executor ex = placed.OnLane().Ex;
    auto [moved, ec] = MoveToLoop(std::move(sock), ex);
    if (ec) {
      log::Error("http: handing a connection to its tunnel's loop: " + ec.message());
      return;
    }
    asio::co_spawn(ex, serveConn(self, std::move(placed), std::move(moved)), asio::detached);
  };
  // Descriptors or memory running short pause the loop instead of ending it.
  AcceptLoopOptions opts;
  opts.retryPassing = true;
  opts.logLabel = "http: ";
  const AcceptEnd end = co_await listener_.Run(std::move(opts), std::move(serve));
  if (end.stopped) co_return ErrServerClosed;
  co_return Error::FromCode(end.ec);
}

asio::awaitable<void> LocalHttpServer::serveConn(std::shared_ptr<LocalHttpServer> self,
                                                 TunnelPool::Placement placed, tcp::socket sock) {
  auto c = std::make_shared<LocalConn>(std::move(sock));
  boost::system::error_code ignored;
  c->sock.set_option(tcp::no_delay(true), ignored);

  auto& idleList = self->idle_[placed.Index()];
  const HttpClient& handler = *self->handlers_[placed.Index()];
  const auto idle = idleList.insert(idleList.begin(), c);
  // Shut while this connection was on its way to its loop.
  if (self->closed_) c->Close();
  // The whole head, however many pieces it comes in, is due by the
  // deadline; past it the connection is closed unanswered, as one that
  // ends inside its head is.
  asio::steady_timer deadline(c->sock.get_executor(), self->headTimeout_);
  deadline.async_wait([c, timeout = self->headTimeout_](boost::system::error_code ec) {
    if (ec || !c->sock.is_open()) return;
    c->headTimedOut = true;
    log::Info("http proxy: no complete request head in time, connection closed",
              {{"remote", RemoteText(c->sock)}, {"timeout", DurationText(timeout)}});
    c->Close();
  });
  auto [ec, n] = co_await http::async_read_header(c->sock, c->buffer, c->parser, kTuple);
  deadline.cancel();
  idleList.erase(idle);
  if (self->closed_ || c->headTimedOut) {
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
  // A tunnel, served as CONNECT on the SOCKS5 port is; what the program
  // sent behind the head is its first payload.
  if (head.method() == http::verb::connect) {
    auto [address, err] = ConnectTargetAddress(head.target());
    if (err) {
      co_await answerAndClose(*c, plainResponse(head.version(), kBadRequest, statusBody(kBadRequest), false));
      co_return;
    }
    std::string heldBack = beast::buffers_to_string(c->buffer.data());
    c->buffer.consume(c->buffer.size());
    ResponseWriter w(c);
    co_await handler.ServeConnect(w, std::move(address), std::move(heldBack));
    co_return;
  }
  Request req;
  if (auto status = makeRequest(head, req)) {
    co_await answerAndClose(*c, plainResponse(head.version(), *status, statusBody(*status), false));
    co_return;
  }
  if (auto expect = head.find(http::field::expect); expect != head.end())
    c->continueDue = ascii::EqualFold(expect->value(), "100-continue") && head.version() >= 11 &&
                     !c->parser.is_done();

  ResponseWriter w(c);
  co_await handler.ServeHTTP(w, req);
  if (!c->taken) c->Close();
}

asio::awaitable<void> LocalHttpServer::Shutdown() {
  auto self = shared_from_this();
  if (closed_) co_return;
  closed_ = true;
  listener_.Stop();
  for (std::size_t i = 0; i < pool_->Size(); ++i) {
    const asio::any_io_executor& lane = pool_->At(i).Ex;
    if (lane == ex_)
      closeIdle(i);
    else
      asio::post(lane, [self, i] { self->closeIdle(i); });
  }
  co_return;
}

void LocalHttpServer::closeIdle(std::size_t i) {
  for (const auto& idle : idle_[i])
    if (const auto c = idle.lock()) c->Close();
}

}  // namespace burrow::tunnel::httpproxy
