#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/error.hpp"

namespace burrow::tunnel {
class WebSocketClient;
struct ConnRecord;
}  // namespace burrow::tunnel

// The client's plain HTTP proxy port, with names of its own (its server's
// errors and limits) kept apart from the tunnel's.
namespace burrow::tunnel::httpproxy {

namespace asio = boost::asio;

// The body of the 403 answer to a request that is no proxy request.
inline constexpr std::string_view kNonProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.";

// The buffered writer that carries the response to the local program.
inline constexpr std::size_t kResponseBufferSize = 4096;

// A longer request head is refused with 431, as common HTTP servers do.
inline constexpr std::uint32_t kMaxRequestHeadSize = 1 << 20;

// "http: Server closed": what serving ends with after Shutdown.
extern const Error ErrServerClosed;

// One request of the port, as its server parsed it.
struct Request {
  std::string Method;
  // The request target as a URL: absolute for a proxy request, without a
  // scheme for anything else.
  boost::urls::url Url;
  std::string Proto;  // as received, such as "HTTP/1.1"
  // Every field of the head, in the order received, names as sent, except
  // Host (the URL carries the host) and Transfer-Encoding (the body is
  // read decoded).
  std::vector<std::pair<std::string, std::string>> Header;
};

// The target address of `u` ("host:port", an IPv6 host in square brackets,
// port 80 when the URL names none) and the URL's text. `method` and `ver`
// are not used.
std::pair<std::string, std::string> parseUrl(std::string_view method, std::string_view ver,
                                             boost::urls::url_view u);

// Appends the head the server parses: the request line with the absolute
// URL, one "name: value" line per field value with the name in lower case,
// and the empty line.
void HttpRequestHeader(std::string& buffer, const Request& req);

// The connection a request arrived on; defined with the port's server.
class ResponseWriter;

// The handler of the port: each proxy request becomes one proxy connection
// of type 1 in the tunnel, and uses up its local connection.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<ConnRecord> record);

  std::int64_t ProxyType() const;

  // Serves one request; returns when it is finished and the local
  // connection is closed. Runs on the tunnel's executor.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, const Request& req) const;

 private:
  std::shared_ptr<WebSocketClient> wsc_;
  std::shared_ptr<ConnRecord> record_;
};

// The HTTP/1.1 server of the port: reads one request per connection and
// hands it to the handler in the connection's own task. Used from one
// executor.
class LocalHttpServer : public std::enable_shared_from_this<LocalHttpServer> {
 public:
  LocalHttpServer(asio::any_io_executor ex, std::string address,
                  std::shared_ptr<const HttpClient> handler);

  // Listens on the address (":1086" listens on every interface, IPv4 and
  // IPv6) and accepts until Shutdown (ErrServerClosed) or an accept error.
  // A listen failure is returned as it is.
  asio::awaitable<Error> ListenAndServe();

  // Stops accepting and closes the connections still waiting for their
  // request. Requests being served go on to their end. Later calls do
  // nothing.
  asio::awaitable<void> Shutdown();

  // The bound address, once listening.
  std::optional<asio::ip::tcp::endpoint> Addr() const;

 private:
  static asio::awaitable<void> serveConn(std::shared_ptr<LocalHttpServer> self,
                                         asio::ip::tcp::socket sock);
  asio::awaitable<Error> listen();

  asio::any_io_executor ex_;
  std::string address_;
  std::shared_ptr<const HttpClient> handler_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  bool closed_ = false;
  // Connections still reading their request head, for Shutdown.
  std::list<asio::ip::tcp::socket*> idle_;
};

// The port's server with its handler, as the client session starts it.
std::shared_ptr<LocalHttpServer> NewLocalHttpServer(asio::any_io_executor ex,
                                                    std::shared_ptr<WebSocketClient> wsc,
                                                    std::shared_ptr<ConnRecord> record,
                                                    std::string address);

}  // namespace burrow::tunnel::httpproxy
