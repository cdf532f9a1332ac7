#pragma once

// What the server tests share: the real server in-process on loopback, a
// WebSocket client written with Beast that speaks the tunnel protocol by
// hand, TCP targets, and a log capture. Everything but the server runs on
// the test's own io_context, in coroutines.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/coro.hpp"
#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/burrow_server.hpp"
#include "tunnel/hub_collection.hpp"
#include "tunnel/messages.hpp"
#include "test_support.hpp"

// ASSERT_* cannot be used in a coroutine: it expands to `return`. The
// condition goes into a declaration (docs/coroutines.md).
#define CO_REQUIRE(cond)                                     \
  if (const bool co_require_ok_ = static_cast<bool>(cond); !co_require_ok_) { \
    ADD_FAILURE() << "requirement failed: " #cond;           \
    co_return;                                               \
  }

namespace burrow::tunnel::testing {

using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::ScopedLogCapture;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Runs the test body on a fresh io_context; fails when it has not finished
// within `limit`. A template, so that the body's coroutine frame is freed
// here, under the pragma below.
//
// asio's awaitable frames come from aligned_alloc and go back with free;
// g++ 12 takes that free for a mismatch with the frame's operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Body>
void RunTest(Body body, std::chrono::steady_clock::duration limit = 60s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    io.stop();
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "test body threw: " << ex.what();
      }
    }
  });
  io.run_for(limit);
  EXPECT_TRUE(finished) << "test body did not finish in time";
}
#pragma GCC diagnostic pop

// As many descriptors as the hard limit allows; returns the new soft limit.
inline rlim_t RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

inline std::string RandomBytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// ---------------------------------------------------------------- server

// HTTP forwarding on, no key, no status page.
inline const BurrowServerConfig kHttpOn{.EnableHttp = true, .EnableConnKey = false, .ConnKey = {},
                                        .EnableStatusPage = false};

// The WebSocket endpoint at `basePath` on an HTTP server bound to
// 127.0.0.1 on a free port.
class TestServer {
 public:
  explicit TestServer(BurrowServerConfig config, std::string basePath = "/", unsigned threads = 2)
      : hc(NewHubCollection()) {
    auto ws = NewServeWS(hc, std::move(config));
    auto mux = std::make_shared<HttpMux>();
    EXPECT_FALSE(mux->Handle(basePath, [ws](HttpExchange& ex) { return ws->ServeHTTP(ex); }));
    auto [s, err] = HttpServer::Listen(
        HttpServerConfig{.address = "127.0.0.1:0", .tls = false, .cert_file = {}, .key_file = {},
                         .threads = threads},
        mux);
    if (err) {
      ADD_FAILURE() << "listen: " << err.Text();
      std::abort();
    }
    server = std::move(s);
    server->Start();
  }
  ~TestServer() { server->Stop(); }

  std::uint16_t Port() const { return server->Port(); }
  std::pair<std::int64_t, std::int64_t> Counts() const { return hc->GetConnCount(); }

  std::shared_ptr<HubCollection> hc;
  std::unique_ptr<HttpServer> server;
};

// ---------------------------------------------------------------- peer

struct Incoming {
  bool text = true;
  std::string payload;
};

// A message of the server, decoded here independently of the server's own
// codec.
struct ServerMsg {
  std::string id;
  std::string type;
  bool dataNull = false;
  std::int64_t tag = 0;
  std::string bytes;  // decoded "base64"
};

inline std::optional<ServerMsg> ParseServerMsg(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  ServerMsg m;
  if (!o.contains("id") || !o.contains("type") || !o.contains("data")) return std::nullopt;
  m.id = o.at("id").as_string().c_str();
  m.type = o.at("type").as_string().c_str();
  const auto& data = o.at("data");
  m.dataNull = data.is_null();
  if (data.is_object()) {
    m.tag = data.as_object().at("tag").as_int64();
    if (base64::Decode(std::string_view(data.as_object().at("base64").as_string()), m.bytes))
      return std::nullopt;
  }
  return m;
}

// ---------------------------------------------------------------- frames

// The wire extension's frames, written and read here independently of the
// server's codec: kind, 20-byte id, then the kind's fields, big-endian.
inline constexpr std::uint8_t kTestData = 1, kTestOpen = 2, kTestCredit = 3, kTestFinish = 4,
                              kTestPing = 5, kTestPong = 6;
inline constexpr std::uint8_t kTestEarly = 0x01, kTestWithData = 0x02;

struct TestFrame {
  std::uint8_t kind = 0;
  SortableId id;
  std::uint8_t tag = 0;     // DATA
  std::string payload;      // DATA
  std::uint64_t value = 0;  // CREDIT, PING, PONG
  std::uint8_t reason = 0;  // FINISH
};

inline void PutBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string FrameHead(std::uint8_t kind, const SortableId& id) {
  std::string f(1, static_cast<char>(kind));
  f.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  return f;
}

inline std::string OpenFrame(const SortableId& id, std::uint8_t type, bool early, std::string_view addr,
                             std::optional<std::string_view> first = std::nullopt) {
  std::string f = FrameHead(kTestOpen, id);
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>((early ? kTestEarly : 0) | (first ? kTestWithData : 0)));
  PutBigEndian(f, addr.size(), 2);
  f.append(addr);
  if (first) f.append(*first);
  return f;
}

inline std::string DataFrame(const SortableId& id, std::string_view payload, std::uint8_t tag = 0) {
  std::string f = FrameHead(kTestData, id);
  f.push_back(static_cast<char>(tag));
  f.append(payload);
  return f;
}

inline std::string CreditFrame(const SortableId& id, std::uint32_t n) {
  std::string f = FrameHead(kTestCredit, id);
  PutBigEndian(f, n, 4);
  return f;
}

inline std::string FinishFrame(const SortableId& id, std::uint8_t reason) {
  std::string f = FrameHead(kTestFinish, id);
  f.push_back(static_cast<char>(reason));
  return f;
}

inline std::string PingFrame(std::uint8_t kind, std::uint64_t token) {
  std::string f = FrameHead(kind, SortableId{});
  PutBigEndian(f, token, 8);
  return f;
}

inline std::optional<TestFrame> ParseFrame(std::string_view m) {
  constexpr std::size_t kHead = 1 + SortableId::kSize;
  if (m.size() < kHead) return std::nullopt;
  TestFrame f;
  f.kind = static_cast<std::uint8_t>(m[0]);
  std::memcpy(f.id.bytes.data(), m.data() + 1, SortableId::kSize);
  const std::string_view rest = m.substr(kHead);
  auto bigEndian = [&](std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(rest[i]);
    return v;
  };
  switch (f.kind) {
    case kTestData:
      if (rest.empty()) return std::nullopt;
      f.tag = static_cast<std::uint8_t>(rest[0]);
      f.payload = std::string(rest.substr(1));
      return f;
    case kTestCredit:
      if (rest.size() != 4) return std::nullopt;
      f.value = bigEndian(4);
      return f;
    case kTestFinish:
      if (rest.size() != 1) return std::nullopt;
      f.reason = static_cast<std::uint8_t>(rest[0]);
      return f;
    case kTestPing:
    case kTestPong:
      if (rest.size() != 8) return std::nullopt;
      f.value = bigEndian(8);
      return f;
    default:
      return std::nullopt;
  }
}

class TestPeer {
  // Shared with the background reader, which may outlive the peer.
  struct State {
    explicit State(asio::any_io_executor ex) : ws(ex), wake(ex) {
      wake.expires_at(asio::steady_timer::time_point::max());
    }
    websocket::stream<beast::tcp_stream> ws;
    websocket::response_type response;
    bool ended = false;
    boost::system::error_code readError;
    std::deque<Incoming> queue;
    asio::steady_timer wake;
  };

 public:
  explicit TestPeer(asio::any_io_executor ex)
      : st_(std::make_shared<State>(ex)),
        ws(st_->ws),
        response(st_->response),
        ended(st_->ended),
        readError(st_->readError),
        queue_(st_->queue),
        wake_(st_->wake) {}
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;
  // Drops the connection, which also ends the reader.
  ~TestPeer() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // TCP connect and the WebSocket upgrade (offering permessage-deflate as
  // the real client does); the server's HTTP answer lands in `response`.
  asio::awaitable<boost::system::error_code> Handshake(
      std::uint16_t port, std::string target = "/",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
    if (cec) co_return cec;
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.client_no_context_takeover = true;
    pmd.server_no_context_takeover = true;
    ws.set_option(pmd);
    ws.read_message_max(0);  // the test reads whatever the server sends
    AddHeaders(std::move(headers));
    auto [ec] = co_await ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                            kTuple);
    co_return ec;
  }

  // The client's version record out, the server's back.
  asio::awaitable<std::string> NegotiateVersion() {
    co_await Send(R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n");
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return std::string();
    co_return beast::buffers_to_string(buf.data());
  }

  // As NegotiateVersion, announcing the wire extension `ext`.
  asio::awaitable<std::string> NegotiateVersion(std::uint64_t ext) {
    co_await Send(R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false,"burrow_ext":)" +
                  std::to_string(ext) + "}\n");
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return std::string();
    co_return beast::buffers_to_string(buf.data());
  }

  // As Open, announcing the extension; false unless the server agreed.
  asio::awaitable<bool> OpenExt(std::uint16_t port) {
    const auto ec = co_await Handshake(port);
    if (ec) co_return false;
    const std::string record = co_await NegotiateVersion(1);
    if (record.find(R"("burrow_ext":1})") == std::string::npos) co_return false;
    StartReader();
    co_return true;
  }

  // Connects, negotiates and starts the background reader.
  asio::awaitable<bool> Open(std::uint16_t port, std::string target = "/") {
    const auto ec = co_await Handshake(port, std::move(target));
    if (ec) co_return false;
    const std::string record = co_await NegotiateVersion();
    if (record.empty()) co_return false;
    StartReader();
    co_return true;
  }

  // Reads every message from here on into the queue, so that the server is
  // never held up by a test that is busy sending.
  void StartReader() {
    asio::co_spawn(ws.get_executor(), ReadAll(st_), [](std::exception_ptr) {});
  }

  asio::awaitable<boost::system::error_code> Send(std::string_view text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> SendBinary(std::string_view bytes) {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), kTuple);
    co_return ec;
  }

  asio::awaitable<void> SendEst(const SortableId& id, std::int64_t type, std::string addr) {
    ProxyEstMessage est;
    est.Type = type;
    est.Addr = std::move(addr);
    co_await Send(EncodeEst(id, est));
  }
  asio::awaitable<void> SendData(const SortableId& id, std::string_view bytes) {
    EncodeDataMessage(scratch_, id, TagPayload, AsBytes(bytes));
    co_await Send(scratch_);
  }
  asio::awaitable<void> SendFinish(const SortableId& id) { co_await Send(EncodeFinish(id)); }

  // The next message, or none when nothing came within `timeout` or the
  // connection has ended.
  asio::awaitable<std::optional<Incoming>> Next(std::chrono::steady_clock::duration timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (queue_.empty() && !ended) {
      if (std::chrono::steady_clock::now() >= end) co_return std::nullopt;
      asio::steady_timer t(ws.get_executor(), end);
      using namespace asio::experimental::awaitable_operators;
      co_await (t.async_wait(kTuple) || wake_.async_wait(kTuple));
    }
    if (queue_.empty()) co_return std::nullopt;
    Incoming in = std::move(queue_.front());
    queue_.pop_front();
    co_return in;
  }

  // The next message decoded; a failure is recorded when there is none or
  // it does not decode.
  asio::awaitable<std::optional<ServerMsg>> NextMsg(std::chrono::steady_clock::duration timeout = 10s) {
    auto in = co_await Next(timeout);
    if (!in) {
      ADD_FAILURE() << "no message from the server";
      co_return std::nullopt;
    }
    auto m = ParseServerMsg(in->payload);
    if (!m) ADD_FAILURE() << "message does not decode: " << in->payload.substr(0, 200);
    co_return m;
  }

  // The next binary message decoded as a frame, the server's PINGs
  // skipped; a failure is recorded when there is none, a text message
  // comes instead, or it does not decode.
  asio::awaitable<std::optional<TestFrame>> NextFrame(std::chrono::steady_clock::duration timeout = 10s) {
    for (;;) {
      auto in = co_await Next(timeout);
      if (!in) {
        ADD_FAILURE() << "no frame from the server";
        co_return std::nullopt;
      }
      if (in->text) {
        ADD_FAILURE() << "a text message instead of a frame: " << in->payload.substr(0, 200);
        co_return std::nullopt;
      }
      auto f = ParseFrame(in->payload);
      if (!f) ADD_FAILURE() << "frame does not decode, " << in->payload.size() << " bytes";
      if (f && f->kind == kTestPing) continue;
      co_return f;
    }
  }

  // Waits until the server has ended the connection.
  asio::awaitable<bool> WaitEnded(std::chrono::steady_clock::duration timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ended && std::chrono::steady_clock::now() < end) {
      queue_.clear();
      co_await Next(end - std::chrono::steady_clock::now());
    }
    co_return ended;
  }

  asio::awaitable<void> Close() {
    co_await ws.async_close(websocket::close_code::normal, kTuple);
  }

  // Extra request headers of the upgrade.
  void AddHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.insert(k, v);
    }));
  }

  std::shared_ptr<State> st_;

 public:
  websocket::stream<beast::tcp_stream>& ws;
  websocket::response_type& response;
  bool& ended;
  boost::system::error_code& readError;

 private:
  static asio::awaitable<void> ReadAll(std::shared_ptr<State> st) {
    for (;;) {
      beast::flat_buffer buf;
      auto r = co_await st->ws.async_read(buf, kTuple);
      if (std::get<0>(r)) {
        st->readError = std::get<0>(r);
        st->ended = true;
        st->wake.cancel();
        co_return;
      }
      st->queue.push_back(Incoming{st->ws.got_text(), beast::buffers_to_string(buf.data())});
      st->wake.cancel();
    }
  }

  std::deque<Incoming>& queue_;
  asio::steady_timer& wake_;
  std::string scratch_;
};

// ---------------------------------------------------------------- targets

// A TCP server on 127.0.0.1 that runs `serve` for each connection.
class TestTarget {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;

  TestTarget(asio::any_io_executor ex, Serve serve)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    acceptor_->listen(tcp::acceptor::max_listen_connections);
    asio::co_spawn(ex, AcceptLoop(acceptor_, std::move(serve), accepted_), [](std::exception_ptr) {});
  }
  ~TestTarget() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()); }
  std::size_t Accepted() const { return *accepted_; }

 private:
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, Serve serve,
                                          std::shared_ptr<std::size_t> accepted) {
    for (;;) {
      auto r = co_await acc->async_accept(kTuple);
      if (std::get<0>(r)) co_return;
      ++*accepted;
      asio::co_spawn(acc->get_executor(), serve(std::move(std::get<1>(r))), [](std::exception_ptr) {});
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<std::size_t> accepted_ = std::make_shared<std::size_t>(0);
};

// Sends back whatever it reads.
inline asio::awaitable<void> Echo(tcp::socket s) {
  // A chunk written while the previous one is unacknowledged would otherwise
  // wait for the tunnel's delayed acknowledgement.
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  std::vector<char> buf(16384);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

// What one target connection received, and whether it saw the end.
struct Received {
  std::string bytes;
  bool ended = false;
  boost::system::error_code endError;
};

// Records what it reads until the peer closes.
inline TestTarget::Serve Recorder(std::shared_ptr<std::vector<std::shared_ptr<Received>>> into) {
  return [into](tcp::socket s) -> asio::awaitable<void> {
    auto r = std::make_shared<Received>();
    into->push_back(r);
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      r->bytes.append(buf.data(), n);
      if (ec) {
        r->ended = true;
        r->endError = ec;
        co_return;
      }
    }
  };
}

// Sends `bytes`, then closes.
inline TestTarget::Serve SendAndClose(std::string bytes) {
  return [bytes](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    // Wait for the server to close its side too.
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), kTuple);
  };
}

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t ClosedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace burrow::tunnel::testing
