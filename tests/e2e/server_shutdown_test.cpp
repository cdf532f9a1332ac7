// How the real server ends on SIGTERM (listener first, then every tunnel
// with 1001, status 0) and on SIGINT (at once, by the signal).

#include <sys/wait.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A tunnel client that stops after the version exchange: it reads only
// when told to, so that the server's close waits for it.
struct RawTunnel {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  bool Open(std::uint16_t port) {
    boost::system::error_code ec;
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws.handshake("127.0.0.1", "/", ec);
    if (ec) return false;
    ws.text(true);
    const std::string record =
        R"({"version":"0.5.0","comp_version":0,"version_code":4,"status_page":false})" "\n";
    ws.write(boost::asio::buffer(record), ec);
    beast::flat_buffer buf;
    ws.read(buf, ec);
    return !ec;
  }

  // Reads until the server's close; its code, or 0.
  std::uint16_t CloseCode() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    while (!ec) ws.read(buf, ec);
    return ec == websocket::error::closed ? ws.reason().code : 0;
  }
};

TEST(ServerShutdown, TermClosesTheListenerThenEveryTunnelWithGoingAway) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  RawTunnel tunnel;
  ASSERT_TRUE(tunnel.Open(server.port));

  server.proc.Signal(SIGTERM);
  ASSERT_TRUE(server.proc.WaitFor("terminating: closing the tunnels.")) << server.proc.All();
  // The tunnel has not answered yet: the server waits for it, and takes no
  // one new meanwhile.
  EXPECT_FALSE(Dial(server.port)) << server.proc.All();
  EXPECT_TRUE(server.proc.Running());

  EXPECT_EQ(tunnel.CloseCode(), 1001);
  EXPECT_EQ(server.proc.Wait(10s), 0) << server.proc.All();
  EXPECT_NE(server.proc.Err().find("msg=\"server stopped.\""), std::string::npos)
      << server.proc.All();
  EXPECT_EQ(server.proc.Err().find("level=fatal"), std::string::npos) << server.proc.All();
}

// A client that never answers the close does not hold the server for
// long: the close handshake and the drain are both bounded.
TEST(ServerShutdown, TermDoesNotWaitLongForATunnelThatNeverAnswers) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  RawTunnel tunnel;
  ASSERT_TRUE(tunnel.Open(server.port));
  server.proc.Signal(SIGTERM);
  EXPECT_EQ(server.proc.Wait(30s), 0) << server.proc.All();
}

// The real client, told that the server goes away, fails with status 1.
TEST(ServerShutdown, TermEndsTheClientsTunnel) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  server.proc.Signal(SIGTERM);
  EXPECT_EQ(server.proc.Wait(10s), 0) << server.proc.All();
  EXPECT_EQ(client.proc.Wait(10s), 1) << client.proc.All();
  EXPECT_NE(client.proc.Err().find("level=fatal msg=\"connection to burrow server lost: "),
            std::string::npos)
      << client.proc.All();
}

TEST(ServerShutdown, InterruptStillEndsTheServerAtOnce) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  RawTunnel tunnel;
  ASSERT_TRUE(tunnel.Open(server.port));
  server.proc.Signal(SIGINT);
  // Ended by the signal: no exit status.
  EXPECT_EQ(server.proc.Wait(5s), std::nullopt);
  EXPECT_FALSE(server.proc.Running());
  EXPECT_EQ(server.proc.Err().find("terminating"), std::string::npos) << server.proc.All();
}

}  // namespace
}  // namespace burrow::e2e
