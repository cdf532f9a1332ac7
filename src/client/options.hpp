#pragma once

#include <functional>
#include <string>

#include <boost/url/url.hpp>

#include "tunnel/websocket_client.hpp"

namespace burrow::client {

// Tunnels a client may hold at once: each is a thread and a connection of
// its own, and beyond a few per core they only add lost memory.
inline constexpr int kMaxConns = 256;

// The session's settings, from the client command's options.
struct Options {
  // Re-dial a lost tunnel, keeping the local ports; off: the client ends
  // with its tunnel.
  bool Reconnect = false;
  std::string LocalSocks5Addr;
  bool HttpEnabled = false;
  std::string LocalHttpAddr;
  boost::urls::url RemoteUrl;
  tunnel::DialHeader RemoteHeaders;
  std::string ConnectionKey;
  bool SkipTLSVerify = false;
  // Runs once every local listener is bound (readiness for a service manager).
  std::function<void()> OnListening;
  // PEM roots trusted instead of the system's (wss only).
  std::string TLSRootsPem;
  // SNI and the name verified, instead of the URL's host (wss only).
  std::string TLSServerName;
  // Announce no wire extension: the plain protocol only.
  bool LegacyWire = false;
  // With the extension, SOCKS5 and CONNECT are answered before the dial.
  bool EarlyOpen = true;
  // Tunnels to the server, each on its own event loop; 1 to kMaxConns.
  int Conns = 1;
};

}  // namespace burrow::client
