#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/run_once.hpp"
#include "tunnel/burrow_client.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/heart_beat.hpp"
#include "tunnel/proxy_client_http.hpp"
#include "tunnel/wait_group.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// The session's settings, from the client command's options.
struct Options {
  std::string LocalSocks5Addr;
  bool HttpEnabled = false;
  std::string LocalHttpAddr;
  boost::urls::url RemoteUrl;
  tunnel::DialHeader RemoteHeaders;
  std::string ConnectionKey;
  bool SkipTLSVerify = false;
};

// The HTTP client of the dial: proxies from the environment, the system's
// TLS roots. No overall timeout: the dial's context bounds it.
std::pair<tunnel::DialClient, std::shared_ptr<tunnel::DialTransport>> NewHttpClient();

// The client session: everything a running client owns. Used from one
// executor; shut down exactly once through the run-once guard.
class Handles : public std::enable_shared_from_this<Handles> {
 public:
  explicit Handles(asio::any_io_executor ex);

  // Dials the server under `ctx`. Puts the connection key into
  // options.RemoteHeaders first.
  asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> CreateServerConn(
      Options& options, Context ctx);

  // Exchanges version records and judges the server's. `remoteUrl` is the
  // server address exactly as the user gave it.
  asio::awaitable<Error> NegotiateVersion(Context ctx, std::string_view remoteUrl);

  // Creates every component, then starts the read, heartbeat, listener and
  // (when enabled) HTTP proxy tasks; returns at once. The end of any task
  // shuts the whole session down.
  void StartClient(const Options& options, std::shared_ptr<RunOnce> once);

  // Handles SIGINT (first: shutdown that waits for live local connections;
  // second: exit 0 at once) and returns when every task has ended.
  asio::awaitable<void> Wait(std::shared_ptr<RunOnce> once);

  // Shuts the session down once; `wait` makes the listener wait for the
  // live local connections.
  asio::awaitable<void> NotifyClose(std::shared_ptr<RunOnce> once, bool wait);

  // The plain HTTP proxy, started by StartClient when enabled.
 private:
  // Closes what exists, in order: listener, HTTP server, heartbeat, tunnel.
  asio::awaitable<void> shutdown(bool wait);
  // One counted task: its body, then the shutdown, then its count.
  void spawnTask(std::shared_ptr<RunOnce> once, std::function<asio::awaitable<void>()> body);
  void installView();

  asio::any_io_executor ex_;
  std::shared_ptr<tunnel::WebSocketClient> wsc_;
  std::shared_ptr<tunnel::HeartBeat> hb_;
  std::shared_ptr<tunnel::httpproxy::LocalHttpServer> httpServer_;
  std::shared_ptr<tunnel::Client> cl_;
  std::shared_ptr<tunnel::ConnRecord> record_;
  bool closed_ = true;
  tunnel::WaitGroup wg_;
};

std::shared_ptr<Handles> NewClientHandles(asio::any_io_executor ex);

}  // namespace burrow::client
