#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tunnel/http_proxy_request.hpp"
#include "tunnel/local_http_server.hpp"

namespace burrow::tunnel {
class TunnelPool;
class TunnelSlot;
struct ConnRecord;
}  // namespace burrow::tunnel

namespace burrow::tunnel::httpproxy {

namespace asio = boost::asio;

// The connection a request arrived on; defined with the port's connection.
class ResponseWriter;

// The handler of the port: each proxy request becomes one proxy connection
// of type 1 in the tunnel, and uses up its local connection.
class HttpClient {
 public:
  // Each request takes the tunnel in `tunnel` when it starts.
  HttpClient(std::shared_ptr<TunnelSlot> tunnel, std::shared_ptr<ConnRecord> record);

  std::int64_t ProxyType() const;

  // Serves one request; returns when it is finished and the local
  // connection is closed. Runs on the tunnel's executor.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& req) const;

  // Serves a CONNECT to `address` ("host:port") as the SOCKS5 port does:
  // a proxy connection of type 2, relayed until either side ends, with
  // `heldBack` (the bytes behind the head) as its first payload.
  asio::awaitable<void> ServeConnect(ResponseWriter& w, std::string address,
                                     std::string heldBack) const;

 private:
  std::shared_ptr<TunnelSlot> tunnel_;
  std::shared_ptr<ConnRecord> record_;
};

// The port's server with a handler for each tunnel of `pool`, as the
// client session starts it.
std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<TunnelPool> pool,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address);
// One tunnel, on `ex`.
std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<TunnelSlot> tunnel,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address);

}  // namespace burrow::tunnel::httpproxy
