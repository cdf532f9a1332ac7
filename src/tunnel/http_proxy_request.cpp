#include "tunnel/http_proxy_request.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace burrow::tunnel::httpproxy {

namespace {

constexpr std::string_view kDefaultPort = "80";

// The URL's text with its scheme in lower case, as schemes compare.
std::string urlText(boost::urls::url_view u) {
  const std::string_view text = u.buffer();
  return ascii::ToLower(text.substr(0, u.scheme().size())) + std::string(text.substr(u.scheme().size()));
}

}  // namespace

std::pair<std::string, std::string> parseUrl(std::string_view, std::string_view,
                                             boost::urls::url_view u) {
  std::string text = urlText(u);
  // A bare name and port 80 reads as a scheme and an opaque part.
  if (!u.has_authority() && u.encoded_path() == kDefaultPort)
    return {fmt::format("{}:{}", ascii::ToLower(u.scheme()), kDefaultPort), std::move(text)};
  const std::string host = u.host_address();
  const std::string_view port =
      u.has_port() && !u.port().empty() ? std::string_view(u.port()) : kDefaultPort;
  if (host.find(':') != std::string::npos)
    return {fmt::format("[{}]:{}", host, port), std::move(text)};
  return {fmt::format("{}:{}", host, port), std::move(text)};
}

void HttpRequestHeader(std::string& buffer, const Request& req) {
  buffer += fmt::format("{} {} {}\r\n", req.Method, urlText(req.Url), req.Proto);
  for (const auto& [name, value] : req.Header) buffer += fmt::format("{}: {}\r\n", ascii::ToLower(name), value);
  buffer += "\r\n";
}

}  // namespace burrow::tunnel::httpproxy
