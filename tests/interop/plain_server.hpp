#pragma once

// A tunnel server written only from the plain protocol, on 127.0.0.1, for
// the real client to talk to: it answers the plain server record (it knows
// no extension), dials loopback targets, replies for SOCKS5, CONNECT and
// forwarded HTTP, relays JSON data both ways and sends JSON "finish". It
// writes a target's bytes from its WebSocket reader, as the plain server
// does, and ignores binary messages. Every message it reads is recorded with
// its WebSocket kind. It runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"
#include "base/ws_pair.hpp"
#include "interop/plain_wire.hpp"

namespace burrow::interop {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline const std::string kSocks5Reply("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
inline const std::string kConnectReply =
    "HTTP/1.0 200 Connection Established\r\nProxy-agent: burrow\r\n\r\n";

// A message as it came, and the kind of its WebSocket message.
struct Seen {
  bool binary = false;
  std::string text;
};

class PlainServer {
 public:
  PlainServer() : server_(io_.get_executor()), thread_([this] { run(); }) {}
  ~PlainServer() {
    io_.stop();
    thread_.join();
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  std::string Url() const { return server_.Url(); }

  // The first message of the last tunnel: the client's record.
  Seen Record() const {
    std::lock_guard lock(mu_);
    return record_;
  }
  bool HasRecord() const {
    std::lock_guard lock(mu_);
    return haveRecord_;
  }
  // Everything the client sent after its record, in order.
  std::vector<Seen> Messages() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // While held, a dialled stream's reply (and so every byte of it toward
  // the client) waits.
  void HoldReplies(bool hold) { hold_ = hold; }
  int EstsSeen() const { return ests_; }
  int RepliesSent() const { return replies_; }

 private:
  struct Stream {
    explicit Stream(asio::any_io_executor ex) : sock(std::move(ex)) {}
    tcp::socket sock;
    bool dialed = false;
    bool closed = false;
    std::string pending;  // bytes that came before the dial
  };

  // Frames that big are well above a 32 KiB chunk in base64.
  static constexpr std::size_t kReadLimit = 4 << 20;
  static constexpr std::size_t kChunk = 32768;

  void run() {
    asio::co_spawn(io_, acceptAll(), asio::detached);
    io_.run();
  }

  asio::awaitable<void> acceptAll() {
    for (;;) {
      auto accepted = co_await server_.AcceptOne();
      if (!accepted.first) {
        co_await wstest::Sleep(10ms);
        continue;
      }
      asio::co_spawn(io_, serveTunnel(accepted.first), asio::detached);
    }
  }

  void note(bool binary, const std::string& text) {
    std::lock_guard lock(mu_);
    seen_.push_back({binary, text});
  }

  asio::awaitable<void> serveTunnel(std::shared_ptr<WsConn> conn) {
    const auto ex = conn->get_executor();
    const Context bg = Context::Background(ex);
    conn->SetReadLimit(kReadLimit);
    std::string text;
    WsConn::MessageKind kind{};
    if (Error err = co_await conn->Read(bg, text, kind)) co_return;
    {
      std::lock_guard lock(mu_);
      record_ = {kind == WsConn::MessageKind::Binary, text};
      haveRecord_ = true;
      seen_.clear();
    }
    if (Error err = co_await conn->WriteText(bg, kPlainServerRecord)) co_return;

    std::map<std::string, std::shared_ptr<Stream>> streams;
    for (;;) {
      Error err = co_await conn->Read(bg, text, kind);
      if (err) break;
      const bool binary = kind == WsConn::MessageKind::Binary;
      note(binary, text);
      if (binary) continue;
      PlainMsg m;
      if (!ParsePlain(text, m).empty()) continue;
      if (m.type == "est") {
        ++ests_;
        auto s = std::make_shared<Stream>(ex);
        streams[m.id] = s;
        asio::co_spawn(ex, runStream(conn, s, std::move(m)), asio::detached);
        continue;
      }
      const auto it = streams.find(m.id);
      if (it == streams.end()) continue;
      const std::shared_ptr<Stream> s = it->second;
      if (m.type == "finish") {
        s->closed = true;
        boost::system::error_code ignored;
        s->sock.close(ignored);
        streams.erase(it);
      } else if (m.type == "data" && m.tag != tunnel::TagBodyEnd && !s->closed) {
        if (!s->dialed) {
          s->pending += m.bytes;
          continue;
        }
        // The reader waits for the target, as the plain server's does.
        auto written = co_await asio::async_write(s->sock, asio::buffer(m.bytes), kTuple);
        (void)written;
      }
    }
    for (auto& [id, s] : streams) {
      s->closed = true;
      boost::system::error_code ignored;
      s->sock.close(ignored);
    }
  }

  asio::awaitable<void> runStream(std::shared_ptr<WsConn> conn, std::shared_ptr<Stream> s, PlainMsg m) {
    const auto ex = conn->get_executor();
    const Context bg = Context::Background(ex);
    const auto colon = m.addr.rfind(':');
    tcp::resolver resolver(ex);
    auto resolved = co_await resolver.async_resolve(m.addr.substr(0, colon), m.addr.substr(colon + 1), kTuple);
    bool ok = !std::get<0>(resolved) && colon != std::string::npos;
    // Loopback targets only: the tests send nothing anywhere else.
    for (const auto& entry : std::get<1>(resolved))
      if (!entry.endpoint().address().is_loopback()) ok = false;
    if (ok) {
      auto connected = co_await asio::async_connect(s->sock, std::get<1>(resolved), kTuple);
      ok = !std::get<0>(connected);
    }
    if (s->closed) co_return;
    if (!ok) {
      s->closed = true;
      co_await conn->WriteText(bg, FinishText(m.id));
      co_return;
    }
    while (hold_) co_await wstest::Sleep(5ms);
    std::string reply;
    std::int64_t tag = tunnel::TagPayload;
    if (m.proxyType == tunnel::ProxyTypeSocks5) reply = kSocks5Reply;
    if (m.proxyType == tunnel::ProxyTypeHttps) reply = kConnectReply;
    if (m.proxyType == tunnel::ProxyTypeHttp) tag = tunnel::TagRequestAccepted;
    if (Error err = co_await conn->WriteText(bg, DataText(m.id, tag, reply))) co_return;
    ++replies_;
    // The first bytes of the est (for HTTP, the request head), then what
    // came meanwhile.
    std::string first = m.withData ? m.bytes : std::string();
    while (!first.empty() || !s->pending.empty()) {
      first += s->pending;
      s->pending.clear();
      auto written = co_await asio::async_write(s->sock, asio::buffer(first), kTuple);
      if (std::get<0>(written)) break;
      first.clear();
    }
    s->dialed = true;

    std::vector<char> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await s->sock.async_read_some(asio::buffer(buf), kTuple);
      if (ec || s->closed) break;
      if (Error err = co_await conn->WriteText(bg, DataText(m.id, tunnel::TagPayload, {buf.data(), n})))
        co_return;
    }
    if (s->closed) co_return;
    s->closed = true;
    co_await conn->WriteText(bg, FinishText(m.id));
  }

  asio::io_context io_;
  wstest::TestWsServer server_;
  mutable std::mutex mu_;
  Seen record_;
  bool haveRecord_ = false;
  std::vector<Seen> seen_;
  std::atomic<bool> hold_{false};
  std::atomic<int> ests_{0};
  std::atomic<int> replies_{0};
  std::thread thread_;
};

}  // namespace burrow::interop
