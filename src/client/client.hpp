#pragma once

#include <chrono>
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
#include "client/backoff.hpp"
#include "client/task_group.hpp"
#include "tunnel/burrow_client.hpp"
#include "tunnel/conn_records.hpp"
#include "tunnel/proxy_client_http.hpp"
#include "tunnel/term_view/log.hpp"
#include "tunnel/tunnel_slot.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// The session's settings, from the client command's options.
struct Options {
  // Re-dial a lost tunnel, keeping the local ports; off: the client ends
  // with its tunnel.
  bool Reconnect = false;
  std::string LocalSocks5Addr;
  bool HttpEnabled = false;
  std::string LocalHttpAddr;
  boost::urls::url RemoteUrl;
  tunnel::DialHeader RemoteHeaders;
  std::string ConnectionKey;
  bool SkipTLSVerify = false;
  // Runs once every local listener is bound (readiness for a service manager).
  std::function<void()> OnListening;
  // PEM roots trusted instead of the system's (wss only).
  std::string TLSRootsPem;
  // SNI and the name verified, instead of the URL's host (wss only).
  std::string TLSServerName;
  // Announce no wire extension: the plain protocol only.
  bool LegacyWire = false;
  // With the extension, SOCKS5 and CONNECT are answered before the dial.
  bool EarlyOpen = true;
};

// The HTTP client of the dial: proxies from the environment, the system's
// TLS roots. No overall timeout: the dial's context bounds it.
std::pair<tunnel::DialClient, std::shared_ptr<tunnel::DialTransport>> NewHttpClient();

// Dials the server under `ctx`. Puts the connection key into
// options.RemoteHeaders first.
asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> CreateServerConn(
    Options& options, Context ctx);

// Exchanges version records on `wsc` and judges the server's. `remoteUrl`
// is the server address exactly as the user gave it. The record announces
// the wire extension unless options.LegacyWire; `wsc` then speaks what both
// ends agreed, and opens streams early as options.EarlyOpen says.
asio::awaitable<Error> NegotiateVersion(Context ctx, tunnel::WebSocketClient& wsc,
                                        std::string_view remoteUrl, const Options& options);

// How long a local connection that arrives while a lost tunnel is being
// re-dialled waits for the next one before it is refused: long enough for
// a server restart, short enough that the program's own timeout does not
// come first.
inline constexpr auto kTunnelWait = std::chrono::seconds(10);

// How long a SIGTERM lets live local connections end before the session
// closes them: inside the stop timeouts of service managers (systemd
// waits 90 s, Docker 10 s before it kills).
inline constexpr auto kTermDrain = std::chrono::seconds(10);

// A tunnel that stayed up this long was no flapping one: the next loss
// re-dials from the shortest pause again.
inline constexpr auto kStableTunnel = std::chrono::minutes(1);

// Bounds one re-dial: the dial and the version exchange together.
inline constexpr auto kRedialTimeout = std::chrono::seconds(60);

// The session's cause of end when its tunnel ended by itself.
inline constexpr std::string_view kTunnelLostPrefix = "connection to burrow server lost: ";

// The client session: the listeners, the connection table, the view and
// the interrupts, around a slot that holds the tunnel. Used from one
// executor.
class Handles : public std::enable_shared_from_this<Handles> {
 public:
  explicit Handles(asio::any_io_executor ex);

  // Puts `wsc` into the tunnel slot, creates every component, then starts
  // the SIGINT/SIGTERM watch, the tunnel (its read loop and heartbeat;
  // with options.Reconnect, the re-dials of a lost one), the HTTP proxy
  // (when enabled) and the listener; returns at once. The end of any task
  // shuts the whole session down.
  void StartClient(const Options& options, std::shared_ptr<tunnel::WebSocketClient> wsc);

  // Returns when every task has ended and the shutdown is over: no error
  // after an interrupt, otherwise why the session ended (the tunnel lost, a
  // port that could not be bound, a server that refused a re-dial).
  asio::awaitable<Error> Wait();

  // Shuts the session down once; `wait` makes the listener wait for the
  // live local connections. Later calls wait for that shutdown.
  asio::awaitable<void> NotifyClose(bool wait);

 private:
  void installView();
  asio::awaitable<void> watchInterrupts();
  // A task ended by itself: the first such end is the session's cause.
  void endWith(Error cause);
  asio::awaitable<void> keepTunnel(std::shared_ptr<tunnel::WebSocketClient> wsc,
                                   std::shared_ptr<tunnel::HeartBeat> hb, Context hbCtx);
  asio::awaitable<std::pair<std::shared_ptr<tunnel::WebSocketClient>, Error>> redial();
  asio::awaitable<void> stopTunnel();
  asio::awaitable<void> stopListener(bool drain);

  asio::any_io_executor ex_;
  Options options_;
  // Ends the re-dials; cancelled by the session's stop.
  Context tunnelStop_;
  Backoff backoff_;
  Error cause_;
  // Set by a SIGTERM: the drain of live connections is bounded.
  bool boundedDrain_ = false;
  std::shared_ptr<TaskGroup> group_;
  std::shared_ptr<tunnel::TunnelSlot> tunnel_;
  std::shared_ptr<tunnel::ConnRecord> record_;
  std::shared_ptr<tunnel::httpproxy::LocalHttpServer> httpServer_;
  std::shared_ptr<term_view::ProgressLog> view_;  // none unless stdout is a terminal
  std::shared_ptr<tunnel::Client> cl_;
};

std::shared_ptr<Handles> NewClientHandles(asio::any_io_executor ex);

}  // namespace burrow::client
