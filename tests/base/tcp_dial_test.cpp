/*
 * Tests dialling at two levels against loopback sockets. DialTcp takes one address text and a time
 * limit and returns a socket together with an error, whose wording is compared exactly;
 * ResolveAndConnect takes a context, host and port and reports the failed step in separate fields.
 * Each test sets up its own ports inside RunCoro. Closed ports, an unknown service name, a full
 * accept queue and a cancelled context provoke the failures without leaving the machine.
 */
#include "base/tcp_dial.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include "run_coro.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace burrow {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using testing::RunCoro;

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A port nothing listens on: bound for a moment, then released.
std::uint16_t ClosedPort(asio::any_io_executor ex) {
  // Port 0 lets the system choose a free port; the acceptor's destructor closes it when the
  // function returns.
  tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(DialTcp, ConnectsToALiteralOrANamedHost) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Nothing calls accept: the kernel completes the handshake and queues the connection, which is
    // enough for the dial to succeed.
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = listener.local_endpoint().port();
    // A vector, not an initializer list (docs/coroutines.md).
    const std::vector<std::string> addrs{Loopback(port), "localhost:" + std::to_string(port)};
    for (const std::string& addr : addrs) {
      SCOPED_TRACE(addr);
      auto dialed = co_await DialTcp(addr, 5s);
      EXPECT_FALSE(dialed.second) << dialed.second.Text();
      // Without a connected socket, the option and endpoint calls below would throw and end the
      // loop.
      if (dialed.second) continue;
      tcp::no_delay nodelay;
      dialed.first.get_option(nodelay);
      EXPECT_TRUE(nodelay.value());
      EXPECT_EQ(dialed.first.remote_endpoint().port(), port);
    }
  });
}

TEST(DialTcp, ErrorsNameTheAddressAndTheCause) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::uint16_t closed = ClosedPort(ex);
    struct Case {
      std::string addr;
      std::string text;
    };
    // The first three fail while the address is split into host and port, so nothing is dialled.
    // "::1:80" is refused because an IPv6 host needs brackets to set its colons apart from the
    // port's.
    const std::vector<Case> cases = {
        {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
        {"[::1:80", "dial tcp: address [::1:80: missing ']' in address"},
        {Loopback(closed), "dial tcp " + Loopback(closed) + ": connect: Connection refused"},
        // A service name that does not exist fails in the resolver, without
        // asking any name server.
        {"localhost:no-such-service", std::string("dial tcp: lookup localhost: ") + ::gai_strerror(EAI_SERVICE)},
    };
    for (const Case& c : cases) {
      auto dialed = co_await DialTcp(c.addr, 5s);
      EXPECT_EQ(dialed.second.Text(), c.text) << c.addr;
      EXPECT_FALSE(dialed.first.is_open()) << c.addr;
    }
  });
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it never completes: the deadline has to end the dial.
TEST(DialTcp, TargetThatNeverAnswersTimesOut) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Opened without an endpoint because the constructor that takes one also listens, with the
    // default backlog, and here the backlog must be 0.
    tcp::acceptor listener(ex, tcp::v4());
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen(0);
    const tcp::endpoint ep = listener.local_endpoint();
    // Backlog 0 still leaves room for one connection on Linux, so four connects more than fill the
    // queue before the dial under test starts.
    constexpr int kQueueFillers = 4;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < kQueueFillers; ++i) {
      fillers.push_back(std::make_unique<tcp::socket>(ex));
      fillers.back()->async_connect(ep, [](boost::system::error_code) {});
    }
    auto dialed = co_await DialTcp(Loopback(ep.port()), 300ms);
    EXPECT_EQ(dialed.second.Text(), "dial tcp " + Loopback(ep.port()) + ": i/o timeout");
    EXPECT_TRUE(dialed.second.Is(asio::error::timed_out));
    EXPECT_FALSE(dialed.first.is_open());
    // Ends the connects still pending, so that the io_context has no work left and RunCoro need
    // not wait for its limit.
    for (auto& f : fillers) f->close();
  });
}

// The result tells each caller which step failed, with what and where, so
// that every caller words its own error.
TEST(ResolveAndConnect, SaysWhichStepFailed) {
  RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string open = std::to_string(listener.local_endpoint().port());
    const std::string closed = std::to_string(ClosedPort(ex));
    using Failed = TcpDialResult::Failed;
    struct Case {
      std::string host, port;
      bool ended;  // the context has ended before the dial
      Failed failed;
      boost::system::error_code ec;
      std::string lookupText;
    };
    // A literal address needs no lookup, so with an ended context it fails at the connect step,
    // while "localhost" already fails at the lookup. Both report timed_out, although the context
    // was cancelled.
    const std::vector<Case> cases = {
        {"127.0.0.1", open, false, Failed::kNothing, {}, ""},
        {"localhost", open, false, Failed::kNothing, {}, ""},
        {"127.0.0.1", closed, false, Failed::kConnect, asio::error::connection_refused, ""},
        {"localhost", "no-such-service", false, Failed::kLookup, asio::error::service_not_found,
         ::gai_strerror(EAI_SERVICE)},
        {"127.0.0.1", open, true, Failed::kConnect, asio::error::timed_out, ""},
        {"localhost", open, true, Failed::kLookup, asio::error::timed_out, "i/o timeout"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host + ":" + c.port + (c.ended ? " ended" : ""));
      const Context ctx = Context::WithCancel(ex);
      if (c.ended) ctx.Cancel();
      TcpDialResult r = co_await ResolveAndConnect(ctx, c.host, c.port);
      EXPECT_EQ(r.failed, c.failed);
      EXPECT_EQ(r.ended, c.ended);
      EXPECT_EQ(r.ec, c.ec) << r.ec.message();
      EXPECT_EQ(r.lookupText, c.lookupText);
      EXPECT_EQ(r.socket.is_open(), c.failed == Failed::kNothing);
      // A connect failure still names the endpoint it was meant for, even when the context had
      // ended beforehand.
      if (c.failed == Failed::kConnect) {
        EXPECT_EQ(std::to_string(r.endpoint.port()), c.port);
      }
      if (c.failed == Failed::kNothing) {
        EXPECT_EQ(r.socket.remote_endpoint().port(), listener.local_endpoint().port());
      }
    }
  });
}

}  // namespace
}  // namespace burrow
