#include "cmd/client/client.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/go_quote.hpp"
#include "base/logger.hpp"
#include "cmds/sub_command.hpp"
#include "tunnel/http_utils.hpp"

namespace burrow::cmd::client {

namespace {

Error parseRemote(const std::string& remote, boost::urls::url& out) {
  // A reference, not only an absolute URI, as Go's url.Parse takes it: the
  // scheme is checked when connecting.
  auto parsed = boost::urls::parse_uri_reference(remote);
  if (!parsed) {
    const auto ec = parsed.error();
    return Error::FromCode(ec, fmt::format("parse {}: {}", GoQuote(remote), ec.message()));
  }
  out = *parsed;
  return {};
}

class clientCommand final : public cmds::CommandRunner {
 public:
  explicit clientCommand(RunFunc run) : run_(std::move(run)) {}

  void DefineOptions(flag::FlagSet& fs) {
    fs.StringVar(&opts_.address, "addr", ":1080", "listen address of socks5 proxy.");
    fs.BoolVar(&opts_.http, "http", false, "enable http and https proxy.");
    fs.StringVar(&opts_.httpAddr, "http-addr", ":1086",
                 "listen address of http proxy (if enabled).");
    fs.StringVar(&opts_.remote, "remote", "",
                 "server address and port(e.g: ws://example.com:1088).");
    fs.StringVar(&opts_.key, "key", "", "connection key.");
    fs.Var(opts_.headers, "ws-header",
           "list of user defined http headers in websocket request. \n"
           "(e.g: --ws-header \"X-Custom-Header=some-value\" "
           "--ws-header \"X-Second-Header=another-value\")");
    fs.BoolVar(&opts_.skipTLSVerify, "skip-tls-verify", false,
               "skip verification of the server's certificate chain and host name.");
  }

  Error PreRun() override {
    if (opts_.remote.empty()) return Error::New("empty remote address");
    if (Error err = parseRemote(opts_.remote, opts_.remoteUrl)) return err;
    log::Info(opts_.http ? "http(s) proxy is enabled." : "http(s) proxy is disabled.");
    opts_.remoteHeaders.clear();
    return ParseHeaders(opts_.headers.values, opts_.remoteHeaders);
  }

  Error Run() override {
    if (!run_) return Error::New("not implemented yet");
    return run_(opts_);
  }

 private:
  RunFunc run_;
  ClientOptions opts_;
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) { return tunnel::CanonicalHeaderKey(name); }

Error ParseHeaders(const std::vector<std::string>& texts, HeaderMap& out) {
  for (const std::string& text : texts) {
    const auto eq = text.find('=');
    if (eq == std::string::npos || eq + 1 == text.size())
      return Error::New("bad http header in websocket request: " + text);
    out[CanonicalHeaderKey(std::string_view(text).substr(0, eq))].push_back(text.substr(eq + 1));
  }
  return {};
}

std::shared_ptr<cmds::Command> NewClientCommand(RunFunc run) {
  auto runner = std::make_shared<clientCommand>(std::move(run));
  auto cmd = cmds::NewSubCommand("client", "run as client mode", "run as client program.", true,
                                 runner);
  runner->DefineOptions(cmd->FlagSet);
  return cmd;
}

void Register(RunFunc run) { cmds::AddSubCommand(NewClientCommand(std::move(run))); }

}  // namespace burrow::cmd::client
