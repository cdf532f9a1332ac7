#include "cmd/server/server.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/logger.hpp"
#include "cmds/sub_command.hpp"

namespace burrow::cmd::server {

namespace {

class serverCommand final : public cmds::CommandRunner {
 public:
  explicit serverCommand(RunFunc run) : run_(std::move(run)) {}

  void DefineOptions(flag::FlagSet& fs) {
    fs.StringVar(&opts_.address, "addr", ":1088", "listen address.");
    fs.StringVar(&opts_.wsBasePath, "ws_base_path", "/", "base path for serving websocket.");
    fs.BoolVar(&opts_.http, "http", true, "enable http and https proxy.");
    fs.BoolVar(&opts_.authEnable, "auth", false, "enable/disable connection authentication.");
    fs.StringVar(&opts_.authKey, "auth_key", "",
                 "connection key for authentication. \n"
                 "If not provided, it will generate one randomly.");
    fs.BoolVar(&opts_.tls, "tls", false, "enable/disable HTTPS/TLS support of server.");
    fs.StringVar(&opts_.tlsCertFile, "tls-cert-file", "",
                 "path of certificate file if HTTPS/tls is enabled.");
    fs.StringVar(&opts_.tlsKeyFile, "tls-key-file", "",
                 "path of private key file if HTTPS/tls is enabled.");
    fs.BoolVar(&opts_.status, "status", false, "enable/disable service status page.");
  }

  Error PreRun() override {
    if (opts_.authEnable && opts_.authKey.empty()) {
      log::Trace(
          "empty authentication key provided, now it will generate a random authentication key.");
      if (Error err = GenerateAuthKey(opts_.authKey)) return err;
      opts_.keyGenerated = true;
    }
    opts_.wsBasePath = NormaliseBasePath(std::move(opts_.wsBasePath));
    return {};
  }

  Error Run() override {
    if (!run_) return Error::New("not implemented yet");
    return run_(opts_);
  }

 private:
  RunFunc run_;
  ServerOptions opts_;
};

}  // namespace

std::string NormaliseBasePath(std::string path) {
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (!path.ends_with('/')) path.push_back('/');
  return path;
}

Error GenerateAuthKey(std::string& key) {
  std::uint8_t bytes[kGeneratedKeyBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromCode(boost::system::error_code(errno, boost::system::system_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  key.clear();
  for (const std::uint8_t b : bytes) {
    key.push_back(kHexDigits[b >> 4]);
    key.push_back(kHexDigits[b & 0x0F]);
  }
  return {};
}

std::shared_ptr<cmds::Command> NewServerCommand(RunFunc run) {
  auto runner = std::make_shared<serverCommand>(std::move(run));
  auto cmd = cmds::NewSubCommand("server", "run as server mode", "run as server program.", true,
                                 runner);
  runner->DefineOptions(cmd->FlagSet);
  return cmd;
}

void Register(RunFunc run) { cmds::AddSubCommand(NewServerCommand(std::move(run))); }

}  // namespace burrow::cmd::server
