// How the real client ends: interrupts, a lost server, a taken port, a
// refused or unreachable server.

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

TEST(ClientShutdown, LostServerIsLoggedAndTheClientFails) {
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
  // Status 1, so that a service manager restarts it.
  EXPECT_EQ(client.proc.Wait(10s), 1) << client.proc.All();
  const std::string err = client.proc.Err();
  const auto read = err.find("level=error msg=\"error websocket read:");
  const auto fatal = err.find("level=fatal msg=\"connection to burrow server lost: ");
  EXPECT_NE(read, std::string::npos) << err;
  EXPECT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(read, fatal) << err;
}

// The first SIGINT or SIGTERM: no new connections, the live ones go on.
TEST(ClientShutdown, FirstInterruptWaitsForLiveConnections) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    ClientProc client;
    ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
    TargetServer echo(Echo);
    Fd local = Socks5Open(client.socksPort, echo.Port());
    ASSERT_TRUE(local);
    ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);

    client.proc.Signal(sig);
    ASSERT_TRUE(client.proc.WaitFor(sig == SIGINT ? "press CTRL+C to force exit"
                                                  : "terminating: waiting for local connections"))
        << client.proc.All();
    // Still relaying, but no longer accepting.
    ASSERT_TRUE(SendAll(local.get(), "ping"));
    EXPECT_EQ(RecvN(local.get(), 4), "ping");
    EXPECT_FALSE(Dial(client.socksPort));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(client.proc.Running());

    local.reset();
    EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
    EXPECT_EQ(client.proc.Err().find("level=fatal"), std::string::npos) << client.proc.All();
  }
}

// After SIGTERM a connection that does not end is closed once the drain's
// bound has passed, and the client still ends with status 0.
TEST(ClientShutdown, TermClosesWhatIsLeftAfterTheDrain) {
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  ClientProc client;
  ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
  TargetServer echo(Echo);
  Fd local = Socks5Open(client.socksPort, echo.Port());
  ASSERT_TRUE(local);
  ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);

  const auto start = std::chrono::steady_clock::now();
  client.proc.Signal(SIGTERM);
  // The bound is 10 s; a loaded machine may take longer to end.
  EXPECT_EQ(client.proc.Wait(30s), 0) << client.proc.All();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_NE(client.proc.Err().find("closing the local connections left."), std::string::npos)
      << client.proc.All();
  EXPECT_EQ(RecvN(local.get(), 1), "");
}

// A second signal, of either kind, ends the client at once and with 0.
TEST(ClientShutdown, SecondInterruptExitsAtOnce) {
  const std::pair<int, int> cases[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    ClientProc client;
    ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
    TargetServer echo(Echo);
    Fd local = Socks5Open(client.socksPort, echo.Port());
    ASSERT_TRUE(local);
    ASSERT_EQ(RecvN(local.get(), 10), kSocks5Success);

    client.proc.Signal(first);
    ASSERT_TRUE(client.proc.WaitFor(first == SIGINT ? "press CTRL+C to force exit"
                                                    : "terminating: waiting for local connections"))
        << client.proc.All();
    client.proc.Signal(second);
    EXPECT_EQ(client.proc.Wait(5s), 0) << client.proc.All();
  }
}

TEST(ClientShutdown, InterruptWithoutConnectionsEndsTheClient) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    ClientProc client;
    ASSERT_TRUE(client.Start(server.Url())) << client.proc.All();
    client.proc.Signal(sig);
    EXPECT_EQ(client.proc.Wait(10s), 0) << client.proc.All();
  }
}

// A port that cannot be bound ends the client with status 1 and the bind
// error as its fatal line; nothing else is listening then.
TEST(ClientShutdown, TakenPortIsLoggedAndEndsTheClient) {
  for (const bool httpPort : {false, true}) {
    SCOPED_TRACE(httpPort ? "http port" : "socks5 port");
    ServerProc server;
    ASSERT_TRUE(server.Start()) << server.proc.All();
    boost::asio::io_context io;
    tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    const std::string freeAddr = "127.0.0.1:" + std::to_string(FreePort());

    Process client;
    std::vector<std::string> args = {"client", "--remote", server.Url()};
    if (httpPort) {
      args.insert(args.end(), {"--http", "--addr", freeAddr, "--http-addr", addr});
    } else {
      args.insert(args.end(), {"--addr", addr});
    }
    ASSERT_TRUE(client.Start(args));
    EXPECT_EQ(client.Wait(30s), 1) << client.All();
    const std::string err = client.Err();
    const std::string bindErr = "msg=\"listen tcp " + addr + ": bind: Address already in use\"";
    EXPECT_NE(err.find("level=error " + bindErr), std::string::npos) << err;
    EXPECT_NE(err.find("level=fatal " + bindErr), std::string::npos) << err;
    if (!httpPort) {
      EXPECT_EQ(err.find("listening on local address"), std::string::npos) << err;
    }
  }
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
