/*
 * Turns the server command's options into a checked ServerOptions and hands it to a function
 * supplied from outside. NewServerCommand binds the options to the fields of a serverCommand;
 * after parsing, PreRun rejects bad combinations, settles the connection key and normalises the
 * base path. Run relies on PreRun having gone first, as it passes the options on unchecked.
 */
#include "cmd/server/server.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "base/logger.hpp"
#include "cmds/listen_address.hpp"
#include "cmds/secret_source.hpp"
#include "cmds/sub_command.hpp"

namespace burrow::cmd::server {

namespace {

// Certificate files without --tls would serve plain ws without a word, and
// --tls without them cannot serve at all.
Error checkTlsOptions(const ServerOptions& o) {
  if (o.tls) {
    if (o.tlsCertFile.empty() || o.tlsKeyFile.empty())
      return Error::New("--tls needs both --tls-cert-file and --tls-key-file");
    return {};
  }
  // At least one name is set past this test, so the message can name what was given: with only the
  // key file set, tlsCertFile is empty and the text says --tls-key-file.
  if (!o.tlsCertFile.empty() || !o.tlsKeyFile.empty())
    return Error::New(fmt::format("{} given without --tls; add --tls to serve wss://",
                                  o.tlsCertFile.empty() ? "--tls-key-file"
                                  : o.tlsKeyFile.empty() ? "--tls-cert-file"
                                                         : "--tls-cert-file and --tls-key-file"));
  return {};
}

constexpr std::string_view kUnusedKeyWarning =
    "a connection key is given but --auth is off: clients are not asked for it.";

class serverCommand final : public cmds::CommandRunner {
 public:
  explicit serverCommand(RunFunc run) : run_(std::move(run)) {}

  // The flag set receives the addresses of fields in opts_, so this object must stay alive and in
  // place while options are parsed. http is on by default here, although a bare ServerOptions
  // starts with it off.
  void DefineOptions(flag::FlagSet& fs) {
    fs.StringVar(&opts_.address, "addr", ":1088", "listen address.");
    fs.StringVar(&opts_.wsBasePath, "ws_base_path", "/", "base path for serving websocket.");
    fs.BoolVar(&opts_.http, "http", true, "enable http and https proxy.");
    fs.BoolVar(&opts_.authEnable, "auth", false, "enable/disable connection authentication.");
    fs.StringVar(&opts_.authKey, "auth_key", "",
                 "connection key for authentication. \n"
                 "If not provided, it will generate one randomly.");
    fs.StringVar(&opts_.authKeyFile, "auth_key_file", "",
                 "file holding the connection key, which then stands in no command line; \n"
                 "a line feed at its end is not part of the key. The key may also come from \n"
                 "the environment variable BURROW_AUTH_KEY; give it one way only.");
    fs.BoolVar(&opts_.tls, "tls", false, "enable/disable HTTPS/TLS support of server.");
    fs.StringVar(&opts_.tlsCertFile, "tls-cert-file", "",
                 "path of certificate file if HTTPS/tls is enabled.");
    fs.StringVar(&opts_.tlsKeyFile, "tls-key-file", "",
                 "path of private key file if HTTPS/tls is enabled.");
    fs.BoolVar(&opts_.status, "status", false, "enable/disable service status page.");
    fs.BoolVar(&opts_.legacyWire, "legacy-wire", false,
               "speak only the plain wire format, even to a client that announces \n"
               "the extension (for debugging and comparison).");
    opts_.logLevel.Define(fs);
  }

  // The log level goes first so that it governs the messages logged further down. The first
  // failing step returns its error and skips the rest.
  Error PreRun() override {
    opts_.logLevel.Apply();
    if (Error err = cmds::CheckListenAddress("addr", opts_.address)) return err;
    if (Error err = checkTlsOptions(opts_)) return err;
    if (Error err = cmds::ResolveSecret(
            {.valueOption = "auth_key", .value = opts_.authKey, .fileOption = "auth_key_file",
             .file = opts_.authKeyFile, .envName = kAuthKeyEnv},
            opts_.authKey))
      return err;
    // A key in an environment file while the options lack --auth would
    // look like protection and be none.
    if (!opts_.authEnable && !opts_.authKey.empty()) log::Warn(kUnusedKeyWarning);
    // Comes after ResolveSecret, so a key given by option, file or environment is kept.
    // keyGenerated lets the serving code log a made-up key, which the operator could not know, and
    // leave a given one out.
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
    // Calling an empty std::function would throw, hence the test.
    if (!run_) return Error::New("not implemented yet");
    return run_(opts_);
  }

 private:
  RunFunc run_;
  ServerOptions opts_;
};

}  // namespace

// Adding the front slash first keeps an empty path to one slash: "" becomes "/", which already
// ends with one. "ws" becomes "/ws/".
std::string NormaliseBasePath(std::string path) {
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  if (!path.ends_with('/')) path.push_back('/');
  return path;
}

// key is touched only once all the bytes are in, so a failure leaves it as it was.
Error GenerateAuthKey(std::string& key) {
  std::uint8_t bytes[kGeneratedKeyBytes];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; got marks where
  // the next call continues, and EINTR just tries again.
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
    // High half first: 0xA7 gives "A", then "7", so 12 bytes make 24 digits.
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
  // Nothing takes a word after the options: a stray one would hide the
  // options behind it.
  cmd->FlagSet.SetRefuseArguments(true);
  return cmd;
}

void Register(RunFunc run) { cmds::AddSubCommand(NewServerCommand(std::move(run))); }

}  // namespace burrow::cmd::server
