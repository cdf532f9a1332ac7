#pragma once

// Rigs of the client tests: the client's read loop and connection table on
// the hand-driven tunnel server of client_test_peer.hpp, with one of the
// client's local front doors on 127.0.0.1.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client_test_peer.hpp"
#include "tunnel/burrow_client.hpp"
#include "tunnel/conn_records.hpp"

namespace burrow::tunnel::clienttest {

// The tunnel, the client's read loop on it and the connection table; the
// rigs below add a local front door.
class TunnelRig {
 public:
  Tunnel t;
  // Holds `t` for the front doors; a test may empty it or put another
  // tunnel in.
  std::shared_ptr<TunnelSlot> slot;
  std::shared_ptr<ConnRecord> record;
  const std::vector<ConnStatus>& changes() const { return *changes_; }

  // The tunnel breaks (its TCP connection dropped); the read loop must end.
  asio::awaitable<void> LoseTunnel() { co_await StopTunnel(); }

  // Set before the start: the wire extension both ends agreed (0: the
  // plain protocol), and whether its streams open early.
  std::uint64_t ext = 0;
  bool earlyOpen = true;

 protected:
  explicit TunnelRig(asio::any_io_executor ex) : ex_(ex), server_(ex) {}

  // False when the tunnel did not connect.
  asio::awaitable<bool> StartTunnel() {
    t = co_await ConnectTunnel(server_);
    if (!t.wsc) co_return false;
    t.wsc->SetExtVersion(ext);
    t.wsc->SetEarlyOpen(earlyOpen);
    t.StartInbox();
    slot = t.Slot();
    loop_ = ReadLoop::Start(t.wsc);
    record = NewConnRecord();
    // Relays may end after the test body; they must not reach into it.
    record->OnChange = [changes = changes_](const ConnStatus& s) { changes->push_back(s); };
    co_return true;
  }

  // The test has closed its local connections; `what` names them.
  asio::awaitable<void> WaitNoneLive(const char* what) {
    for (int i = 0; i < 500 && record->ConnSize != 0; ++i) co_await Sleep(2ms);
    EXPECT_EQ(record->ConnSize, 0u) << "a " << what << " is still live";
  }

  // Drops the tunnel; the read loop must end.
  asio::awaitable<void> StopTunnel() {
    t.server->Abort();
    EXPECT_TRUE(co_await loop_.WaitEnd());
  }

  asio::any_io_executor ex_;
  // Shared, not owned: callbacks may outlive the rig.
  std::shared_ptr<std::vector<ConnStatus>> changes_ = std::make_shared<std::vector<ConnStatus>>();

 private:
  TestWsServer server_;
  ReadLoop loop_;
};

// The local listener (SOCKS5, and CONNECT when asked).
class ListenerRig : public TunnelRig {
 public:
  // `enableHttp` offers CONNECT on the listener next to SOCKS5; every "est"
  // the rig expects names `proxyType`.
  ListenerRig(asio::any_io_executor ex, bool enableHttp, std::int64_t proxyType)
      : TunnelRig(ex), enableHttp_(enableHttp), proxyType_(proxyType) {}

  asio::awaitable<bool> Start() {
    if (!co_await StartTunnel()) co_return false;
    cl = NewClient(ex_);
    if (handshakeTimeout) cl->SetHandshakeTimeout(*handshakeTimeout);
    asio::co_spawn(
        ex_,
        [cl = cl, record = record, tunnel = slot, enableHttp = enableHttp_,
         ended = listenerEnded_]() -> asio::awaitable<void> {
          co_await cl->ListenAndServe(record, tunnel, "127.0.0.1:0", enableHttp, nullptr);
          *ended = true;
        },
        asio::detached);
    for (int i = 0; i < 500 && !cl->Addr(); ++i) co_await Sleep(2ms);
    if (!cl->Addr()) co_return false;
    port = cl->Addr()->port();
    co_return true;
  }

  // The test has closed its local connections.
  asio::awaitable<void> Stop() {
    co_await WaitNoneLive("relay");
    co_await cl->Close(false);
    co_await StopTunnel();
    for (int i = 0; i < 500 && !*listenerEnded_; ++i) co_await Sleep(2ms);
    EXPECT_TRUE(*listenerEnded_);
  }

  // The next message must be the "est" of a new connection to `addr`.
  asio::awaitable<std::optional<SortableId>> ExpectEst(std::string_view addr) {
    auto m = co_await t.inbox->NextTunnel();
    if (!m) {
      ADD_FAILURE() << "no est";
      co_return std::nullopt;
    }
    EXPECT_EQ(m->type, "est") << m->text;
    EXPECT_EQ(m->data.at("addr").as_string(), addr) << m->text;
    EXPECT_EQ(m->data.at("proxy_type").as_int64(), proxyType_);
    EXPECT_EQ(m->data.at("with_data").as_bool(), false);
    EXPECT_EQ(m->data.at("base64").as_string(), "");
    co_return IdOf(*m);
  }

  // Proves that nothing else was sent before `probe`, a fresh connection
  // that has just sent its request for `probeAddr`: its "est" is the next
  // message. Closes the probe and waits for its end.
  asio::awaitable<void> ExpectNothingBefore(const char* what, tcp::socket probe,
                                            std::string_view probeAddr) {
    auto m = co_await t.inbox->NextTunnel();
    EXPECT_TRUE(m && m->type == "est" && m->data.at("addr").as_string() == probeAddr)
        << what << ": " << (m ? m->text : "nothing");
    boost::system::error_code ignored;
    probe.close(ignored);
    co_await t.inbox->NextTunnel();  // its "finish"
    // The probe's end in the table; every change before it is there too.
    // Named, not a closure temporary (docs/coroutines.md).
    const std::function<bool()> probeEnded = [changes = changes_, probeAddr] {
      return EndedLast(*changes, probeAddr);
    };
    co_await Eventually(probeEnded, 5s);
  }

  std::shared_ptr<Client> cl;
  std::uint16_t port = 0;
  using TunnelRig::WaitNoneLive;
  // Set before Start to shorten the local handshake's deadline.
  std::optional<std::chrono::steady_clock::duration> handshakeTimeout;

 private:
  bool enableHttp_;
  std::int64_t proxyType_;
  std::shared_ptr<bool> listenerEnded_ = std::make_shared<bool>(false);
};

}  // namespace burrow::tunnel::clienttest
