#pragma once

#include <string>

namespace burrow::tunnel {

// The server's settings that its endpoint and dispatch read.
struct BurrowServerConfig {
  bool EnableHttp = false;  // proxy types 1 and 2 besides SOCKS5
  bool EnableConnKey = false;
  std::string ConnKey;
  bool EnableStatusPage = false;  // announced in version negotiation
  // Agrees to the wire extension with a client that announces it; off
  // (--legacy-wire), every client gets the plain protocol.
  bool EnableExt = true;
};

}  // namespace burrow::tunnel
