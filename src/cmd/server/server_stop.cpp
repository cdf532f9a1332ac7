#include "cmd/server/server_stop.hpp"

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/logger.hpp"
#include "base/sortable_id.hpp"
#include "base/ws_conn.hpp"

namespace burrow::cmd::server {

namespace {

namespace asio = boost::asio;

// How often the drain looks whether every client has left.
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

asio::awaitable<void> closeGoingAway(std::shared_ptr<WsConn> conn) {
  // The read loop of the tunnel ends with the client's answer; a tunnel
  // already closing has nothing to add.
  co_await conn->Close(WsConn::kGoingAway, std::string(kGoingAwayReason));
}

// Once a client has left, the hold taken here may be the last one on its
// hub, which belongs to its event loop: it is let go there.
void releaseOnLoops(std::vector<std::shared_ptr<tunnel::Hub>>& hubs) {
  for (auto& hub : hubs) {
    const auto ex = hub->WsConn->get_executor();
    asio::post(ex, [gone = std::move(hub)] {});
  }
  hubs.clear();
}

}  // namespace

void GoAway(HttpServer& server, tunnel::HubCollection& hc) {
  server.StopAccepting();
  log::Info("terminating: closing the tunnels.",
            {{"clients", std::to_string(hc.GetConnCount().first)}});
  // Swept again while draining: a client that was still exchanging
  // versions joins the hubs later and is told to go as well.
  std::set<SortableId> told;
  const auto end = std::chrono::steady_clock::now() + kTermDrain;
  for (;;) {
    auto hubs = hc.Hubs();
    if (hubs.empty()) break;
    for (const auto& hub : hubs)
      if (told.insert(hub->Id()).second)
        asio::co_spawn(hub->WsConn->get_executor(), closeGoingAway(hub->WsConn), asio::detached);
    const std::size_t left = hubs.size();
    releaseOnLoops(hubs);
    if (std::chrono::steady_clock::now() >= end) {
      log::Info("dropping the tunnels left.", {{"clients", std::to_string(left)}});
      break;
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
  server.Stop();
}

TermWatch::TermWatch(HttpServer& server, std::shared_ptr<tunnel::HubCollection> hc)
    : signals_(io_, SIGTERM) {
  signals_.async_wait([this, &server, hc](boost::system::error_code ec, int) {
    if (ec) return;
    fired_ = true;
    GoAway(server, *hc);
  });
  thread_ = std::thread([this] { io_.run(); });
}

TermWatch::~TermWatch() {
  // Ends the wait unless it has fired; a GoAway in progress runs to its end.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
  });
  if (thread_.joinable()) thread_.join();
}

bool TermWatch::Terminated() {
  if (!fired_) return false;
  // The signal's handler is the only work of the thread.
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace burrow::cmd::server
