// `burrow client --reconnect` across a server that goes away: the local
// port stays, the tunnel is dialled again, a connection made meanwhile
// waits for it, and a server that refuses the client ends it.

#include <poll.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

inline constexpr const char* kLost = "lost connection to burrow server, reconnecting.";
inline constexpr const char* kReconnected = "reconnected to burrow server.";

// A server on the port of an earlier one.
bool StartOn(ServerProc& server, std::uint16_t port) {
  server.port = port;
  return server.Start();
}

// `burrow client --reconnect`, up once its SOCKS5 port listens.
bool StartReconnecting(ClientProc& client, const std::string& remote) {
  return client.proc.Start({"client", "--reconnect", "--remote", remote, "--addr",
                            "127.0.0.1:" + std::to_string(client.socksPort)}) &&
         client.proc.WaitFor(kClientListening);
}

// Whether the peer ends the stream (cleanly or by a reset) within `limit`.
bool EndsWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

bool Echoes(int fd, const std::string& text) {
  return SendAll(fd, text) && RecvN(fd, text.size()) == text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ClientReconnect, OutlivesAServerRestart) {
  TargetServer echo(Echo);
  ServerProc first;
  ASSERT_TRUE(first.Start()) << first.proc.All();
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, first.Url())) << client.proc.All();

  Fd before = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(before);
  ASSERT_EQ(RecvN(before.get(), 10), kSocks5Success);
  ASSERT_TRUE(Echoes(before.get(), "before"));

  first.proc.Signal(SIGKILL);
  ASSERT_TRUE(client.proc.WaitFor(kLost)) << client.proc.All();
  // What was open on the lost tunnel is closed.
  EXPECT_TRUE(EndsWithin(before.get(), 10s));
  EXPECT_TRUE(client.proc.Running());

  // Made while the server is down: it waits for the next tunnel.
  Fd during = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(during);
  ServerProc second;
  ASSERT_TRUE(StartOn(second, first.port)) << second.proc.All();
  EXPECT_EQ(RecvN(during.get(), 10), kSocks5Success) << client.proc.All();
  EXPECT_TRUE(Echoes(during.get(), "during"));
  ASSERT_TRUE(client.proc.WaitFor(kReconnected)) << client.proc.All();

  Fd after = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(after);
  EXPECT_EQ(RecvN(after.get(), 10), kSocks5Success);
  EXPECT_TRUE(Echoes(after.get(), "after"));

  // Each tunnel has its own version exchange.
  EXPECT_EQ(Count(client.proc.Err(), "msg=\"server version\""), 2u) << client.proc.All();
  client.proc.Signal(SIGINT);
  during.reset();
  after.reset();
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

// A connection made while the server stays away is refused once the wait
// for the tunnel is over, with the SOCKS5 failure reply; the client keeps
// trying and goes on running.
TEST(ClientReconnect, AConnectionDuringALongOutageIsRefused) {
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, server.Url())) << client.proc.All();
  server.proc.Signal(SIGKILL);
  ASSERT_TRUE(client.proc.WaitFor(kLost)) << client.proc.All();

  const auto start = std::chrono::steady_clock::now();
  Fd waiting = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(waiting);
  // The receive timeout is 10 s, the same as the wait: read twice.
  std::string reply = RecvN(waiting.get(), 10);
  if (reply.empty()) reply = RecvN(waiting.get(), 10);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x01", 2)) << client.proc.All();
  EXPECT_TRUE(EndsWithin(waiting.get(), 5s));

  EXPECT_TRUE(client.proc.WaitFor("reconnect attempt failed.")) << client.proc.All();
  EXPECT_TRUE(client.proc.Running());
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

// A WebSocket server that answers the version exchange of its n-th client
// with records[n] and then closes that connection; every later client is
// refused at the TCP level once the list is used up.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> records)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        records_(std::move(records)),
        thread_([this] { serve(); }) {}
  ~ScriptedServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    for (const std::string& record : records_) {
      boost::system::error_code ec;
      tcp::socket sock = acceptor_.accept(ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(ec);
      if (ec) continue;
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) continue;
      ws.text(true);
      ws.write(boost::asio::buffer(record), ec);
      // The first tunnel is dropped at once; a refused client closes its
      // own side.
      if (&record == &records_.front()) {
        ws.next_layer().close(ec);
        continue;
      }
      while (!ec) ws.read(buf, ec);
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::string> records_;
  std::thread thread_;
};

TEST(ClientReconnect, ARefusedVersionIsFinal) {
  ScriptedServer server({
      R"({"version":"0.5.0","comp_version":3,"version_code":4,"status_page":false})" "\n",
      R"({"version":"0.9.0","comp_version":5,"version_code":9,"status_page":false})" "\n",
  });
  ClientProc client;
  ASSERT_TRUE(StartReconnecting(client, server.Url())) << client.proc.All();
  EXPECT_EQ(client.proc.Wait(20s), 1) << client.proc.All();
  const std::string err = client.proc.Err();
  EXPECT_NE(err.find(kLost), std::string::npos) << err;
  EXPECT_NE(err.find("level=fatal msg=\"incompatible protocol version of client and server\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("reconnect attempt failed."), std::string::npos) << err;
}

}  // namespace
}  // namespace burrow::e2e
