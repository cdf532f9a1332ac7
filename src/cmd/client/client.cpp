/*
 * Turns the client command's flags into checked ClientOptions and hands them to a run function.
 * NewClientCommand builds the runner and binds the flags to its option fields. PreRun checks those
 * fields and derives the parsed URL, the header map, the key and the CA text from them, returning
 * at the first bad one. Run passes the result on, so it relies on PreRun having succeeded.
 */
#include "cmd/client/client.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/go_quote.hpp"
#include "base/logger.hpp"
#include "base/ws_dial.hpp"
#include "client/options.hpp"
#include "cmds/bounded_file.hpp"
#include "cmds/listen_address.hpp"
#include "cmds/secret_source.hpp"
#include "cmds/sub_command.hpp"
#include "tunnel/http_utils.hpp"

namespace burrow::cmd::client {

namespace {

// Largest --tls-ca file: a few CA certificates, not a whole system bundle.
constexpr std::size_t kMaxCaFileBytes = 1 << 20;

Error parseRemote(const std::string& remote, boost::urls::url& out) {
  // A reference, not only an absolute URI, as Go's url.Parse takes it: the
  // scheme is checked when connecting.
  auto parsed = boost::urls::parse_uri_reference(remote);
  if (!parsed) {
    const auto ec = parsed.error();
    const bool schemeGiven = remote.starts_with("ws://") || remote.starts_with("wss://");
    return Error::FromCode(
        ec, fmt::format("parse {}: {}{}", GoQuote(remote), ec.message(),
                        schemeGiven ? ""
                                    : " (--remote is a URL that starts with ws:// or wss://, "
                                      "e.g. ws://example.com:1088)"));
  }
  out = *parsed;
  return {};
}

// Reads at most 1,048,576 bytes (1 << 20) and checks the PEM text right away, so that a bad CA
// file is reported before the run and not at the first dial.
Error readCaFile(const std::string& path, std::string& pem) {
  if (Error err = cmds::ReadBoundedFile(path, kMaxCaFileBytes, pem))
    return Error::New("--tls-ca: " + err.Text());
  if (Error err = CheckRootsPem(pem))
    return Error::New(fmt::format("--tls-ca {}: {}", path, err.Text()));
  return {};
}

// The TLS options apply to a wss:// server only, and trusting a CA is the
// opposite of trusting anything.
Error checkTlsOptions(const ClientOptions& o) {
  const bool given = !o.tlsCa.empty() || !o.tlsServerName.empty();
  if (given && o.remoteUrl.scheme() != "wss")
    return Error::New("--tls-ca and --tls-server-name apply to a wss:// remote only");
  if (!o.tlsCa.empty() && o.skipTLSVerify)
    return Error::New("--tls-ca and --skip-tls-verify exclude each other; keep --tls-ca");
  return {};
}

constexpr std::string_view kOpenProxyWarning =
    "the local proxy listens beyond loopback without access control: anyone who can reach "
    "this address can use it.";

// The flag set is given pointers to fields of opts_, so this object must stay in place for as long
// as flags may be parsed into them.
class clientCommand final : public cmds::CommandRunner {
 public:
  explicit clientCommand(RunFunc run) : run_(std::move(run)) {}

  void DefineOptions(flag::FlagSet& fs) {
    fs.StringVar(&opts_.address, "addr", std::string(kDefaultSocks5Addr),
                 "listen address of socks5 proxy. \n"
                 "Only this machine reaches the default; :1080 listens on every interface, \n"
                 "where anyone who reaches it can use the proxy.");
    fs.BoolVar(&opts_.http, "http", false, "enable http and https proxy.");
    fs.StringVar(&opts_.httpAddr, "http-addr", std::string(kDefaultHttpAddr),
                 "listen address of http proxy (if enabled).");
    fs.StringVar(&opts_.remote, "remote", "",
                 "server address and port(e.g: ws://example.com:1088).");
    fs.StringVar(&opts_.key, "key", "", "connection key.");
    fs.StringVar(&opts_.keyFile, "key-file", "",
                 "file holding the connection key, which then stands in no command line; \n"
                 "a line feed at its end is not part of the key. The key may also come from \n"
                 "the environment variable BURROW_KEY; give it one way only.");
    fs.StringVar(&opts_.tlsCa, "tls-ca", "",
                 "PEM file of the CA (or self-signed certificate) that a wss:// server's \n"
                 "certificate must chain to, instead of the system's; verification stays on. \n"
                 "Prefer it to --skip-tls-verify.");
    fs.StringVar(&opts_.tlsServerName, "tls-server-name", "",
                 "name sent in SNI and verified in a wss:// server's certificate, \n"
                 "instead of the host of --remote.");
    opts_.logLevel.Define(fs);
    fs.Var(opts_.headers, "ws-header",
           "list of user defined http headers in websocket request. \n"
           "(e.g: --ws-header \"X-Custom-Header=some-value\" "
           "--ws-header \"X-Second-Header=another-value\")");
    fs.BoolVar(&opts_.skipTLSVerify, "skip-tls-verify", false,
               "skip verification of the server's certificate chain and host name.");
    fs.BoolVar(&opts_.reconnect, "reconnect", false,
               "re-dial the server when the tunnel is lost, keeping the local proxies.");
    fs.BoolVar(&opts_.legacyWire, "legacy-wire", false,
               "speak only the plain wire format, without the extension two burrows \n"
               "negotiate (for debugging and comparison).");
    fs.BoolVar(&opts_.earlyOpen, "early-open", true,
               "with the extension, answer SOCKS5 and CONNECT at once \n"
               "instead of after the server's dial.");
    fs.IntVar(&opts_.conns, "conn", 1,
              "tunnels (WebSocket connections) to the server, each on a thread of its own; \n"
              "new local connections go to the one carrying the fewest. More than 1 helps \n"
              "many parallel streams and lossy or long paths.");
  }

  Error PreRun() override {
    // Comes first, so that the log lines further down already follow the chosen level.
    opts_.logLevel.Apply();
    if (opts_.remote.empty()) return Error::New("empty remote address");
    if (Error err = parseRemote(opts_.remote, opts_.remoteUrl)) return err;
    if (Error err = cmds::CheckListenAddress("addr", opts_.address)) return err;
    // Checked even without --http, so a malformed address is an error whether or not the HTTP
    // proxy is enabled.
    if (Error err = cmds::CheckListenAddress("http-addr", opts_.httpAddr)) return err;
    if (opts_.conns < 1 || opts_.conns > burrow::client::kMaxConns)
      return Error::New(fmt::format("--conn {}: from 1 to {} tunnels", opts_.conns,
                                    burrow::client::kMaxConns));
    log::Info(opts_.http ? "http(s) proxy is enabled." : "http(s) proxy is disabled.");
    // ParseHeaders appends to what is there, so without this a second PreRun would double every
    // value.
    opts_.remoteHeaders.clear();
    if (Error err = ParseHeaders(opts_.headers.values, opts_.remoteHeaders)) return err;
    // The key's own field also takes the result, so later code reads one field, whichever source
    // the key came from.
    if (Error err = cmds::ResolveSecret(
            {.valueOption = "key", .value = opts_.key, .fileOption = "key-file",
             .file = opts_.keyFile, .envName = kKeyEnv},
            opts_.key))
      return err;
    // Needs the URL parsed above, and runs before the CA file is read, so options that contradict
    // each other are reported without touching the file.
    if (Error err = checkTlsOptions(opts_)) return err;
    // Emptied even when --tls-ca is not given, so that no text from an earlier call is left
    // behind.
    opts_.tlsCaPem.clear();
    if (!opts_.tlsCa.empty())
      if (Error err = readCaFile(opts_.tlsCa, opts_.tlsCaPem)) return err;
    // The warnings wait until every check has passed, so a refused start does not print them. The
    // HTTP address is looked at only when that proxy is enabled.
    warnIfOpen("socks5 listen address", opts_.address);
    if (opts_.http) warnIfOpen("http listen address", opts_.httpAddr);
    return {};
  }

  Error Run() override {
    // Calling an empty std::function would throw; this gives the caller an ordinary error instead.
    if (!run_) return Error::New("not implemented yet");
    return run_(opts_);
  }

 private:
  static void warnIfOpen(std::string_view field, const std::string& addr) {
    if (!cmds::IsLoopbackListenAddress(addr))
      log::Warn(kOpenProxyWarning, {{std::string(field), addr}});
  }

  RunFunc run_;
  ClientOptions opts_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) { return tunnel::CanonicalHeaderKey(name); }

// Adds to out as it goes, so when a text is refused, the headers before it are already in the map.
Error ParseHeaders(const std::vector<std::string>& texts, HeaderMap& out) {
  for (const std::string& text : texts) {
    // Splits at the first equals sign, so a value may hold more of them: X-Id=a=b gives the name
    // X-Id and the value a=b. A text with no equals sign, or with nothing after the first one,
    // such as X-Id=, is refused.
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq + 1 == text.size())
      return Error::New("bad http header in websocket request: " + text);
    // Names that have the same canonical form share one entry, which keeps their values in the
    // order given.
    out[CanonicalHeaderKey(std::string_view(text).substr(0, eq))].push_back(text.substr(eq + 1));
  }
  return {};
}

std::shared_ptr<cmds::Command> NewClientCommand(RunFunc run) {
  auto runner = std::make_shared<clientCommand>(std::move(run));
  auto cmd = cmds::NewSubCommand("client", "run as client mode", "run as client program.", true,
                                 runner);
  // Comes after NewSubCommand because the flags go into the command's own FlagSet, and uses the
  // concrete runner, whose fields they fill.
  runner->DefineOptions(cmd->FlagSet);
  // Nothing takes a word after the options: a stray one would hide the
  // options behind it.
  cmd->FlagSet.SetRefuseArguments(true);
  return cmd;
}

void Register(RunFunc run) { cmds::AddSubCommand(NewClientCommand(std::move(run))); }

}  // namespace burrow::cmd::client
