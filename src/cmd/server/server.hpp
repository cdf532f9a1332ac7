#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cmds/cmmand.hpp"
#include "cmds/log_level_flag.hpp"

namespace burrow::cmd::server {

// The server command's options, in definition order, plus what PreRun
// derives from them.
struct ServerOptions {
  std::string address;      // "addr"
  std::string wsBasePath;   // "ws_base_path"; starts and ends with "/" after PreRun
  bool http = false;        // "http"
  bool authEnable = false;  // "auth"
  std::string authKey;      // "auth_key"; from whichever way it came, or made up, after PreRun
  std::string authKeyFile;  // "auth_key_file"
  bool tls = false;         // "tls"
  std::string tlsCertFile;  // "tls-cert-file"
  std::string tlsKeyFile;   // "tls-key-file"
  bool status = false;      // "status"
  bool legacyWire = false;  // "legacy-wire"
  cmds::LogLevelFlag logLevel;  // "log-level"
  // True when PreRun made up authKey.
  bool keyGenerated = false;
};

// What Run does with the checked options; the serving code plugs in here.
using RunFunc = std::function<Error(const ServerOptions&)>;

// The environment variable that may hold the connection key.
inline constexpr std::string_view kAuthKeyEnv = "BURROW_AUTH_KEY";

// Number of random bytes in a generated connection key (twice as many hex
// digits).
inline constexpr std::size_t kGeneratedKeyBytes = 12;

// Makes the base path start and end with "/" ("" becomes "/").
std::string NormaliseBasePath(std::string path);

// kGeneratedKeyBytes from the system's secure random source, as upper-case
// hexadecimal.
Error GenerateAuthKey(std::string& key);

// Creates the "server" command with its options, without registering it.
// Without `run`, Run reports that serving is not implemented yet.
std::shared_ptr<cmds::Command> NewServerCommand(RunFunc run = {});

// Appends the "server" command to the command list.
void Register(RunFunc run = {});

}  // namespace burrow::cmd::server
