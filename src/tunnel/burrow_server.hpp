#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http_server.hpp"
#include "tunnel/hub_collection.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/server_config.hpp"

namespace burrow::tunnel {

inline constexpr std::string_view kAccessDeniedBody = "Access denied!\n";
inline constexpr std::string_view kCloseReason = "the sky is falling";

// From the upgrade to the client's version record. A client sends it as
// soon as it is upgraded, so even a slow mobile link brings it within a few
// seconds; an upgraded connection that stays silent longer is closed.
inline constexpr std::chrono::seconds kVersionRecordTimeout{20};

// The WebSocket endpoint: one ServeHTTP per client, for the client's whole
// tunnel.
class ServerWS {
 public:
  ServerWS(std::shared_ptr<HubCollection> hc, BurrowServerConfig config,
           std::chrono::milliseconds versionRecordTimeout = kVersionRecordTimeout);

  // Key check, upgrade, version negotiation, hub, read loop, teardown;
  // returns when the client's tunnel is over.
  asio::awaitable<void> ServeHTTP(HttpExchange& ex) const;

 private:
  BurrowServerConfig config_;
  std::shared_ptr<HubCollection> hc_;
  std::chrono::milliseconds versionRecordTimeout_;
};

std::shared_ptr<ServerWS> NewServeWS(std::shared_ptr<HubCollection> hc, BurrowServerConfig config);

// Whether the key sent equals the key required, byte for byte, in a time
// that does not depend on where they differ.
bool ConnKeyMatches(std::string_view got, std::string_view want);

}  // namespace burrow::tunnel
