#pragma once

// What the client tests share: a hand-driven tunnel server (a loopback
// WebSocket peer that reads and writes the tunnel's JSON by hand), an inbox
// of what the client sent, local TCP helpers and a log capture. Everything
// runs on the test's one io_context.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/coro.hpp"
#include "base/logger.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_pair.hpp"
#include "tunnel/tunnel_slot.hpp"
#include "tunnel/websocket_client.hpp"
#include "test_support.hpp"

// ASSERT_* cannot be used in a coroutine: it expands to `return`.
#define CO_REQUIRE(cond)                             \
  if (!(cond)) {                                     \
    ADD_FAILURE() << "requirement failed: " #cond;   \
    co_return;                                       \
  }

namespace burrow::tunnel::clienttest {

using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::ScopedLogCapture;

namespace json = boost::json;
using tcp = asio::ip::tcp;
using wstest::RunOnLoop;
using wstest::Sleep;
using wstest::TestWsServer;
using namespace std::chrono_literals;

// One message as the client sent it. A binary one (a frame of the wire
// extension) is kept as it is, in `text`; `type` is "frame" then.
struct Msg {
  std::string text;
  std::string id;
  std::string type;
  json::value data;
  bool binary = false;

  // The bytes of a "data" message.
  std::string Bytes() const {
    std::string out;
    const auto* b = data.is_object() ? data.as_object().if_contains("base64") : nullptr;
    if (b && b->is_string()) {
      EXPECT_FALSE(base64::Decode(std::string_view(b->as_string()), out));
    }
    return out;
  }
};

inline Msg ParseMsg(std::string text) {
  Msg m;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  if (!ec && v.is_object()) {
    auto& o = v.as_object();
    if (auto* p = o.if_contains("id"); p && p->is_string()) m.id = p->as_string();
    if (auto* p = o.if_contains("type"); p && p->is_string()) m.type = p->as_string();
    if (auto* p = o.if_contains("data")) m.data = *p;
  }
  m.text = std::move(text);
  return m;
}

// Reads everything the client sends in the background, so that a test can
// wait for the next message with a deadline without touching the
// connection (a read's deadline would close it).
class Inbox {
 public:
  explicit Inbox(std::shared_ptr<WsConn> conn) : conn_(std::move(conn)) {}

  void Start(std::shared_ptr<Inbox> self) {
    asio::co_spawn(conn_->get_executor(), self->readAll(self), asio::detached);
  }

  // The next message, or none when nothing came in time or the connection
  // ended.
  asio::awaitable<std::optional<Msg>> Next() { return Next(5s); }
  asio::awaitable<std::optional<Msg>> Next(std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (queue_.empty() && !ended_ && std::chrono::steady_clock::now() < end) {
      asio::steady_timer t(conn_->get_executor(), 5ms);
      co_await t.async_wait(kTuple);
    }
    if (queue_.empty()) co_return std::nullopt;
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    co_return m;
  }

  // The next message that is not a heartbeat.
  asio::awaitable<std::optional<Msg>> NextTunnel() { return NextTunnel(5s); }
  asio::awaitable<std::optional<Msg>> NextTunnel(std::chrono::steady_clock::duration limit) {
    for (;;) {
      auto m = co_await Next(limit);
      if (!m || m->type != "heart_beat") co_return m;
    }
  }

  bool Ended() const { return ended_; }
  const Error& EndError() const { return endErr_; }

 private:
  asio::awaitable<void> readAll(std::shared_ptr<Inbox>) {
    std::string text;
    WsConn::MessageKind kind{};
    for (;;) {
      Error err = co_await conn_->Read(Context::Background(conn_->get_executor()), text, kind);
      if (err) {
        ended_ = true;
        endErr_ = err;
        co_return;
      }
      if (kind == WsConn::MessageKind::Binary) {
        Msg m;
        m.text = text;
        m.type = "frame";
        m.binary = true;
        queue_.push_back(std::move(m));
        continue;
      }
      queue_.push_back(ParseMsg(text));
    }
  }

  std::shared_ptr<WsConn> conn_;
  std::deque<Msg> queue_;
  bool ended_ = false;
  Error endErr_;
};

// The client's session and the server's end of its connection.
struct Tunnel {
  std::shared_ptr<WebSocketClient> wsc;
  std::shared_ptr<WsConn> server;
  std::shared_ptr<Inbox> inbox;  // started by StartInbox

  void StartInbox() {
    inbox = std::make_shared<Inbox>(server);
    inbox->Start(inbox);
  }

  // A tunnel slot that holds this tunnel, for the client's front doors.
  std::shared_ptr<TunnelSlot> Slot() const {
    auto slot = std::make_shared<TunnelSlot>();
    slot->Fill(wsc, nullptr);
    return slot;
  }

  asio::awaitable<void> Send(std::string text) {
    Error err = co_await server->WriteText(Context::Background(server->get_executor()), text);
    EXPECT_FALSE(err) << err.Text();
  }
  asio::awaitable<void> SendData(const SortableId& id, std::string_view bytes) {
    return SendData(id, bytes, TagPayload);
  }
  asio::awaitable<void> SendData(const SortableId& id, std::string_view bytes, std::int64_t tag) {
    co_await Send(R"({"id":")" + id.String() + R"(","type":"data","data":{"tag":)" +
                  std::to_string(tag) + R"(,"base64":")" + base64::Encode(AsBytes(bytes)) +
                  "\"}}\n");
  }
  asio::awaitable<void> SendFinish(const SortableId& id) {
    co_await Send(R"({"id":")" + id.String() + R"(","type":"finish","data":null})" "\n");
  }
  // One binary message: a frame of the extension.
  asio::awaitable<void> SendFrame(std::string frame) {
    Error err = co_await server->WriteBinary(Context::Background(server->get_executor()), frame);
    EXPECT_FALSE(err) << err.Text();
  }
};

// The read loop in the background. Tests wait for its end before they
// return, so that nothing of theirs is touched afterwards.
class ReadLoop {
 public:
  static ReadLoop Start(std::shared_ptr<WebSocketClient> wsc,
                        std::size_t limit = kClientReadLimit) {
    ReadLoop loop;
    auto state = loop.state_;
    asio::co_spawn(
        wsc->WsConn->get_executor(),
        [wsc, limit, state]() -> asio::awaitable<void> {
          state->err = co_await wsc->ListenIncomeMsg(limit);
          state->ended = true;
        },
        asio::detached);
    return loop;
  }

  asio::awaitable<bool> WaitEnd() { return WaitEnd(5s); }
  asio::awaitable<bool> WaitEnd(std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!state_->ended && std::chrono::steady_clock::now() < end) co_await Sleep(2ms);
    co_return state_->ended;
  }
  bool Ended() const { return state_->ended; }
  const Error& Err() const { return state_->err; }

 private:
  struct State {
    bool ended = false;
    Error err;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline asio::awaitable<Tunnel> ConnectTunnel(TestWsServer& server, DialHeader header) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto accept = server.AcceptOne();
  auto dial = NewWebSocketClient(Context::WithTimeout(ex, 10s), server.Url(), DialClient{},
                                 std::move(header));
  auto both = co_await (std::move(accept) && std::move(dial));
  auto& accepted = std::get<0>(both);
  auto& dialed = std::get<1>(both);
  EXPECT_FALSE(accepted.second) << accepted.second.Text();
  EXPECT_FALSE(dialed.second) << dialed.second.Text();
  // As the real server: a full data chunk is larger than the default.
  if (accepted.first) accepted.first->SetReadLimit(8 * 1024 * 1024);
  co_return Tunnel{dialed.first, accepted.first, nullptr};
}

// No default argument (docs/coroutines.md).
inline asio::awaitable<Tunnel> ConnectTunnel(TestWsServer& server) {
  return ConnectTunnel(server, DialHeader{});
}

inline SortableId IdOf(const Msg& m) {
  auto id = SortableId::Parse(m.id);
  EXPECT_TRUE(id) << m.text;
  return id.value_or(SortableId{});
}

// ---------------------------------------------------------------- local side

inline asio::awaitable<tcp::socket> ConnectLocal(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  EXPECT_FALSE(ec) << ec.message();
  co_return s;
}

inline asio::awaitable<void> WriteAll(tcp::socket& s, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
  EXPECT_FALSE(ec) << ec.message();
}

// Exactly n bytes, or fewer when the stream ends first.
inline asio::awaitable<std::string> ReadN(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kTuple);
  out.resize(got);
  co_return out;
}

// True when the peer ends the stream (without sending anything more)
// within the limit.
inline asio::awaitable<bool> ReadsEof(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  char c;
  auto r = co_await (s.async_read_some(asio::buffer(&c, 1), kTuple) || Sleep(limit));
  if (r.index() != 0) co_return false;
  auto [ec, n] = std::get<0>(r);
  co_return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

inline asio::awaitable<bool> ReadsEof(tcp::socket& s) { return ReadsEof(s, 5s); }

inline const std::string kGreeting("\x05\x01\x00", 3);
inline const std::string kMethodSelection("\x05\x00", 2);

// A CONNECT request for 127.0.0.1:port.
inline std::string Ipv4Request(std::uint16_t port) {
  return std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
         static_cast<char>(port & 0xff);
}

inline const std::string kSocks5Success("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kSocks5GeneralFailure("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Whether the last change recorded is the end of the connection to `address`.
// A relay records its end after its "finish" has gone out, so a test that
// has just read the "finish" waits for this.
template <class Changes>
bool EndedLast(const Changes& changes, std::string_view address) {
  return !changes.empty() && changes.back().Address == address && !changes.back().IsNew;
}

}  // namespace burrow::tunnel::clienttest
