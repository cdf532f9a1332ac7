#pragma once

// Hook slots of the client session. Nothing in this program fills them; a
// filled slot replaces the default step it names.

#include <memory>

#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "tunnel/version.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::client {

struct Options;

// "the plugin is occupied by another plugin"
extern const Error ErrPluginOccupied;

class OptionPlugin {
 public:
  virtual ~OptionPlugin() = default;
  // Gets a copy of the session's options before the dial.
  virtual Error CheckOptions(Options options) = 0;
};

class RequestPlugin {
 public:
  virtual ~RequestPlugin() = default;
  // May change the dial's HTTP client, its transport and the headers.
  virtual Error PrepareRequest(tunnel::DialClient& client, tunnel::DialTransport& transport,
                               const boost::urls::url& url, tunnel::DialHeader& headers) = 0;
};

class VersionPlugin {
 public:
  virtual ~VersionPlugin() = default;
  // Replaces the session's own check of the server's record.
  virtual Error CheckVersion(const tunnel::VersionNeg& version) = 0;
};

struct Plugins {
  std::shared_ptr<client::OptionPlugin> OptionPlugin;
  std::shared_ptr<client::RequestPlugin> RequestPlugin;
  std::shared_ptr<client::VersionPlugin> VersionPlugin;

  bool HasOptionPlugin() const { return OptionPlugin != nullptr; }
  bool HasRequestPlugin() const { return RequestPlugin != nullptr; }
  bool HasVersionPlugin() const { return VersionPlugin != nullptr; }

  // Fill an empty slot; a filled one is refused with ErrPluginOccupied.
  Error SetOptionPlugin(std::shared_ptr<client::OptionPlugin> p);
  Error SetRequestPlugin(std::shared_ptr<client::RequestPlugin> p);
  Error SetVersionPlugin(std::shared_ptr<client::VersionPlugin> p);
};

// The process-wide slots.
Plugins& clientPlugin();

}  // namespace burrow::client
