/*
 * One coroutine accepts connections and starts another for each of them. That one reads a request,
 * records it, awaits the test's handler and writes the reply, then goes on with the next request
 * on the same connection. The coroutines share the state through a shared_ptr, so it can outlive
 * the server object. Nothing is locked: the loop, the handlers and the accessors belong on one
 * thread. RunLoop drives such a loop for the length of a test body.
 */
#pragma once

// A small HTTP/1.1 origin server for tests, on loopback and a free port. It
// records every request as received (the raw head included, so tests can
// check exactly what a client sent) and answers with raw bytes that the
// test composes, so any framing or header shape can be served.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/ascii.hpp"

namespace burrow::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `body` on `io` (single-threaded) and fails the test when it has not
// finished within `guard`: a stalled loop would otherwise hang the test.
inline void RunLoop(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                    std::chrono::steady_clock::duration guard = std::chrono::seconds(30)) {
  // Stays false when the body throws, because detached drops the exception; the loop then runs
  // until the guard expires and the check below fails.
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
    // Needed because the timer and any accept still waiting would keep run() going. The context
    // stays stopped, so running it again takes a restart() first.
    io.stop();
  }, asio::detached);
  asio::steady_timer timer(io, guard);
  timer.async_wait([&](boost::system::error_code ec) {
    // An error means the wait was cancelled, not that the time is up.
    if (!ec) io.stop();
  });
  io.run();
  EXPECT_TRUE(finished) << "the test body did not finish";
}

struct SeenRequest {
  std::string method;
  std::string target;
  std::string version;
  // Field names as sent, values trimmed.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;  // chunked bodies decoded
  bool chunked = false;
  // Request line, fields and the closing blank line, each with its "\r\n".
  std::string rawHead;

  // The first value of a field (names compare without case), or nullptr.
  const std::string* Field(std::string_view name) const {
    // The pointer returned leads into fields, so it holds only while the request lives and its
    // fields are unchanged.
    for (const auto& [n, v] : fields) {
      if (ascii::EqualFold(n, name)) return &v;
    }
    return nullptr;
  }
};

// The raw bytes to answer with. `close` ends the connection after them.
struct RawResponse {
  // Sent unchanged. When the connection stays open, the bytes must carry their own framing, or the
  // client cannot tell where the response ends.
  std::string bytes;
  bool close = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<asio::awaitable<RawResponse>(const SeenRequest&)>;

  LoopbackHttpServer(asio::any_io_executor ex, Handler handler,
                     const asio::ip::address& address = asio::ip::make_address("127.0.0.1"))
      : state_(std::make_shared<State>(ex, std::move(handler))) {
    // Port 0 lets the system choose, so the real number is read back after the bind. A failing
    // step throws out of the constructor. Once listen() has returned, clients can connect even
    // before the loop runs; they wait in the queue.
    tcp::endpoint ep(address, 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // Gets the state and not `this`, since the coroutine may still be suspended when the server
    // object is gone.
    asio::co_spawn(ex, acceptLoop(state_), asio::detached);
  }
  ~LoopbackHttpServer() { Stop(); }

  unsigned short Port() const { return port_; }
  std::string Authority() const {
    // Needs the open acceptor: after Stop() local_endpoint() throws, while Port() still answers.
    // An IPv6 address is put in brackets, as in "[::1]:8080".
    auto a = state_->acceptor.local_endpoint().address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(port_);
  }
  std::string Url(std::string_view path) const {
    return "http://" + Authority() + std::string(path);
  }
  // Counts accepted connections, not requests: two requests over one kept-alive connection leave
  // it at 1.
  int Connections() const { return state_->connections; }
  // The live list: a reference to one of its elements can become invalid when the next request is
  // recorded.
  const std::vector<SeenRequest>& Requests() const { return state_->requests; }

  // Closes the listener and every open connection.
  void Stop() {
    // Errors are ignored, so a second call, such as the destructor's, is harmless. Closing makes
    // the pending accept and reads complete with an error, on which their coroutines return once
    // the loop runs them.
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& weak : state_->open) {
      if (auto s = weak.lock()) s->close(ec);
    }
    state_->open.clear();
  }

  // A complete response with a Content-Length.
  static std::string Response(std::string_view status, std::string_view body,
                              std::string_view extraFields = {}) {
    std::string r = "HTTP/1.1 " + std::string(status) + "\r\n";
    // Inserted as is, so each extra field must end in "\r\n".
    r += extraFields;
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
  }

 private:
  struct State {
    State(asio::any_io_executor ex, Handler h) : acceptor(ex), handler(std::move(h)) {}
    tcp::acceptor acceptor;
    Handler handler;
    int connections = 0;
    std::vector<SeenRequest> requests;
    // Weak, so that a socket goes away with the coroutine that serves it. Entries of ended
    // connections remain until Stop() and lock to null there.
    std::vector<std::weak_ptr<tcp::socket>> open;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      // as_tuple delivers a failure as a value instead of an exception; a closed acceptor thus
      // ends the loop quietly.
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->connections;
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      st->open.push_back(s);
      // Spawned and not awaited, so that several connections can be open at once.
      asio::co_spawn(st->acceptor.get_executor(), serve(st, s), asio::detached);
    }
  }

  static std::string trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.remove_suffix(1);
    return std::string(v);
  }

  static asio::awaitable<bool> readLine(tcp::socket& s, asio::streambuf& buf, std::string& line) {
    auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // n counts up to and including the "\r\n": for "Host: a\r\n" it is 9, and 7 characters are
    // kept. The buffer may hold more than that, so only n bytes are consumed and the rest serves
    // the next read.
    line.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 2);
    buf.consume(n);
    co_return true;
  }

  static asio::awaitable<bool> readExactly(tcp::socket& s, asio::streambuf& buf, std::size_t n,
                                           std::string& out) {
    // Reading the head may have brought in part of the body already. With n = 10 and 4 bytes
    // buffered, only 6 more are awaited; asking for all 10 would stall.
    if (buf.size() < n) {
      auto [ec, got] = co_await asio::async_read(s, buf, asio::transfer_exactly(n - buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    // Appends, so that the chunks of a body add up in the same string.
    out.append(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    co_return true;
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> s) {
    asio::streambuf buf;
    for (;;) {
      SeenRequest req;
      std::string line;
      // The usual way out: the client closed between two requests. Dropping the last shared_ptr
      // then closes the socket.
      if (const bool got = co_await readLine(*s, buf, line); !got) co_return;
      req.rawHead = line + "\r\n";
      {
        // Split at the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6, which
        // makes the target "/a". With a single space both positions are equal and the connection
        // is dropped.
        auto a = line.find(' ');
        auto b = line.rfind(' ');
        if (a == std::string::npos || a == b) co_return;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.version = line.substr(b + 1);
      }
      for (;;) {
        if (const bool got = co_await readLine(*s, buf, line); !got) co_return;
        // Added before the test for the blank line, so that the raw head includes its terminator.
        req.rawHead += line + "\r\n";
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string::npos) co_return;
        req.fields.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
      }
      // Must go out before the body is read, since such a client may hold the body back until it
      // sees this reply.
      if (const std::string* expect = req.Field("Expect"); expect && *expect == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(kContinue),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      // Looked at before Content-Length, which is ignored when the body is chunked.
      if (const std::string* te = req.Field("Transfer-Encoding"); te && *te == "chunked") {
        req.chunked = true;
        for (;;) {
          if (const bool got = co_await readLine(*s, buf, line); !got) co_return;
          // The size is hexadecimal, and parsing stops at the first other character: "1a;x=y"
          // gives 26 and skips the extension.
          std::size_t size = std::stoul(line, nullptr, 16);
          if (size == 0) {
            // Trailer fields after the last chunk are read up to the blank line and dropped; left
            // in the buffer, they would be taken for the next request.
            do {
              if (const bool got = co_await readLine(*s, buf, line); !got) co_return;
            } while (!line.empty());
            break;
          }
          if (!co_await readExactly(*s, buf, size, req.body)) co_return;
          // Takes the "\r\n" that follows the data of each chunk.
          if (const bool got = co_await readLine(*s, buf, line); !got) co_return;
        }
      } else if (const std::string* cl = req.Field("Content-Length")) {
        if (!co_await readExactly(*s, buf, std::stoul(*cl), req.body)) co_return;
      }
      // Recorded before the handler runs, so a handler already finds its own request in
      // Requests().
      st->requests.push_back(req);
      // req and resp live in this coroutine's frame, so the reference given to the handler and the
      // buffer being written stay valid across the suspensions.
      RawResponse resp = co_await st->handler(req);
      auto [ec, n] = co_await asio::async_write(*s, asio::buffer(resp.bytes),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec || resp.close) {
        boost::system::error_code ignore;
        s->shutdown(tcp::socket::shutdown_both, ignore);
        s->close(ignore);
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

}  // namespace burrow::testing
