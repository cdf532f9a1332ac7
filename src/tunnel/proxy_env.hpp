#pragma once

// Which HTTP proxy, if any, the WebSocket dial goes through, from the
// variables HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper or lower case).

#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

#include "base/error.hpp"
#include "base/ws_dial.hpp"

namespace burrow::tunnel {

struct ProxyConfig {
  std::string HttpProxy;   // for ws:// and http:// targets
  std::string HttpsProxy;  // for wss:// and https:// targets
  // Comma-separated exceptions: "*", host names (with their subdomains),
  // ".domain" (subdomains only), "*.domain", IP addresses and CIDR
  // ranges, each optionally with ":port".
  std::string NoProxy;

  // Upper case wins over lower case when both are set and not empty.
  static ProxyConfig FromEnvironment();
};

struct ProxyChoice {
  std::optional<WsHttpProxy> Proxy;  // none: dial directly
  Error Err;                         // a proxy is set but unusable
};

// The proxy for a dial of `target`. localhost and loopback addresses are
// always dialled directly.
ProxyChoice ProxyForUrl(const ProxyConfig& cfg, boost::urls::url_view target);

}  // namespace burrow::tunnel
