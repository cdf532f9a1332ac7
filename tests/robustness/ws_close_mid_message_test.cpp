// A peer that sends a close frame between the fragments of a message
// (RFC 6455 lets control frames come between them): the other end answers
// the close and ends that WebSocket, acts on no part of the message, and
// leaves nothing hanging. Against the real server and the real client, each
// with a peer that does the handshake through Beast and then writes raw
// frames.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "e2e/client_e2e_rig.hpp"
#include "robustness/stream_check.hpp"

namespace burrow::robustness {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kClientRecord =
    "{\"version\":\"0.5.0\",\"comp_version\":0,\"version_code\":4,\"status_page\":false}\n";
constexpr const char* kServerRecord =
    "{\"version\":\"0.5.0\",\"comp_version\":3,\"version_code\":4,\"status_page\":false}\n";
constexpr const char* kId = "1nYz7gAACOWDKnY3vjztg4IXkiN";
constexpr auto kBound = 5s;  // to answer a close and end, on a loaded machine

// One frame as RFC 6455 lays it out; a client's is masked with the key 0,
// which leaves the payload as it is.
std::string Frame(bool fin, int opcode, const std::string& payload, bool masked) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const char mask = masked ? '\x80' : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) f += std::string(4, '\0');
  return f + payload;
}

// The peers here block in Beast's synchronous calls, which take no
// deadline: past this bound the whole test fails instead of hanging.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "a peer's blocking call hangs; giving up\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};
constexpr auto kWholeTest = 60s;

const std::string kNormalClosure("\x03\xe8", 2);

// Whether the frames in `got`, from its start, include a close frame. A
// server's frames are unmasked; the lengths here fit 16 bits.
bool HoldsCloseFrame(const std::string& got) {
  std::size_t at = 0;
  while (at + 2 <= got.size()) {
    const auto b1 = static_cast<unsigned char>(got[at + 1]);
    std::size_t len = b1 & 0x7f, head = 2;
    if (len == 126) {
      if (at + 4 > got.size()) return false;
      len = static_cast<std::size_t>(static_cast<unsigned char>(got[at + 2]) << 8 |
                                     static_cast<unsigned char>(got[at + 3]));
      head = 4;
    }
    if (b1 & 0x80) head += 4;
    if ((static_cast<unsigned char>(got[at]) & 0x0f) == 0x8) return true;
    at += head + len;
  }
  return false;
}

// Reads raw frames until the peer closes the TCP connection: whether a close
// frame came, and whether the end came in time.
struct PeerEnd {
  bool closeFrame = false;
  bool ended = false;
};

PeerEnd AwaitEnd(tcp::socket& s) {
  const Drained d = Drain(s.native_handle(), kBound);
  return {HoldsCloseFrame(d.data), d.end != End::kTimeout};
}

// Reads raw frames until one is a close frame; false when none comes in time.
bool AwaitCloseFrame(tcp::socket& s) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    if (HoldsCloseFrame(got)) return true;
  }
  return false;
}

TEST(WsCloseMidMessage, ServerAnswersTheCloseAndActsOnNothing) {
  Watchdog watchdog(kWholeTest);
  std::atomic<int> dials{0};
  e2e::TargetServer target([&](int fd) {
    ++dials;
    e2e::Echo(fd);
  });
  e2e::ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port});
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  ws.write(asio::buffer(std::string(kClientRecord)));
  beast::flat_buffer record;
  ws.read(record);

  // An "est" cut in two with a close frame between the halves.
  const std::string est = std::string("{\"id\":\"") + kId +
                          "\",\"type\":\"est\",\"data\":{\"proxy_type\":0,\"addr\":\"127.0.0.1:" +
                          std::to_string(target.Port()) + "\",\"with_data\":false,\"base64\":\"\"}}\n";
  const std::size_t half = est.size() / 2;
  tcp::socket& raw = ws.next_layer();
  asio::write(raw, asio::buffer(Frame(false, 0x1, est.substr(0, half), true) +
                                Frame(true, 0x8, kNormalClosure, true)));
  boost::system::error_code ec;
  asio::write(raw, asio::buffer(Frame(true, 0x0, est.substr(half), true)), ec);

  const PeerEnd end = AwaitEnd(raw);
  EXPECT_TRUE(end.ended) << "the server holds the WebSocket open";
  EXPECT_TRUE(end.closeFrame) << "no close frame in answer";
  EXPECT_EQ(dials.load(), 0) << "the server acted on a message cut by a close";

  // Still serving.
  e2e::ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  e2e::Fd s = e2e::Socks5Open(client.socksPort, target.Port());
  ASSERT_TRUE(s);
  ASSERT_EQ(e2e::RecvN(s.get(), e2e::kSocks5Success.size()), e2e::kSocks5Success);
  ASSERT_TRUE(e2e::SendAll(s.get(), "ping"));
  EXPECT_EQ(e2e::RecvN(s.get(), 4), "ping");
}

TEST(WsCloseMidMessage, ClientAnswersTheCloseAndEnds) {
  Watchdog watchdog(kWholeTest);
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  e2e::ClientProc client;
  ASSERT_TRUE(client.proc.Start({"client", "--remote", "ws://127.0.0.1:" + std::to_string(port) + "/",
                                 "--addr", "127.0.0.1:" + std::to_string(client.socksPort)}));

  websocket::stream<tcp::socket> ws(io);
  acceptor.accept(ws.next_layer());
  ws.accept();
  beast::flat_buffer record;
  ws.read(record);
  ws.text(true);
  ws.write(asio::buffer(std::string(kServerRecord)));
  ASSERT_TRUE(client.proc.WaitFor(e2e::kClientListening)) << client.proc.All();

  // A local connection waiting for its reply when the tunnel ends.
  e2e::Fd local = e2e::Socks5Open(client.socksPort, 9);
  ASSERT_TRUE(local);

  tcp::socket& raw = ws.next_layer();
  const std::string data = std::string("{\"id\":\"") + kId +
                           "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"AAAA\"}}\n";
  asio::write(raw, asio::buffer(Frame(false, 0x1, data.substr(0, 20), false) +
                                Frame(true, 0x8, kNormalClosure, false)));

  // The server closes the TCP connection once the close is answered
  // (RFC 6455 7.1.1): the client waits for that, and then must be gone.
  EXPECT_TRUE(AwaitCloseFrame(raw)) << "no close frame in answer";
  raw.close();
  const Drained d = Drain(local.get(), kBound);
  EXPECT_NE(d.end, End::kTimeout) << "a local connection outlived the tunnel";
  // The client's own "general failure" for a connection never opened, and
  // nothing of the cut message.
  EXPECT_EQ(d.data, std::string("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10))
      << "bytes of a cut message reached a local connection";
  EXPECT_TRUE(client.proc.Wait(kBound).has_value()) << client.proc.All();
}

}  // namespace
}  // namespace burrow::robustness
