#pragma once

#include <string>

namespace burrow::tunnel {

// The server's settings that its endpoint and dispatch read.
struct BurrowServerConfig {
  bool EnableHttp = false;  // proxy types 1 and 2 besides SOCKS5
  bool EnableConnKey = false;
  std::string ConnKey;
  bool EnableStatusPage = false;  // announced in version negotiation
};

}  // namespace burrow::tunnel
