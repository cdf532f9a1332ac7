// Which proxy the client's dial goes through.

#include "tunnel/proxy_env.hpp"

#include <cstdlib>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace burrow::tunnel {
namespace {

// "direct", "error", or "host:port auth".
std::string choose(const ProxyConfig& cfg, const std::string& target) {
  auto u = boost::urls::parse_uri(target);
  EXPECT_TRUE(u) << target;
  if (!u) return "bad url";
  ProxyChoice c = ProxyForUrl(cfg, *u);
  if (c.Err) return "error";
  if (!c.Proxy) return "direct";
  std::string out = c.Proxy->host + ":" + std::to_string(c.Proxy->port);
  if (!c.Proxy->authorization.empty()) out += " " + c.Proxy->authorization;
  return out;
}

TEST(ClientProxyEnv, PicksTheProxyByScheme) {
  const ProxyConfig both{"http://plain:3128", "http://secure:3129", ""};
  const ProxyConfig plainOnly{"http://plain:3128", "", ""};
  struct Case {
    const char* name;
    ProxyConfig cfg;
    std::string target;
    std::string want;
  } cases[] = {
      {"ws uses HTTP_PROXY", both, "ws://example.com:1088/", "plain:3128"},
      {"wss uses HTTPS_PROXY", both, "wss://example.com/", "secure:3129"},
      {"wss without HTTPS_PROXY is direct", plainOnly, "wss://example.com/", "direct"},
      {"nothing set", {}, "ws://example.com/", "direct"},
      {"proxy without scheme is http", {"proxy.local:8080", "", ""}, "ws://a.b/", "proxy.local:8080"},
      {"proxy without port", {"http://proxy.local", "", ""}, "ws://a.b/", "proxy.local:80"},
      {"credentials", {"http://user:pass@proxy:1", "", ""}, "ws://a.b/", "proxy:1 Basic dXNlcjpwYXNz"},
      {"ipv6 proxy", {"http://[::1]:3128", "", ""}, "ws://a.b/", "::1:3128"},
      {"https proxy is not supported", {"https://proxy:443", "", ""}, "ws://a.b/", "error"},
      {"socks proxy is not supported", {"socks5://proxy:1080", "", ""}, "ws://a.b/", "error"},
      {"localhost is never proxied", plainOnly, "ws://localhost:1088/", "direct"},
      {"loopback v4 is never proxied", plainOnly, "ws://127.0.0.1:1088/", "direct"},
      {"loopback v4 range", plainOnly, "ws://127.1.2.3:1088/", "direct"},
      {"loopback v6 is never proxied", plainOnly, "ws://[::1]:1088/", "direct"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose(c.cfg, c.target), c.want) << c.name;
}

TEST(ClientProxyEnv, NoProxyExceptions) {
  struct Case {
    std::string noProxy;
    std::string target;
    bool direct;
  } cases[] = {
      {"*", "ws://anything.example/", true},
      {"example.com", "ws://example.com/", true},
      {"example.com", "ws://sub.example.com/", true},
      {"example.com", "ws://badexample.com/", false},
      {".example.com", "ws://example.com/", false},
      {".example.com", "ws://sub.example.com/", true},
      {"*.example.com", "ws://example.com/", false},
      {"*.example.com", "ws://a.b.example.com/", true},
      {"EXAMPLE.com", "ws://Example.COM/", true},
      {"other.org, example.com ", "ws://example.com/", true},
      {"example.com:8080", "ws://example.com:8080/", true},
      {"example.com:8080", "ws://example.com:9090/", false},
      {"example.com:80", "ws://example.com/", true},
      {"example.com:443", "wss://example.com/", true},
      {"192.0.2.1", "ws://192.0.2.1:1088/", true},
      {"192.0.2.1", "ws://192.0.2.2:1088/", false},
      {"10.0.0.0/8", "ws://10.200.1.1/", true},
      {"10.0.0.0/8", "ws://11.0.0.1/", false},
      {"2001:db8::/32", "ws://[2001:db8::5]/", true},
      {"2001:db8::/32", "ws://[2001:db9::5]/", false},
      {"[2001:db8::1]:80", "ws://[2001:db8::1]/", true},
      {"", "ws://example.com/", false},
      {",,", "ws://example.com/", false},
  };
  for (const Case& c : cases) {
    const ProxyConfig cfg{"http://proxy:3128", "http://proxy:3128", c.noProxy};
    EXPECT_EQ(choose(cfg, c.target), c.direct ? "direct" : "proxy:3128")
        << "NO_PROXY=" << c.noProxy << " target " << c.target;
  }
}

TEST(ClientProxyEnv, UpperCaseWinsOverLowerCase) {
  struct Var {
    const char* name;
    const char* value;  // null unsets
  };
  auto setAll = [](std::initializer_list<Var> vars) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy"})
      ::unsetenv(n);
    for (const Var& v : vars)
      if (v.value) ::setenv(v.name, v.value, 1);
  };
  setAll({{"http_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}, {"https_proxy", "lower:2"},
          {"no_proxy", "a.example"}});
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.HttpProxy, "lower:1");
  EXPECT_EQ(cfg.HttpsProxy, "upper:2");
  EXPECT_EQ(cfg.NoProxy, "a.example");

  // An empty upper-case variable counts as unset.
  setAll({{"HTTP_PROXY", ""}, {"http_proxy", "lower:1"}, {"NO_PROXY", "b.example"},
          {"no_proxy", "a.example"}});
  cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.HttpProxy, "lower:1");
  EXPECT_EQ(cfg.HttpsProxy, "");
  EXPECT_EQ(cfg.NoProxy, "b.example");
  setAll({});
}

}  // namespace
}  // namespace burrow::tunnel
