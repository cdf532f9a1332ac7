#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "tunnel/hub_collection.hpp"
#include "tunnel/status/static_files.hpp"
#include "tunnel/status/status.hpp"

namespace burrow::tunnel::status {

// Route prefixes served with the status option on.
inline constexpr std::string_view kStatusPagePattern = "/status/";
inline constexpr std::string_view kStatusApiPattern = "/api/status/";

// The status handler counting the clients and proxies of `hc`.
handleStatus NewStatusHandle(std::shared_ptr<const HubCollection> hc, bool enableHttp,
                             bool enableConnKey, std::string wsBaseUrl);

// Serves the "default" embedded tree below `pattern` (kStatusPagePattern,
// or the same below the WebSocket base path).
HttpHandler NewStatusPageHandler(const EmbeddedFileTree& tree,
                                 std::string_view pattern = kStatusPagePattern);
// Serves the status document, whatever the request.
HttpHandler NewStatusApiHandler(handleStatus handler);

// Registers the page at "/status/" and the document at "/api/status/", in
// this order, and with a base path other than "/" the two again below it
// ("/tunnel/status/", "/tunnel/api/status/"): a reverse proxy that forwards
// only the base path then reaches the page too, which would otherwise be
// part of the WebSocket endpoint's subtree. The handler's up time counts
// from this call. Fails when the embedded page cannot be opened or a
// pattern is taken already.
Error RegisterStatusRoutes(HttpMux& mux, std::shared_ptr<const HubCollection> hc, bool enableHttp,
                           bool enableConnKey, std::string wsBaseUrl);

}  // namespace burrow::tunnel::status
