// `burrow client --conn N`: N tunnels to one server, local connections
// spread over them by how many each carries, every byte intact; a lost
// tunnel ends the client, or with --reconnect is dialled again alone while
// the streams of the others go on.

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_e2e_rig.hpp"

namespace burrow::e2e {
namespace {

inline constexpr const char* kReconnected = "reconnected to burrow server.";

// A loopback forwarder between the client and the server, one socket pair
// per tunnel, so that a test can cut one tunnel and see what each carried.
class TunnelTap {
 public:
  explicit TunnelTap(std::uint16_t serverPort)
      : serverPort_(serverPort), server_([this](int fd) { forward(fd); }) {}
  ~TunnelTap() {
    // The server's end of every pair, so that the pumps towards the client
    // end too; the target server shuts the client's ends.
    std::lock_guard lock(mu_);
    for (auto& p : pairs_) ::shutdown(p.toServer, SHUT_RDWR);
  }

  std::uint16_t Port() const { return server_.Port(); }

  std::size_t Tunnels() {
    std::lock_guard lock(mu_);
    return pairs_.size();
  }

  // Bytes tunnel `i` carried towards the server.
  std::uint64_t Upstream(std::size_t i) {
    std::lock_guard lock(mu_);
    return pairs_.at(i).up;
  }

  // Both ends of tunnel `i` see their peer go.
  void Cut(std::size_t i) {
    std::lock_guard lock(mu_);
    ::shutdown(pairs_.at(i).fromClient, SHUT_RDWR);
    ::shutdown(pairs_.at(i).toServer, SHUT_RDWR);
  }

 private:
  struct pair {
    int fromClient;
    int toServer;
    std::uint64_t up = 0;
  };

  void forward(int fromClient) {
    Fd toServer = Dial(serverPort_, 60);
    if (!toServer) return;
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = pairs_.size();
      pairs_.push_back({fromClient, toServer.get()});
    }
    // Each end's FIN is handed on, so that a WebSocket close completes.
    std::thread down([&] {
      pump(toServer.get(), fromClient, nullptr);
      ::shutdown(fromClient, SHUT_WR);
    });
    pump(fromClient, toServer.get(), &index);
    ::shutdown(toServer.get(), SHUT_WR);
    down.join();
  }

  void pump(int from, int to, const std::size_t* countAs) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, {buf, static_cast<std::size_t>(n)})) return;
      if (countAs) {
        std::lock_guard lock(mu_);
        pairs_[*countAs].up += static_cast<std::uint64_t>(n);
      }
    }
  }

  std::uint16_t serverPort_;
  std::mutex mu_;
  std::vector<pair> pairs_;
  TargetServer server_;  // last: its threads use the members above
};

// `burrow server` with its status document.
bool StartWithStatus(ServerProc& server) {
  return server.proc.Start(
             {"server", "--addr", "127.0.0.1:" + std::to_string(server.port), "--status"}) &&
         server.proc.WaitFor(kServerListening);
}

// The server's "clients" and "proxies" figures; none if unreadable.
std::optional<std::pair<int, int>> StatusFigures(std::uint16_t serverPort) {
  Fd fd = Dial(serverPort);
  if (!fd || !SendAll(fd.get(), "GET /api/status/ HTTP/1.0\r\nHost: x\r\n\r\n")) return {};
  const std::string doc = RecvN(fd.get(), 1 << 16);
  auto figure = [&](const std::string& key) -> std::optional<int> {
    const auto at = doc.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    return std::atoi(doc.c_str() + at + key.size() + 3);
  };
  const auto clients = figure("clients");
  const auto proxies = figure("proxies");
  if (!clients || !proxies) return {};
  return std::pair{*clients, *proxies};
}

// Polls the status until it shows `clients` and `proxies`.
bool StatusShows(std::uint16_t serverPort, int clients, int proxies) {
  for (int i = 0; i < 500; ++i) {
    if (StatusFigures(serverPort) == std::pair{clients, proxies}) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A SOCKS5 stream to the echo target, past the success reply.
Fd OpenEcho(std::uint16_t socksPort, std::uint16_t echoPort) {
  Fd fd = Socks5Open(socksPort, echoPort);
  if (fd && RecvN(fd.get(), kSocks5Success.size()) != kSocks5Success) return Fd();
  return fd;
}

// Bytes that differ per stream and per position.
std::string Pattern(std::size_t stream, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + stream * 7919 + (i >> 9)) & 0xff);
  return out;
}

bool Echoes(int fd, const std::string& text) {
  return SendAll(fd, text) && RecvN(fd, text.size()) == text;
}

// Whether the peer ends the stream (cleanly or by a reset) within `limit`.
bool EndsWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct SpreadCase {
  const char* name;
  std::vector<std::string> wire;
};

// Streams opened one after another while all stay open land on the tunnels
// in turn: each tunnel carries the same share, the server counts every
// tunnel as a client, and every byte comes back exactly.
TEST(ClientPool, SpreadsStreamsEvenlyAndCarriesEveryByte) {
  constexpr std::size_t kTunnels = 4;
  constexpr std::size_t kStreams = 32;
  constexpr std::size_t kBytes = 64 * 1024;
  const SpreadCase cases[] = {{"extension", {}}, {"plain wire", {"--legacy-wire"}}};
  for (const SpreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TargetServer echo(Echo);
    ServerProc server;
    ASSERT_TRUE(StartWithStatus(server)) << server.proc.All();
    TunnelTap tap(server.port);
    ClientProc client;
    client.extraArgs = {"--conn", std::to_string(kTunnels)};
    client.extraArgs.insert(client.extraArgs.end(), c.wire.begin(), c.wire.end());
    ASSERT_TRUE(client.Start("ws://127.0.0.1:" + std::to_string(tap.Port())))
        << client.proc.All();
    EXPECT_EQ(tap.Tunnels(), kTunnels);

    std::vector<Fd> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
      streams.push_back(OpenEcho(client.socksPort, echo.Port()));
      ASSERT_TRUE(streams.back()) << "stream " << i << "\n" << client.proc.All();
    }
    for (std::size_t i = 0; i < kStreams; ++i)
      EXPECT_TRUE(Echoes(streams[i].get(), Pattern(i, kBytes))) << "stream " << i;
    EXPECT_TRUE(StatusShows(server.port, static_cast<int>(kTunnels), static_cast<int>(kStreams)))
        << "status shows " << StatusFigures(server.port).value_or(std::pair{-1, -1}).first;

    std::vector<std::uint64_t> up;
    for (std::size_t i = 0; i < kTunnels; ++i) up.push_back(tap.Upstream(i));
    const double mean = std::accumulate(up.begin(), up.end(), 0.0) / kTunnels;
    for (std::size_t i = 0; i < kTunnels; ++i) {
      EXPECT_GT(static_cast<double>(up[i]), 0.75 * mean) << "tunnel " << i;
      EXPECT_LT(static_cast<double>(up[i]), 1.25 * mean) << "tunnel " << i;
    }
    streams.clear();
    client.proc.Signal(SIGINT);
    EXPECT_EQ(client.proc.Wait(), 0) << client.proc.All();
  }
}

// The plain HTTP proxy places its requests on the tunnels too.
TEST(ClientPool, ServesPlainHttpOverEveryTunnel) {
  constexpr std::size_t kTunnels = 3;
  TargetServer web(HttpOk("pooled"));
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  TunnelTap tap(server.port);
  ClientProc client;
  const std::uint16_t httpPort = FreePort();
  client.extraArgs = {"--conn", std::to_string(kTunnels), "--http", "--http-addr",
                      "127.0.0.1:" + std::to_string(httpPort)};
  ASSERT_TRUE(client.Start("ws://127.0.0.1:" + std::to_string(tap.Port()))) << client.proc.All();
  ASSERT_TRUE(client.proc.WaitFor("http listen address")) << client.proc.All();

  std::vector<std::uint64_t> before;
  for (std::size_t i = 0; i < kTunnels; ++i) before.push_back(tap.Upstream(i));
  // One after another: each finds every tunnel idle and takes the next.
  for (std::size_t i = 0; i < 2 * kTunnels; ++i) {
    Fd fd = Dial(httpPort);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(SendAll(fd.get(), "GET http://127.0.0.1:" + std::to_string(web.Port()) +
                                      "/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string reply = RecvN(fd.get(), 1 << 16);
    EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("pooled")) << reply;
  }
  for (std::size_t i = 0; i < kTunnels; ++i)
    EXPECT_GT(tap.Upstream(i), before[i]) << "tunnel " << i << " carried no request";
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(), 0) << client.proc.All();
}

// Without --reconnect, one lost tunnel ends the whole client, as the loss
// of its only tunnel does.
TEST(ClientPool, ALostTunnelEndsTheClient) {
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(server.Start()) << server.proc.All();
  TunnelTap tap(server.port);
  ClientProc client;
  client.extraArgs = {"--conn", "3"};
  ASSERT_TRUE(client.Start("ws://127.0.0.1:" + std::to_string(tap.Port()))) << client.proc.All();
  Fd stream = OpenEcho(client.socksPort, echo.Port());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(Echoes(stream.get(), "before"));

  tap.Cut(1);
  EXPECT_EQ(client.proc.Wait(10s), 1) << client.proc.All();
  EXPECT_NE(client.proc.Err().find("connection to burrow server lost"), std::string::npos)
      << client.proc.All();
  EXPECT_TRUE(EndsWithin(stream.get(), 5000ms));
}

// With --reconnect, a lost tunnel is dialled again alone: only its streams
// are reset, the others go on, and new streams find the new tunnel.
TEST(ClientPool, ReconnectRedialsOnlyTheLostTunnel) {
  constexpr std::size_t kStreams = 8;
  TargetServer echo(Echo);
  ServerProc server;
  ASSERT_TRUE(StartWithStatus(server)) << server.proc.All();
  TunnelTap tap(server.port);
  ClientProc client;
  client.extraArgs = {"--conn", "2", "--reconnect"};
  ASSERT_TRUE(client.Start("ws://127.0.0.1:" + std::to_string(tap.Port()))) << client.proc.All();
  std::vector<Fd> streams;
  for (std::size_t i = 0; i < kStreams; ++i) {
    streams.push_back(OpenEcho(client.socksPort, echo.Port()));
    ASSERT_TRUE(streams.back());
    ASSERT_TRUE(Echoes(streams.back().get(), Pattern(i, 100)));
  }

  tap.Cut(0);
  ASSERT_TRUE(client.proc.WaitFor("lost connection to burrow server", 10s)) << client.proc.All();
  // The lost tunnel's streams end within this; after it, one that has not
  // ended is taken for alive.
  const auto settled = std::chrono::steady_clock::now() + 3s;
  std::size_t ended = 0;
  std::vector<std::size_t> alive;
  for (std::size_t i = 0; i < kStreams; ++i) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               settled - std::chrono::steady_clock::now());
    if (EndsWithin(streams[i].get(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(left)))
      ++ended;
    else
      alive.push_back(i);
  }
  EXPECT_EQ(ended, kStreams / 2);
  for (std::size_t i : alive)
    EXPECT_TRUE(Echoes(streams[i].get(), Pattern(i, 4096))) << "stream " << i;

  ASSERT_TRUE(client.proc.WaitFor(kReconnected, 15s)) << client.proc.All();
  EXPECT_EQ(tap.Tunnels(), 3u);
  EXPECT_TRUE(StatusShows(server.port, 2, static_cast<int>(alive.size())));
  for (std::size_t i = 0; i < 4; ++i) {
    Fd fresh = OpenEcho(client.socksPort, echo.Port());
    ASSERT_TRUE(fresh) << client.proc.All();
    EXPECT_TRUE(Echoes(fresh.get(), Pattern(100 + i, 4096)));
  }
  EXPECT_TRUE(client.proc.Running());
  // An interrupt waits for the live connections.
  streams.clear();
  client.proc.Signal(SIGINT);
  EXPECT_EQ(client.proc.Wait(), 0) << client.proc.All();
}

}  // namespace
}  // namespace burrow::e2e
