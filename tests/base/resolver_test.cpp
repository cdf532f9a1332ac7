#include "base/resolver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_coro.hpp"

namespace burrow {
namespace {

namespace asio = boost::asio;
using testing::RunCoro;

// No host is no name at all: every interface to listen on, loopback to
// dial. Names and services come from the local files, no name server.
TEST(ResolveTcp, PassiveOrNotPicksTheAddresses) {
  struct Case {
    std::string host, port;
    bool passive;
    std::string want;  // "any", "loopback", or the error
  };
  const std::vector<Case> cases = {
      {"", "1080", true, "any"},
      {"", "1080", false, "loopback"},
      {"localhost", "1080", true, "loopback"},
      {"", "no-such-service", true, "Service not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port + (c.passive ? " passive" : ""));
    RunCoro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      const Context ctx = Context::Background(ex);
      Resolved r = co_await ResolveTcp(ctx, c.host, c.port, c.passive);
      if (c.want != "any" && c.want != "loopback") {
        EXPECT_TRUE(r.endpoints.empty());
        EXPECT_EQ(r.ec.message(), c.want);
        co_return;
      }
      EXPECT_FALSE(r.ec) << r.ec.message();
      EXPECT_FALSE(r.endpoints.empty());
      for (const auto& ep : r.endpoints) {
        EXPECT_EQ(ep.port(), 1080);
        if (c.want == "any") {
          EXPECT_TRUE(ep.address().is_unspecified()) << ep.address().to_string();
        } else {
          EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
        }
      }
    });
  }
}

}  // namespace
}  // namespace burrow
