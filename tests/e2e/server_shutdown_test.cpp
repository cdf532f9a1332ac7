// How the real server ends on SIGTERM (listener first, then every tunnel
// with 1001, status 0) and on SIGINT (at once, by the signal).

#include <sys/wait.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/sortable_id.hpp"
#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A tunnel client that stops once its tunnel is up: it reads only when
// told to, so that the server's close waits for it.
struct RawTunnel {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // Bound without listening: a dial to it is refused at once.
  tcp::socket refusing{io};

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
    if (ec) return false;
    // The answer to an "est" comes from the tunnel's read loop: the server
    // has taken the client in by then.
    refusing.open(tcp::v4());
    refusing.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string est = "{\"id\":\"" + SortableId::New().String() +
                            "\",\"type\":\"est\",\"data\":{\"proxy_type\":0,\"addr\":\"127.0.0.1:" +
                            std::to_string(refusing.local_endpoint().port()) +
                            "\",\"with_data\":false,\"base64\":\"\"}}\n";
    ws.write(boost::asio::buffer(est), ec);
    buf.clear();
    ws.read(buf, ec);
    return !ec && beast::buffers_to_string(buf.data()).find("\"finish\"") != std::string::npos;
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
