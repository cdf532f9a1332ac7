#include "cmd/server/server_stop.hpp"

#include <csignal>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/logger.hpp"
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

}  // namespace

void GoAway(HttpServer& server, tunnel::HubCollection& hc) {
  server.StopAccepting();
  const auto hubs = hc.Hubs();
  log::Info("terminating: closing the tunnels.", {{"clients", std::to_string(hubs.size())}});
  for (const auto& hub : hubs)
    asio::co_spawn(hub->WsConn->get_executor(), closeGoingAway(hub->WsConn), asio::detached);
  const auto end = std::chrono::steady_clock::now() + kTermDrain;
  while (hc.GetConnCount().first > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kDrainPoll);
  if (const auto left = hc.GetConnCount().first; left > 0)
    log::Info("dropping the tunnels left.", {{"clients", std::to_string(left)}});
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
