/*
 * Runs a small HTTPS server on the caller's executor: one coroutine accepts connections and starts
 * another for each. A connection carries one request, whose head is stored before the fixed answer
 * is sent, and then ends with a TLS shutdown. The stored heads have no lock, so they should be
 * read on the thread that runs the executor.
 */
#pragma once

// An HTTPS origin on loopback for the tests that reach one through a
// CONNECT tunnel.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"
#include "base/ws_pair.hpp"
#include "e2e/http_proxy_test_rig.hpp"

namespace burrow::e2e {

namespace ssl = asio::ssl;

// An HTTPS origin that answers every request with the same text and keeps
// the heads it received.
class TlsOrigin {
 public:
  // The acceptor is bound and listening once constructed, so Port() is valid at once. The
  // certificate and key are loaded before the accept loop starts.
  TlsOrigin(asio::any_io_executor ex, const wstest::TestCert& cert)
      : tls_(ssl::context::tls_server),
        acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  // Closing ends the pending accept with an error, on which the accept loop returns without
  // touching a member.
  ~TlsOrigin() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> Heads() const { return heads_; }

  static constexpr std::string_view kBody = "secret over tls";

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    ssl::stream<tcp::socket> s(std::move(sock), tls_);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
    if (rec) co_return;
    // The read may run past the blank line; `n` counts up to and including it, so extra bytes are
    // cut off.
    heads_.push_back(head.substr(0, n));
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" +
                                 std::string(kBody);
    co_await asio::async_write(s, asio::buffer(response), kTuple);
    co_await s.async_shutdown(kTuple);
  }

  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::vector<std::string> heads_;
};

}  // namespace burrow::e2e
