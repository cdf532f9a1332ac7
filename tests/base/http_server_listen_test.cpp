/*
 * Checks both outcomes of HttpServer::Listen. The failing addresses must give no server and an
 * exact error text. The working one goes through the whole life of a server: Listen, Start, one
 * request over a plain blocking socket, Stop and Wait.
 */
#include "base/http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>

namespace burrow {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The texts of a failed listen are what the server command logs as its
// fatal line.
TEST(HttpServerListen, FailuresNameTheAddressAndTheStep) {
  asio::io_context io;
  // Binds and listens on a port the system picks. It has to outlive the loop below, or the port
  // would be free again and the busy row would not fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address;
    std::string text;
  };
  // The rows fail at different steps: splitting the address, binding, and looking up the service
  // name.
  const std::vector<Case> cases = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {busy, "listen tcp " + busy + ": bind: Address already in use"},
      {"localhost:no-such-service",
       "listen tcp localhost:no-such-service: lookup localhost: Service not found"},
  };
  for (const Case& c : cases) {
    HttpServerConfig config;
    config.address = c.address;
    config.threads = 1;
    auto [server, err] = HttpServer::Listen(config, std::make_shared<HttpMux>());
    EXPECT_FALSE(server) << c.address;
    EXPECT_EQ(err.Text(), c.text) << c.address;
  }
}

// An address without a port listens on a free one; the server then serves
// there until stopped.
TEST(HttpServerListen, NoPortTakesAFreeOne) {
  HttpServerConfig config;
  config.address = "127.0.0.1:";
  config.threads = 2;
  auto [server, err] = HttpServer::Listen(config, std::make_shared<HttpMux>());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(server->Port(), 0);
  server->Start();

  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server->Port()});
  const std::string request = "GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reads to the end of the stream, which comes because the request asks for "Connection: close".
  // That end is reported as an error in ec; without ec the call would throw.
  asio::read(s, asio::dynamic_buffer(response), ec);
  // No handler is registered, so the path gets a 404. rfind from position 0 tests for a prefix.
  EXPECT_EQ(response.rfind("HTTP/1.1 404 ", 0), 0u) << response;

  server->Stop();
  // A second Stop() must do no harm, and Wait() must still return without an error.
  server->Stop();
  EXPECT_FALSE(server->Wait());
}

}  // namespace
}  // namespace burrow
