#include "cmd/server/server_stop.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/hub_collection.hpp"

namespace burrow::cmd::server {
namespace {

namespace asio = boost::asio;

// A client's tunnel that leaves as soon as it is told to go: its Close takes
// the hub out of the collection, as the end of the server's read loop does.
// Records the thread it is destroyed on.
class LeavingConn final : public WsConn {
 public:
  LeavingConn(asio::any_io_executor ex, std::shared_ptr<tunnel::HubCollection> hc,
              std::shared_ptr<std::atomic<std::thread::id>> diedOn)
      : ex_(ex), hc_(std::move(hc)), diedOn_(std::move(diedOn)) {}
  ~LeavingConn() override { diedOn_->store(std::this_thread::get_id()); }

  asio::any_io_executor get_executor() override { return ex_; }
  asio::awaitable<Error> WriteText(Context, std::string_view) override { co_return Error{}; }
  asio::awaitable<Error> WriteBinary(Context, std::string_view) override { co_return Error{}; }
  asio::awaitable<Error> WriteTextInTurn(Context, TurnFiller&) override { co_return Error{}; }
  asio::awaitable<Error> Read(Context, std::string&, MessageKind&) override {
    co_return WsConnClosed;
  }
  void SetReadLimit(std::size_t) override {}
  asio::awaitable<Error> Close(std::uint16_t, std::string) override {
    hc_->RemoveProxy(hubId);
    co_return Error{};
  }
  void Abort() override {}

  SortableId hubId;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<tunnel::HubCollection> hc_;
  std::shared_ptr<std::atomic<std::thread::id>> diedOn_;
};

// The drain holds the hubs it tells to go; once their clients have left,
// its hold is the last one, and a hub belongs to its event loop.
TEST(GoAwayTest, HubOfALeftClientIsFreedOnItsLoop) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread loopThread([&loop] { loop.run(); });
  const std::thread::id loopId = loopThread.get_id();

  auto hc = tunnel::NewHubCollection();
  auto diedOn = std::make_shared<std::atomic<std::thread::id>>();
  {
    auto conn = std::make_shared<LeavingConn>(loop.get_executor(), hc, diedOn);
    const auto hub = hc->NewHub(conn);
    conn->hubId = hub->Id();
  }

  HttpServerConfig config;
  config.address = "127.0.0.1:0";
  config.threads = 1;
  auto [server, err] = HttpServer::Listen(config, std::make_shared<HttpMux>());
  ASSERT_FALSE(err) << err.Text();
  server->Start();
  GoAway(*server, *hc);

  work.reset();
  loopThread.join();
  EXPECT_EQ(hc->Hubs().size(), 0u);
  EXPECT_EQ(diedOn->load(), loopId);
}

}  // namespace
}  // namespace burrow::cmd::server
