#pragma once

// A loopback WebSocket server and client for tests: the server reads the
// HTTP request with Beast and upgrades it with AcceptWebSocket, the client
// dials with DialWebSocket, both on the test's one io_context.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/test_cert.hpp"
#include "base/tls_stream.hpp"
#include "base/ws_accept.hpp"
#include "base/ws_conn.hpp"
#include "base/ws_dial.hpp"

namespace burrow::wstest {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs the coroutine `body(executor)` on a fresh io_context; fails the test
// when it has not finished within `limit`.
//
// asio's awaitable frames come from aligned_alloc and go back with free;
// g++ 12 takes that free for a mismatch with the frame's operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class F>
void RunOnLoop(F body, std::chrono::steady_clock::duration limit = 20s) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test's coroutine did not finish in time";
}
#pragma GCC diagnostic pop

using burrow::testing::MakeSelfSignedCert;
using burrow::testing::TestCert;

inline std::shared_ptr<asio::ssl::context> ServerTls(const TestCert& cert) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain(asio::buffer(cert.cert_pem));
  tls->use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  return tls;
}

struct ServerOptions {
  std::shared_ptr<asio::ssl::context> tls;  // null serves plain ws
  int send_buffer_bytes = 0;                // SO_SNDBUF of accepted sockets, when set
  AcceptOptions accept;
};

class TestWsServer {
 public:
  explicit TestWsServer(asio::any_io_executor ex, ServerOptions opts = {})
      : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        opts_(std::move(opts)) {}

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(std::string_view path = "/") const {
    return fmt::format("{}://127.0.0.1:{}{}", opts_.tls ? "wss" : "ws", Port(), path);
  }

  // Accepts one TCP connection, reads one request and upgrades it.
  asio::awaitable<WsAcceptResult> AcceptOne() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return WsAcceptResult{nullptr, Error::FromCode(ec)};
    if (opts_.send_buffer_bytes > 0)
      sock.set_option(asio::socket_base::send_buffer_size(opts_.send_buffer_bytes));
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    if (!opts_.tls) {
      if (Error err = co_await ReadRequest(stream, buffer)) co_return WsAcceptResult{nullptr, err};
      co_return co_await AcceptWebSocket(std::move(stream), buffer, request_, opts_.accept);
    }
    TlsStream tls(std::move(stream), *opts_.tls);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) co_return WsAcceptResult{nullptr, Error::FromCode(hec)};
    if (Error err = co_await ReadRequest(tls, buffer)) co_return WsAcceptResult{nullptr, err};
    co_return co_await AcceptWebSocket(std::move(tls), buffer, request_, opts_.accept);
  }

  // The request read by the last AcceptOne.
  const http::request<http::string_body>& LastRequest() const { return request_; }

 private:
  template <class Stream>
  asio::awaitable<Error> ReadRequest(Stream& stream, beast::flat_buffer& buffer) {
    request_ = {};
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request_, asio::as_tuple(asio::use_awaitable));
    co_return Error::FromCode(ec);
  }

  tcp::acceptor acceptor_;
  ServerOptions opts_;
  http::request<http::string_body> request_;
};

struct WsPair {
  std::shared_ptr<WsConn> client;
  std::shared_ptr<WsConn> server;
  Error client_err;
  Error server_err;
};

// Whether both ends of `p` are open; a failure of the test otherwise, with
// both ends' errors.
inline bool Connected(const WsPair& p) {
  if (p.client && p.server) return true;
  ADD_FAILURE() << p.client_err.Text() << " / " << p.server_err.Text();
  return false;
}

// Dials `server` (its own URL unless `opts.url` is set) while it accepts.
inline asio::awaitable<WsPair> ConnectPair(TestWsServer& server, DialOptions opts) {
  using namespace asio::experimental::awaitable_operators;
  if (opts.url.empty()) opts.url = server.Url();
  auto ex = co_await asio::this_coro::executor;
  auto accept = server.AcceptOne();
  auto dial = DialWebSocket(Context::WithTimeout(ex, 10s), std::move(opts));
  auto both = co_await (std::move(accept) && std::move(dial));
  auto& [accepted, dialed] = both;
  co_return WsPair{dialed.first, accepted.first, dialed.second, accepted.second};
}

// No default argument (docs/coroutines.md): the options are a named object.
inline asio::awaitable<WsPair> ConnectPair(TestWsServer& server) {
  DialOptions opts;
  return ConnectPair(server, std::move(opts));
}

// Reads the next message, which must be text.
inline asio::awaitable<std::string> ReadText(WsConn& conn) {
  std::string text;
  WsConn::MessageKind kind{};
  Error err = co_await conn.Read(Context::Background(conn.get_executor()), text, kind);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(kind, WsConn::MessageKind::Text);
  co_return text;
}

// Reads until the connection fails and returns that failure.
inline asio::awaitable<Error> ReadUntilError(WsConn& conn) {
  std::string text;
  WsConn::MessageKind kind{};
  for (;;) {
    Error err = co_await conn.Read(Context::Background(conn.get_executor()), text, kind);
    if (err) co_return err;
  }
}

}  // namespace burrow::wstest
