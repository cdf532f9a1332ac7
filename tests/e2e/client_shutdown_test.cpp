// How the real client ends: interrupts, a lost server, a taken port, a
// refused or unreachable server.

#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

TEST(ClientShutdown, LostServerIsLoggedAndTheClientEndsNormally) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  // An open local connection does not hold the client up.
  TargetServer echo(Echo);
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  EXPECT_EQ(RecvN(local.get(), 10), kSocks5Success);

  server.proc.Signal(SIGKILL);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
  EXPECT_NE(client.proc.Err().find("level=error msg=\"error websocket read:"), std::string::npos)
      << client.proc.Err();
}

TEST(ClientShutdown, FirstInterruptWaitsForLiveConnections) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  TargetServer echo(Echo);
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);

  client.proc.Signal(SIGINT);
  ASSERT_TRUE(client.proc.WaitFor("press CTRL+C to force exit")) << client.proc.All();
  // Still relaying, but no longer accepting.
  ASSERT_TRUE(SendAll(local.get(), "ping"));
  EXPECT_EQ(RecvN(local.get(), 4), "ping");
  EXPECT_FALSE(Dial(client.socksPort));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client.proc.Running());

  local.reset();
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

TEST(ClientShutdown, SecondInterruptExitsAtOnce) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  TargetServer echo(Echo);
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);

  client.proc.Signal(SIGINT);
  ASSERT_TRUE(client.proc.WaitFor("press CTRL+C to force exit")) << client.proc.All();
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(5s), 0) << client.proc.All();
}

TEST(ClientShutdown, InterruptWithoutConnectionsEndsTheClient) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
}

TEST(ClientShutdown, TakenSocksPortIsLoggedAndEndsTheClient) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  boost::asio::io_context io;
  tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", server.Url(), "--addr", addr}));
  EXPECT_EQ(client.Wait(30s), 0) << client.All();
  const std::string err = client.Err();
  EXPECT_NE(err.find("level=error msg=\"listen tcp " + addr + ": bind: Address already in use\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("listening on local address"), std::string::npos) << err;
}

// A WebSocket server that answers the version exchange with `record`.
class FakeServer {
 public:
  explicit FakeServer(std::string record)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        record_(std::move(record)),
        thread_([this] { serve(); }) {}
  ~FakeServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket sock = acceptor_.accept(ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    ws.text(true);
    ws.write(boost::asio::buffer(record_), ec);
    // Until the client closes.
    while (!ec) ws.read(buf, ec);
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string record_;
  std::thread thread_;
};

TEST(ClientShutdown, IncompatibleServerEndsWithStatus1) {
  FakeServer fake(R"({"version":"0.4.0","comp_version":3,"version_code":3,"status_page":false})" "\n");
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", fake.Url(), "--addr",
                            "127.0.0.1:" + std::to_string(FreePort())}));
  EXPECT_EQ(client.Wait(10s), 1) << client.All();
  EXPECT_NE(client.Err().find(
                "level=fatal msg=\"incompatible protocol version of client and server\""),
            std::string::npos)
      << client.Err();
  EXPECT_EQ(client.Err().find("listening on local address"), std::string::npos);
}

TEST(ClientShutdown, UnreachableServerEndsWithTheCause) {
  // Bound without listening: a connect is refused, and no test running
  // beside this one can take the port meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket refusing(io);
  refusing.open(boost::asio::ip::tcp::v4());
  refusing.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = refusing.local_endpoint().port();
  Process client;
  ASSERT_TRUE(client.Start({"client", "--remote", "ws://127.0.0.1:" + std::to_string(port),
                            "--addr", "127.0.0.1:" + std::to_string(FreePort())}));
  EXPECT_EQ(client.Wait(10s), 1) << client.All();
  EXPECT_NE(client.Err().find("level=fatal msg=\"establishing connection error: "), std::string::npos)
      << client.Err();
  EXPECT_NE(client.Err().find("refused"), std::string::npos) << client.Err();
}

}  // namespace
}  // namespace burrow::e2e
