// The hub's pool and the hub collection's counts, on a recording connection.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tunnel/hub_collection.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel {
namespace {

// Records what is written; never delivers a message.
class RecordingConn final : public WsConn {
 public:
  explicit RecordingConn(asio::any_io_executor ex) : ex_(ex) {}
  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<Error> WriteText(Context, std::string_view message) override {
    written.emplace_back(message);
    co_return Error{};
  }
  asio::awaitable<Error> WriteBinary(Context, std::string_view message) override {
    written.emplace_back(message);
    co_return Error{};
  }
  // The filler is asked as soon as this coroutine runs, since nothing queues here. If it has
  // nothing to give, nothing is recorded and the call still succeeds.
  asio::awaitable<Error> WriteTextInTurn(Context, TurnFiller& filler) override {
    if (const auto message = filler.Fill()) written.emplace_back(*message);
    co_return Error{};
  }
  // Fails at once, so a caller that reads from this connection gets an error instead of waiting.
  asio::awaitable<Error> Read(Context, std::string&, MessageKind&) override {
    co_return Error::New("no messages here");
  }
  void SetReadLimit(std::size_t) override {}
  asio::awaitable<Error> Close(std::uint16_t, std::string) override { co_return Error{}; }
  void Abort() override {}

  // Text, binary and in-turn messages share this list in the order they were written, so it cannot
  // tell a test which kind of write was used.
  std::vector<std::string> written;

 private:
  asio::any_io_executor ex_;
};

// Counts the Close calls it gets.
class CountingEst final : public ProxyEstablish {
 public:
  // Keeps the argument of each call and reports success, so a test can check how often it was
  // closed and with which flag.
  Error Close(bool tell) override {
    closes.push_back(tell);
    return {};
  }
  asio::awaitable<Error> establish(std::shared_ptr<Hub>, SortableId, std::int64_t, std::string,
                                   std::optional<std::string>) override {
    co_return Error{};
  }
  asio::awaitable<Error> onData(const ClientData&) override { co_return Error{}; }

  // One element per Close call: {false} means closed exactly once with tell false, and an empty
  // vector means never closed.
  std::vector<bool> closes;
};

// No thread runs the io_context in the background. Work posted to it waits until the test itself
// calls run(), directly or through OnLoop.
class HubTest : public ::testing::Test {
 protected:
  // Keeps a second reference to the connection, so a test can read what the hub wrote: conns[0]
  // belongs to the first hub made, conns[1] to the second.
  std::shared_ptr<Hub> MakeHub() {
    auto conn = std::make_shared<RecordingConn>(io.get_executor());
    conns.push_back(conn);
    return hc->NewHub(conn);
  }
  // Each call takes a fresh id. Tests that need a chosen id build the ProxyServer themselves.
  ProxyServer Entry(std::shared_ptr<CountingEst> est) { return ProxyServer{SortableId::New(), est}; }
  // Runs `body` on the hubs' executor, the only one a hub may be used from.
  void OnLoop(const std::function<void()>& body) {
    // post only queues the body. run() then executes it on the test's own thread and returns when
    // no work is left, so whatever the body started on io has ended too.
    asio::post(io, body);
    io.run();
    // Once run() has used up its work the context counts as stopped, and without restart() a later
    // run() would return at once and do nothing.
    io.restart();
  }

  // Declared first and so destroyed last, after the collection and the connections, which hold
  // executors that point into it.
  asio::io_context io;
  std::shared_ptr<HubCollection> hc = NewHubCollection();
  std::vector<std::shared_ptr<RecordingConn>> conns;
};

TEST_F(HubTest, CountsClientsAndProxies) {
  OnLoop([&] {
    EXPECT_EQ(hc->GetConnCount(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    auto a = MakeHub();
    auto b = MakeHub();
    // Only a gets entries. The count pair holds hubs first and pooled entries second, summed over
    // all hubs, so two hubs and three entries give {2, 3}.
    for (int i = 0; i < 3; ++i) a->addNewProxy(Entry(std::make_shared<CountingEst>()));
    EXPECT_NE(a->Id(), b->Id());
    EXPECT_EQ(hc->GetConnCount(), (std::pair<std::int64_t, std::int64_t>{2, 3}));

    hc->RemoveProxy(SortableId::New());  // absent: nothing happens
    EXPECT_EQ(hc->GetConnCount().first, 2);
    // Removing a hub leaves its pool alone.
    hc->RemoveProxy(a->Id());
    // Only b is left and its pool is empty. The three entries drop out of the total because their
    // hub is no longer counted, not because they were closed.
    EXPECT_EQ(hc->GetConnCount(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
    EXPECT_EQ(a->GetConnectorSize(), 3u);
  });
}

TEST_F(HubTest, CloseProxyConnClosesButLeavesTheEntry) {
  OnLoop([&] {
    auto hub = MakeHub();
    auto est = std::make_shared<CountingEst>();
    const ProxyServer e = Entry(est);
    hub->addNewProxy(e);

    // The result tests false both for an unknown id and for a successful close, so it does not
    // tell a caller whether the id was there.
    EXPECT_FALSE(hub->CloseProxyConn(SortableId::New()));
    EXPECT_TRUE(est->closes.empty());

    EXPECT_FALSE(hub->CloseProxyConn(e.Id));
    EXPECT_EQ(est->closes, std::vector<bool>{false});
    // Closing and removing are separate steps: the entry can still be found until RemoveProxy
    // takes it out.
    EXPECT_TRUE(hub->GetProxyById(e.Id));

    hub->RemoveProxy(e.Id);
    hub->RemoveProxy(e.Id);  // absent now: nothing happens
    EXPECT_FALSE(hub->GetProxyById(e.Id));
    // Still the one call from CloseProxyConn, as RemoveProxy drops an entry without closing it.
    EXPECT_EQ(est->closes.size(), 1u);
  });
}

TEST_F(HubTest, AddingUnderAnIdReplacesTheOlderEntry) {
  OnLoop([&] {
    auto hub = MakeHub();
    auto older = std::make_shared<CountingEst>();
    auto newer = std::make_shared<CountingEst>();
    const SortableId id = SortableId::New();
    hub->addNewProxy(ProxyServer{id, older});
    hub->addNewProxy(ProxyServer{id, newer});
    EXPECT_EQ(hub->GetConnectorSize(), 1u);
    EXPECT_EQ(hub->GetProxyById(id)->ProxyIns, newer);
    hub->Close();
    // The hub lets go of a replaced establisher without closing it, neither when the new entry
    // comes in nor later in Close.
    EXPECT_TRUE(older->closes.empty());
    EXPECT_EQ(newer->closes.size(), 1u);
  });
}

TEST_F(HubTest, CloseClosesEveryEntryOnceAndStaysInCollection) {
  OnLoop([&] {
    auto hub = MakeHub();
    std::vector<std::shared_ptr<CountingEst>> ests;
    for (int i = 0; i < 5; ++i) {
      ests.push_back(std::make_shared<CountingEst>());
      hub->addNewProxy(Entry(ests.back()));
    }
    hub->Close();
    EXPECT_EQ(hub->GetConnectorSize(), 0u);
    for (const auto& e : ests) EXPECT_EQ(e->closes, std::vector<bool>{false});
    // Close empties the pool but the hub still counts as a client. Leaving the collection takes a
    // separate RemoveProxy on hc.
    EXPECT_EQ(hc->GetConnCount(), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  });
}

// A reserved id stays taken until released; establishers still dialling
// (reserved, not pooled) are reached by CloseProxyConn and by Close, and a
// pooled one gets exactly one Close however it is held.
TEST_F(HubTest, ReservedIdsAreRefusedAndClosedOnce) {
  OnLoop([&] {
    auto hub = MakeHub();
    const SortableId dialling = SortableId::New(), pooled = SortableId::New();
    auto dialEst = std::make_shared<CountingEst>();
    auto poolEst = std::make_shared<CountingEst>();
    EXPECT_TRUE(hub->Reserve(dialling, dialEst));
    EXPECT_TRUE(hub->Reserve(pooled, poolEst));
    // Pooling an entry does not use up its reservation, which is why Reserve still refuses this id
    // below.
    hub->addNewProxy(ProxyServer{pooled, poolEst});
    EXPECT_FALSE(hub->Reserve(dialling, std::make_shared<CountingEst>()));
    EXPECT_FALSE(hub->Reserve(pooled, std::make_shared<CountingEst>()));
    // Only the pool counts as open connections.
    EXPECT_EQ(hub->GetConnectorSize(), 1u);

    EXPECT_FALSE(hub->CloseProxyConn(dialling));
    EXPECT_EQ(dialEst->closes, std::vector<bool>{false});
    hub->Close();
    // CloseProxyConn left the reservation in place, so Close reaches the same establisher again:
    // one false from each call.
    EXPECT_EQ(dialEst->closes, (std::vector<bool>{false, false}));
    // This establisher is held twice, as a reservation and in the pool, yet Close calls it once.
    EXPECT_EQ(poolEst->closes, std::vector<bool>{false});

    // Released, an id can be taken again.
    hub->Release(dialling);
    EXPECT_TRUE(hub->Reserve(dialling, std::make_shared<CountingEst>()));
  });
}

TEST_F(HubTest, TellClosedSendsFinishForAnyId) {
  auto hub = MakeHub();
  const SortableId never = SortableId::New();
  // Starts as a failure, so the check below cannot pass if the coroutine never gets as far as its
  // assignment.
  Error err = Error::New("not run");
  // The captured locals stay valid because io.run() below returns only after the coroutine has
  // ended.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { err = co_await hub->tellClosed(never); },
                 asio::detached);
  io.run();
  EXPECT_FALSE(err);
  // ASSERT rather than EXPECT, because the next check indexes element 0.
  ASSERT_EQ(conns[0]->written.size(), 1u);
  EXPECT_EQ(conns[0]->written[0],
            R"({"id":")" + never.String() + R"(","type":"finish","data":null})" "\n");
}

}  // namespace
}  // namespace burrow::tunnel
