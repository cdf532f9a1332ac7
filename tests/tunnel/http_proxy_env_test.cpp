// The outgoing proxy of forwarded requests, taken from the environment,
// with a real proxy (tinyproxy) started on loopback for the test.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/curl_multi.hpp"
#include "base/loopback_http_server.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/messages.hpp"

extern char** environ;

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using burrow::testing::LoopbackHttpServer;
using burrow::testing::RawResponse;
using burrow::testing::RunLoop;
using burrow::testing::SeenRequest;
using tcp = asio::ip::tcp;

const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                       "https_proxy", "NO_PROXY",   "no_proxy"};

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::optional<std::string> findTinyproxy() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
    std::string path = std::string(dir) + "/tinyproxy";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// tinyproxy in the foreground on 127.0.0.1, ended by its pid.
class Tinyproxy {
 public:
  bool Start(const std::string& binary) {
    dir_ = std::filesystem::temp_directory_path() / ("burrow-tinyproxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = freePort();
    const auto conf = dir_ / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "MaxClients 20\n"
                        << "LogLevel Critical\n"
                        << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n";
    std::vector<std::string> args = {binary, "-d", "-c", conf.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return true;
      ::usleep(20000);
    }
    return false;
  }

  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::filesystem::path dir_;
};

// Leaves the proxy variables as the test found them.
class ScopedProxyEnv {
 public:
  ScopedProxyEnv() {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
    }
    Clear();
  }
  ~ScopedProxyEnv() {
    Clear();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Clear() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST(HttpProxyEnv, OutgoingProxyFromTheEnvironment) {
  auto binary = findTinyproxy();
  if (!binary) GTEST_SKIP() << "tinyproxy is not installed (scripts/bootstrap.sh installs it)";
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(*binary)) << "tinyproxy did not start";
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(freePort());
  ScopedProxyEnv env;

  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    bool viaProxy;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"no variables", {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.Url()}}, true},
      {"http_proxy", {{"http_proxy", proxy.Url()}}, true},
      {"without a scheme", {{"HTTP_PROXY", proxy.Url().substr(7)}}, true},
      {"upper case wins", {{"HTTP_PROXY", deadProxy}, {"http_proxy", proxy.Url()}}, false, true},
      {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", deadProxy}, {"https_proxy", deadProxy}}, false},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy", {{"HTTP_PROXY", proxy.Url()}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"NO_PROXY names another host", {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "example.com"}}, true},
  };

  asio::io_context io;
  LoopbackHttpServer server(io.get_executor(), [](const SeenRequest& req) -> asio::awaitable<RawResponse> {
    const std::string* via = req.Field("Via");
    co_return RawResponse{LoopbackHttpServer::Response("200 OK", via ? "via " + *via : "direct")};
  });
  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      env.Clear();
      for (const auto& [name, value] : c.vars) ::setenv(name.c_str(), value.c_str(), 1);
      HttpRequestHead req;
      EXPECT_FALSE(ParseRequestHead("GET " + server.Url("/p") + " HTTP/1.1\r\n\r\n", req));
      auto pipe = NewBufferWR(ex);
      pipe->Close();
      std::string out;
      Error err = co_await ForwardHttpRequest(req, pipe, [&](std::span<const std::uint8_t> b) -> asio::awaitable<Error> {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        co_return Error{};
      });
      if (c.fails) {
        EXPECT_TRUE(err.Is(MakeCurlErrorCode(CURLE_COULDNT_CONNECT))) << c.name << ": " << err.Text();
        continue;
      }
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      const std::string body = out.substr(out.find("\r\n\r\n") + 4);
      if (c.viaProxy) {
        EXPECT_NE(body.find("tinyproxy"), std::string::npos) << c.name << ": " << out;
      } else {
        EXPECT_EQ(body, "direct") << c.name;
      }
    }
  });
}

}  // namespace
}  // namespace burrow::tunnel
