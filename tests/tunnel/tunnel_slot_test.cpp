// The tunnel slot under the client's front doors: a local connection keeps
// the tunnel it started on, one that finds none fails as on a closed
// tunnel, and the slot's close ends the heartbeat and the tunnel once.
// While the session re-dials, an empty slot holds a new connection back
// for the next tunnel, up to a bound.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/read.hpp>

#include "client_rigs.hpp"
#include "client_test_peer.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/proxy_client_http.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// The SOCKS5 listener and the HTTP proxy port, both on the rig's slot.
class Rig : public ListenerRig {
 public:
  explicit Rig(asio::any_io_executor ex) : ListenerRig(ex, false, ProxyTypeSocks5) {}

  asio::awaitable<bool> Start() {
    if (!co_await ListenerRig::Start()) co_return false;
    http = httpproxy::NewLocalHttpServer(ex_, slot, record, "127.0.0.1:0");
    asio::co_spawn(
        ex_, [http = http]() -> asio::awaitable<void> { co_await http->ListenAndServe(); },
        asio::detached);
    for (int i = 0; i < 500 && !http->Addr(); ++i) co_await Sleep(2ms);
    co_return http->Addr().has_value();
  }

  asio::awaitable<void> Stop() {
    co_await http->Shutdown();
    co_await ListenerRig::Stop();
  }

  // Through greeting and method selection to the request for `port`.
  asio::awaitable<tcp::socket> OpenSocks5(std::uint16_t target) {
    tcp::socket s = co_await ConnectLocal(port);
    co_await WriteAll(s, kGreeting);
    EXPECT_EQ(co_await ReadN(s, 2), kMethodSelection);
    co_await WriteAll(s, Ipv4Request(target));
    co_return s;
  }

  asio::awaitable<tcp::socket> SendHttp(std::uint16_t target) {
    tcp::socket s = co_await ConnectLocal(http->Addr()->port());
    const std::string host = "127.0.0.1:" + std::to_string(target);
    co_await WriteAll(s, "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    co_return s;
  }

  std::shared_ptr<httpproxy::LocalHttpServer> http;
};

TEST(TunnelSlot, ALocalConnectionKeepsTheTunnelItStartedOn) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket first = co_await rig.OpenSocks5(8080);
    auto firstId = co_await rig.ExpectEst("127.0.0.1:8080");
    CO_REQUIRE(firstId);

    // A new tunnel in the slot, the old one still up.
    TestWsServer otherServer(ex);
    Tunnel other = co_await ConnectTunnel(otherServer);
    CO_REQUIRE(other.wsc);
    other.StartInbox();
    ReadLoop otherLoop = ReadLoop::Start(other.wsc);
    rig.slot->Fill(other.wsc, nullptr);

    tcp::socket second = co_await rig.OpenSocks5(8081);
    auto m = co_await other.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "est") << m->text;
    EXPECT_EQ(m->data.at("addr").as_string(), "127.0.0.1:8081") << m->text;
    const SortableId secondId = IdOf(*m);

    // Each relay goes on over its own tunnel, both ways.
    co_await rig.t.SendData(*firstId, "old");
    EXPECT_EQ(co_await ReadN(first, 3), "old");
    co_await other.SendData(secondId, "new");
    EXPECT_EQ(co_await ReadN(second, 3), "new");
    co_await WriteAll(first, "up");
    m = co_await rig.t.inbox->NextTunnel();
    CO_REQUIRE(m);
    EXPECT_EQ(m->type, "data");
    EXPECT_EQ(m->id, firstId->String());

    first.close();
    second.close();
    m = co_await rig.t.inbox->NextTunnel();
    EXPECT_TRUE(m && m->type == "finish" && m->id == firstId->String());
    m = co_await other.inbox->NextTunnel();
    EXPECT_TRUE(m && m->type == "finish" && m->id == secondId.String());
    co_await rig.Stop();
    other.server->Abort();
    EXPECT_TRUE(co_await otherLoop.WaitEnd());
  });
}

// What a local program sees without a usable tunnel is the same whether
// the slot still holds the closed tunnel or holds none.
TEST(TunnelSlot, AConnectionWithoutATunnelFailsAsOnAClosedOne) {
  struct Case {
    const char* name;
    bool emptySlot;
    bool http;
    const char* logged;
  } cases[] = {
      {"SOCKS5, closed tunnel in the slot", false, false,
       "trans error: websocket connection closed"},
      {"SOCKS5, empty slot", true, false, "trans error: websocket connection closed"},
      {"HTTP, closed tunnel in the slot", false, true,
       "write header error:websocket connection closed"},
      {"HTTP, empty slot", true, true, "write header error:websocket connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Rig rig(ex);
      CO_REQUIRE(co_await rig.Start());
      if (c.emptySlot) {
        co_await rig.slot->Close();
        EXPECT_EQ(rig.slot->Current(), nullptr);
      } else {
        co_await rig.t.wsc->Close();
      }
      // SOCKS5's failure reply, or 502 on the HTTP port; then the end
      // of the stream.
      tcp::socket local(ex);
      if (c.http) {
        local = co_await rig.SendHttp(8080);
        const std::string_view status = "HTTP/1.1 502 Bad Gateway\r\n";
        std::string got(status.size(), '\0');
        auto [ec, n] = co_await asio::async_read(local, asio::buffer(got), kTuple);
        EXPECT_EQ(got, status) << ec.message();
        std::string rest(4096, '\0');
        auto [rec, rn] = co_await asio::async_read(local, asio::buffer(rest), kTuple);
        EXPECT_EQ(rec, asio::error::eof);
      } else {
        local = co_await rig.OpenSocks5(8080);
        EXPECT_EQ(co_await ReadN(local, 10), kSocks5GeneralFailure);
        EXPECT_TRUE(co_await ReadsEof(local));
      }
      const std::function<bool()> logged = [&logs, &c] { return logs->Count(c.logged) == 1; };
      EXPECT_TRUE(co_await Eventually(logged, 5s)) << logs->All();
      EXPECT_EQ(rig.record->ConnSize, 0u);
      co_await rig.Stop();
    });
  }
}

TEST(TunnelSlot, CloseEndsTheHeartbeatThenTheTunnelAndEmptiesTheSlotOnce) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    t.StartInbox();
    ReadLoop loop = ReadLoop::Start(t.wsc);
    auto [hb, hbCtx] = NewHeartBeat(t.wsc, 1h);
    auto beat = std::make_shared<std::optional<Error>>();
    asio::co_spawn(
        ex,
        [hb = hb, hbCtx = hbCtx, beat]() -> asio::awaitable<void> {
          *beat = co_await hb->Start(hbCtx, 5s);
        },
        asio::detached);
    TunnelSlot slot;
    slot.Fill(t.wsc, hb);
    EXPECT_EQ(slot.Current(), t.wsc);

    co_await slot.Close();
    EXPECT_EQ(slot.Current(), nullptr);
    const std::function<bool()> beatEnded = [beat] { return beat->has_value(); };
    EXPECT_TRUE(co_await Eventually(beatEnded, 5s));
    if (beat->has_value()) {
      EXPECT_FALSE(**beat) << (*beat)->Text();
    }
    // The read loop ends with the tunnel.
    EXPECT_TRUE(co_await loop.WaitEnd());
    // Nothing left to close.
    co_await slot.Close();
    t.server->Abort();
  });
}

// Waiting for the next tunnel, in the slot alone: a placeholder tunnel
// that no one reads or closes stands in for a real one.
TEST(TunnelSlot, AnEmptySlotWaitsForTheNextTunnelOnlyWhileReDialling) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const auto next = std::make_shared<WebSocketClient>(nullptr);
    const auto awaitInto = [](std::shared_ptr<TunnelSlot> slot,
                              std::shared_ptr<std::optional<std::shared_ptr<WebSocketClient>>> got)
        -> asio::awaitable<void> { *got = co_await slot->Await(); };
    using Got = std::optional<std::shared_ptr<WebSocketClient>>;

    // Without waiting (the default), an empty slot answers at once.
    auto plain = std::make_shared<TunnelSlot>();
    EXPECT_EQ(co_await plain->Await(), nullptr);

    // A tunnel that comes within the bound is taken.
    auto slot = std::make_shared<TunnelSlot>();
    slot->WaitBetweenTunnels(ex, 10s);
    auto got = std::make_shared<Got>();
    asio::co_spawn(ex, awaitInto(slot, got), asio::detached);
    co_await Sleep(20ms);
    EXPECT_FALSE(got->has_value());
    slot->Fill(next, nullptr);
    const std::function<bool()> answered = [got] { return got->has_value(); };
    CO_REQUIRE(co_await Eventually(answered, 5s));
    EXPECT_EQ(**got, next);

    // None comes: none, once the bound has passed.
    auto shortWait = std::make_shared<TunnelSlot>();
    shortWait->WaitBetweenTunnels(ex, 30ms);
    EXPECT_EQ(co_await shortWait->Await(), nullptr);

    // The session ends: waiters are let go at once, later ones don't wait.
    auto ending = std::make_shared<TunnelSlot>();
    ending->WaitBetweenTunnels(ex, 1h);
    auto released = std::make_shared<Got>();
    asio::co_spawn(ex, awaitInto(ending, released), asio::detached);
    co_await Sleep(5ms);
    ending->Shut();
    const std::function<bool()> let = [released] { return released->has_value(); };
    CO_REQUIRE(co_await Eventually(let, 5s));
    EXPECT_EQ(**released, nullptr);
    EXPECT_EQ(co_await ending->Await(), nullptr);
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
