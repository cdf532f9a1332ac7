#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/http_server.hpp"
#include "tunnel/hub_collection.hpp"

namespace burrow::cmd::server {

// How long a SIGTERM lets the clients answer the close of their tunnels
// before what is left is dropped: inside the stop timeouts of service
// managers (systemd waits 90 s, Docker 10 s before it kills).
inline constexpr auto kTermDrain = std::chrono::seconds(10);

// The close reason that goes with 1001 on a SIGTERM.
inline constexpr std::string_view kGoingAwayReason = "server is shutting down";

// Stops accepting, closes every client's WebSocket with 1001 (going away),
// waits up to kTermDrain for the clients to leave, then stops the server.
// Blocks; for a thread that is none of the server's event loops.
void GoAway(HttpServer& server, tunnel::HubCollection& hc);

// Runs GoAway on SIGTERM, on a thread of its own. Other signals keep their
// default action (SIGINT ends the server at once, as before).
class TermWatch {
 public:
  TermWatch(HttpServer& server, std::shared_ptr<tunnel::HubCollection> hc);
  // Stops watching; waits for a GoAway in progress.
  ~TermWatch();
  TermWatch(const TermWatch&) = delete;
  TermWatch& operator=(const TermWatch&) = delete;

  // Whether a SIGTERM came; then waits until its GoAway is over.
  bool Terminated();

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace burrow::cmd::server
