#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

// A request of the client's plain HTTP proxy port, and the texts the tunnel
// makes of it. Touches no socket.
namespace burrow::tunnel::httpproxy {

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

}  // namespace burrow::tunnel::httpproxy
