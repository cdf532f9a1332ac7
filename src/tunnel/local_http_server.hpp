#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/accept_loop.hpp"
#include "base/error.hpp"
#include "tunnel/local_http_limits.hpp"
#include "tunnel/tunnel_pool.hpp"

// The client's plain HTTP proxy port, with names of its own (its server's
// errors and limits) kept apart from the tunnel's.
namespace burrow::tunnel::httpproxy {

namespace asio = boost::asio;

class HttpClient;
struct LocalConn;

// "http: Server closed": what serving ends with after Shutdown.
extern const Error ErrServerClosed;

// The HTTP/1.1 server of the port: reads one request per connection and
// hands it to the handler in the connection's own task. Each connection is
// placed on a lane of the tunnel pool when accepted and lives on that
// lane's loop, where the lane's handler serves it. Used from one executor,
// the accepting one.
class LocalHttpServer : public std::enable_shared_from_this<LocalHttpServer> {
 public:
  // `handlers[i]` serves the connections of lane i.
  LocalHttpServer(asio::any_io_executor ex, std::string address, std::shared_ptr<TunnelPool> pool,
                  std::vector<std::shared_ptr<const HttpClient>> handlers);
  // One lane, on `ex`.
  LocalHttpServer(asio::any_io_executor ex, std::string address,
                  std::shared_ptr<const HttpClient> handler);

  // Listens on the address (":1086" listens on every interface, IPv4 and
  // IPv6) and accepts until Shutdown (ErrServerClosed) or an accept error.
  // A listen failure is returned as it is. `onListening` runs once the port
  // is bound.
  asio::awaitable<Error> ListenAndServe(std::function<void()> onListening);
  asio::awaitable<Error> ListenAndServe();

  // The bound on the wait for a request head (kRequestHeadTimeout); for
  // tests. Set before serving.
  void SetHeadTimeout(std::chrono::steady_clock::duration d) { headTimeout_ = d; }

  // Stops accepting and closes the connections still waiting for their
  // request. Requests being served go on to their end. Later calls do
  // nothing.
  asio::awaitable<void> Shutdown();

  // The bound address, once listening.
  std::optional<asio::ip::tcp::endpoint> Addr() const;

 private:
  static asio::awaitable<void> serveConn(std::shared_ptr<LocalHttpServer> self,
                                         TunnelPool::Placement placed,
                                         asio::ip::tcp::socket sock);
  // Closes the connections of lane `i` that still read their head; on its
  // loop.
  void closeIdle(std::size_t i);

  asio::any_io_executor ex_;
  std::string address_;
  std::shared_ptr<TunnelPool> pool_;
  std::vector<std::shared_ptr<const HttpClient>> handlers_;
  AcceptLoop listener_;
  // Read by the connections on every lane.
  std::atomic<bool> closed_{false};
  std::chrono::steady_clock::duration headTimeout_ = kRequestHeadTimeout;
  // Per lane, the connections still reading their request head, for
  // Shutdown; touched on that lane's loop only. Each connection's own task
  // owns it and takes it off its list.
  std::vector<std::list<std::weak_ptr<LocalConn>>> idle_;
};

}  // namespace burrow::tunnel::httpproxy
