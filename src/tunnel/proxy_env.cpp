/*
 * Decides whether a URL is reached directly or through an HTTP proxy, using proxy settings read
 * from the environment. ProxyForUrl picks the setting by the target's scheme, lets useProxy check
 * the host against the built-in exemptions and the NO_PROXY list, and then parses the proxy's
 * address. An empty choice means a direct connection; a malformed or unsupported proxy gives an
 * error instead of falling back to one.
 */
#include "tunnel/proxy_env.hpp"

#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/env.hpp"
#include "base/go_quote.hpp"
#include "base/host_port.hpp"

namespace burrow::tunnel {

namespace {

namespace ip = boost::asio::ip;

std::string lowerTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return ascii::ToLower(s);
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  return "80";
}

// True when one NO_PROXY entry exempts host:port.
bool exempts(const std::string& entry, const std::string& host, const std::string& port,
             const std::optional<ip::address>& hostIp) {
  if (entry == "*") return true;
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    if (!hostIp) return false;
    boost::system::error_code ec;
    if (hostIp->is_v4()) {
      const auto net = ip::make_network_v4(entry, ec);
      if (ec) return false;
      return net.canonical() == ip::network_v4(hostIp->to_v4(), net.prefix_length()).canonical();
    }
    const auto net = ip::make_network_v6(entry, ec);
    if (ec) return false;
    return net.canonical() == ip::network_v6(hostIp->to_v6(), net.prefix_length()).canonical();
  }
  std::string entryHost, entryPort;
  SplitHostOptionalPort(entry, entryHost, entryPort);
  // "example.com:8080" exempts port 8080 alone; an entry without a port covers all ports.
  if (!entryPort.empty() && entryPort != port) return false;
  boost::system::error_code ec;
  const auto entryIp = ip::make_address(entryHost, ec);
  // An address entry is compared by value, and the suffix rules below are not tried for it.
  if (!ec) return hostIp && *hostIp == entryIp;
  if (entryHost.empty()) return false;
  // "*.example.com" and ".example.com" match subdomains only;
  // "example.com" matches itself too.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  // The leading dot keeps matches on label boundaries: "example.com" gives the suffix
  // ".example.com", which fits "a.example.com" but not "badexample.com".
  const bool matchSelf = entryHost.front() != '.';
  const std::string suffix = matchSelf ? "." + entryHost : entryHost;
  if (matchSelf && host == entryHost) return true;
  return host.size() > suffix.size() && host.ends_with(suffix);
}

bool useProxy(const std::string& noProxy, const std::string& host, const std::string& port) {
  // Local targets go direct whatever NO_PROXY says.
  if (host == "localhost") return false;
  boost::system::error_code ec;
  std::optional<ip::address> hostIp;
  if (auto a = ip::make_address(host, ec); !ec) {
    if (a.is_loopback()) return false;
    if (a.is_v6() && a.to_v6().is_v4_mapped() &&
        ip::make_address_v4(ip::v4_mapped, a.to_v6()).is_loopback())
      return false;
    hostIp = a;
  }
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = lowerTrim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // Empty entries, as in "a,,b", are skipped.
    if (!entry.empty() && exempts(entry, host, port, hostIp)) return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return {env::GetEitherCase("HTTP_PROXY"), env::GetEitherCase("HTTPS_PROXY"), env::GetEitherCase("NO_PROXY")};
}

ProxyChoice ProxyForUrl(const ProxyConfig& cfg, boost::urls::url_view target) {
  const std::string_view scheme = target.scheme();
  const bool secure = scheme == "wss" || scheme == "https";
  const std::string& proxyText = secure ? cfg.HttpsProxy : cfg.HttpProxy;
  if (proxyText.empty()) return {};

  // The host comes without the brackets of an IPv6 literal, so it can be parsed as an address, and
  // in lower case like the list entries.
  const std::string host = lowerTrim(std::string(target.encoded_host_address()));
  const std::string port = target.has_port() ? std::string(target.port()) : defaultPort(scheme);
  if (!useProxy(cfg.NoProxy, host, port)) return {};

  // A proxy given without a scheme ("proxy.local:3128") is an HTTP proxy.
  const std::string withScheme = "http://" + proxyText;
  auto parsed = boost::urls::parse_uri(proxyText);
  if (!parsed || parsed->scheme().empty() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    if (auto retried = boost::urls::parse_uri(withScheme)) parsed = retried;
  }
  if (!parsed)
    return {{}, Error::New(fmt::format("invalid proxy address {}: {}", GoQuote(proxyText),
                                       parsed.error().message()))};
  const boost::urls::url_view proxy = *parsed;
  if (proxy.scheme() != "http")
    return {{}, Error::New(fmt::format("proxy scheme {} is not supported", GoQuote(proxy.scheme())))};

  WsHttpProxy out;
  out.host = std::string(proxy.encoded_host_address());
  out.port = 80;
  if (proxy.has_port()) {
    out.port = proxy.port_number();
    // The parsed number is 0 for an empty port and for one above 65535, such as 99999, as well as
    // for a literal 0.
    if (out.port == 0)
      return {{}, Error::New(fmt::format("invalid proxy address {}: bad port", GoQuote(proxyText)))};
  }
  if (proxy.has_userinfo()) {
    // User and password are percent-decoded here: "me:p%40ss" is encoded as "me:p@ss". The colon
    // stays when there is no password, as Basic authentication requires.
    const std::string cred = proxy.user() + ":" + proxy.password();
    out.authorization = "Basic " + base64::Encode(
        {reinterpret_cast<const std::uint8_t*>(cred.data()), cred.size()});
  }
  return {out, {}};
}

}  // namespace burrow::tunnel
