#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/error.hpp"
#include "cmds/cmmand.hpp"
#include "cmds/flag_set.hpp"
#include "cmds/log_level_flag.hpp"

namespace burrow::cmd::client {

// A repeatable text option: every occurrence appends its value.
class listFlags final : public flag::Value {
 public:
  // Fixed for every list, so the option listing shows no default.
  std::string String() const override { return "my string representation"; }
  Error Set(std::string_view text) override {
    values.emplace_back(text);
    return {};
  }
  std::string ZeroString() const override { return String(); }

  std::vector<std::string> values;
};

// HTTP header map: canonical name to its values, in the order given.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The client command's options, plus what PreRun derives from them.
struct ClientOptions {
  bool reconnect = false;      // "reconnect"
  std::string address;         // "addr"
  bool http = false;           // "http"
  std::string httpAddr;        // "http-addr"
  std::string remote;          // "remote", as typed
  boost::urls::url remoteUrl;  // PreRun, from remote
  listFlags headers;           // every "ws-header"
  HeaderMap remoteHeaders;     // PreRun, from headers
  std::string key;             // "key"; after PreRun, the key from whichever way it came
  std::string keyFile;         // "key-file"
  bool skipTLSVerify = false;  // "skip-tls-verify"
  std::string tlsCa;           // "tls-ca", a PEM file
  std::string tlsCaPem;        // PreRun, the content of tlsCa
  std::string tlsServerName;   // "tls-server-name"
  bool legacyWire = false;     // "legacy-wire"
  bool earlyOpen = true;       // "early-open"
  int conns = 1;               // "conn"
  cmds::LogLevelFlag logLevel;  // "log-level"
};

// The default listen addresses: the local proxies have no access control,
// so only this machine reaches them unless the user says otherwise.
inline constexpr std::string_view kDefaultSocks5Addr = "127.0.0.1:1080";
inline constexpr std::string_view kDefaultHttpAddr = "127.0.0.1:1086";

// The environment variable that may hold the connection key.
inline constexpr std::string_view kKeyEnv = "BURROW_KEY";

// What Run does with the checked options; the client session plugs in here.
using RunFunc = std::function<Error(const ClientOptions&)>;

// "x-custom-header" becomes "X-Custom-Header"; a name holding a byte not
// allowed in header names (a space included) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Turns "Name=value" texts into a header map, appending repeated names.
Error ParseHeaders(const std::vector<std::string>& texts, HeaderMap& out);

// Creates the "client" command with its options, without registering it.
// Without `run`, Run reports that the client is not implemented yet.
std::shared_ptr<cmds::Command> NewClientCommand(RunFunc run = {});

// Appends the "client" command to the command list.
void Register(RunFunc run = {});

}  // namespace burrow::cmd::client
