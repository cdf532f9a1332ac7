/*
 * Exercises ListenOn on real sockets: which interface each form of address binds, and the exact
 * error text for a malformed address, a busy port and an unknown service. Both tests run as
 * coroutines under RunCoro and walk a table of cases, handing ListenOn an empty optional that
 * holds an acceptor after a success and stays empty after a failure. The binds that should succeed
 * ask for port 0, so no fixed port has to be free on the machine.
 */
#include "base/tcp_listen.hpp"

#include <gtest/gtest.h>

#include "run_coro.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace burrow {
namespace {

using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::RunCoro;

TEST(ListenOn, AddressFormsPickTheirInterface) {
  struct Case {
    std::string address;
    std::string host;  // of the bound address; "any" for every interface
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1"},
      {"[::1]:0", "::1"},
      {"localhost:0", "127.0.0.1"},  // IPv4 first
      {":0", "any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RunCoro([&](asio::any_io_executor) -> asio::awaitable<void> {
      std::optional<tcp::acceptor> acc;
      const Error err = co_await ListenOn(acc, c.address);
      EXPECT_FALSE(err) << err.Text();
      // EXPECT records a failure and carries on, so the case must leave here before the empty
      // optional is dereferenced below.
      if (err) co_return;
      EXPECT_TRUE(acc && acc->is_open());
      const tcp::endpoint ep = acc->local_endpoint();
      // Port 0 was asked for; a nonzero one shows that the system has assigned a port.
      EXPECT_NE(ep.port(), 0);
      if (c.host == "any")
        EXPECT_TRUE(ep.address().is_unspecified()) << ep.address().to_string();
      else
        EXPECT_EQ(ep.address().to_string(), c.host);
    });
  }
}

TEST(ListenOn, FailuresNameTheAddressAndTheStep) {
  RunCoro([](asio::any_io_executor) -> asio::awaitable<void> {
    // Stays open until the test ends, so that its port is still taken when the busy case tries to
    // bind it.
    std::optional<tcp::acceptor> taken;
    const Error first = co_await ListenOn(taken, "127.0.0.1:0");
    EXPECT_FALSE(first);
    if (first) co_return;
    const std::string busy = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
    struct Case {
      std::string address;
      std::string text;
    };
    const Case cases[] = {
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
        {busy, "listen tcp " + busy + ": bind: Address already in use"},
        // An unknown service fails in the resolver without asking a name
        // server.
        {"localhost:no-such-service",
         "listen tcp localhost:no-such-service: lookup localhost: Service not found"},
        {":no-such-service", "listen tcp :no-such-service: Service not found"},
    };
    for (const Case& c : cases) {
      std::optional<tcp::acceptor> acc;
      const Error err = co_await ListenOn(acc, c.address);
      EXPECT_EQ(err.Text(), c.text) << c.address;
      EXPECT_FALSE(acc) << c.address;
    }
  });
}

}  // namespace
}  // namespace burrow
