/*
 * Checks TlsStream over loopback TCP, against itself and against Asio's own TLS stream. The End
 * variant and Visit let the same helpers drive either kind of stream. A test takes its certificate
 * and contexts from Tls, gets two joined sockets from Connect, runs Established, and then moves
 * data with Send and Receive and ends with Shutdown and EndOfStream. The helpers return error
 * codes instead of throwing, so a test can tell a proper end of stream from a truncated one.
 */
#include "base/tls_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/coro.hpp"
#include "base/run_coro.hpp"
#include "base/test_cert.hpp"

namespace burrow {
namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Either end of a test connection: this stream, or Asio's own TLS stream as
// the independent peer.
using AsioTls = asio::ssl::stream<tcp::socket>;
using End = std::variant<std::unique_ptr<TlsStream>, std::unique_ptr<AsioTls>>;

// Both alternatives are unique_ptrs, so the stream behind the pointer is what f receives. f must
// accept either stream type and return the same type for both, as std::visit demands.
template <class F>
auto Visit(End& end, F f) {
  return std::visit([&](auto& s) { return f(*s); }, end);
}

// Gets at the TCP socket below TLS, so that a test can close or cut the connection without a
// close_notify. TlsStream has one more layer in between than Asio's stream.
tcp::socket& Socket(End& end) {
  if (auto* ours = std::get_if<std::unique_ptr<TlsStream>>(&end))
    return (*ours)->next_layer().socket();
  return std::get<std::unique_ptr<AsioTls>>(end)->next_layer();
}

// Bytes that show where a stream went wrong: each position's own value.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // i * 131 alone repeats after 256 bytes, so a lost or doubled block of that size could go
  // unseen; i >> 11 moves the values on by one each 2048 bytes. With seed 1, byte 0 is 1 and byte
  // 2048 is 2.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11) + seed);
  return v;
}

// The client context trusts exactly the certificate that the server context presents. Members are
// initialised in declaration order before the constructor body runs, so the PEM text and both
// contexts are ready when it loads them.
struct Tls {
  Tls() {
    server.use_certificate_chain(asio::buffer(cert.cert_pem));
    server.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    client.add_certificate_authority(asio::buffer(cert.cert_pem));
    client.set_verify_mode(asio::ssl::verify_peer);
  }
  testing::TestCert cert = testing::MakeSelfSignedCert("IP:127.0.0.1");
  asio::ssl::context server{asio::ssl::context::tls_server};
  asio::ssl::context client{asio::ssl::context::tls_client};
};

struct Pair {
  End client;
  End server;
};

// A connected pair over loopback; `oursClient`/`oursServer` choose which
// ends are this stream.
asio::awaitable<Pair> Connect(Tls& tls, bool oursClient, bool oursServer) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket c(ex);
  // The kernel completes this connect from the listen queue, before accept is called, so a single
  // coroutine can do the two in turn.
  co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  auto make = [](bool ours, tcp::socket sock, asio::ssl::context& ctx) -> End {
    // The branches yield different types; the lambda's declared return type turns either one into
    // an End.
    if (ours) return std::make_unique<TlsStream>(std::move(sock), ctx);
    return std::make_unique<AsioTls>(std::move(sock), ctx);
  };
  co_return Pair{make(oursClient, std::move(c), tls.client), make(oursServer, std::move(s), tls.server)};
}

// The two handshakes run at once because each waits for messages from the other. Failures come
// back as values, client first, so the caller can judge each end separately.
asio::awaitable<std::pair<error_code, error_code>> Handshake(Pair& p) {
  error_code cec, sec;
  auto client = [&]() -> asio::awaitable<void> {
    std::tie(cec) = co_await Visit(p.client, [](auto& s) {
      return s.async_handshake(asio::ssl::stream_base::client, kTuple);
    });
  };
  auto server = [&]() -> asio::awaitable<void> {
    std::tie(sec) = co_await Visit(p.server, [](auto& s) {
      return s.async_handshake(asio::ssl::stream_base::server, kTuple);
    });
    // A failed handshake leaves the other end waiting on its socket.
    if (sec) Socket(p.client).close();
  };
  co_await (client() && server());
  co_return std::pair{cec, sec};
}

// Handshakes both ends; a failure of the test when either fails.
asio::awaitable<bool> Established(Pair& p) {
  auto [cec, sec] = co_await Handshake(p);
  EXPECT_FALSE(cec) << cec.message();
  EXPECT_FALSE(sec) << sec.message();
  co_return !cec && !sec;
}

// Writes `data` in pieces of varying sizes, some larger than a TLS record
// and than one write takes.
asio::awaitable<error_code> Send(End& end, const std::vector<std::uint8_t>& data) {
  // 16384 is the most plaintext one TLS record may hold, so 16384 and 16385 lie on either side of
  // the point where a second record is needed.
  static constexpr std::size_t kPieces[] = {1, 700, 16384, 16385, 100000, 48 * 1024, 5, 200000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The sizes are used in a cycle and the last piece is cut to what is left. For 3145745 bytes,
    // eight rounds of 382627 leave 84729; then 1, 700, 16384 and 16385 go out, and the last piece
    // is 51259 instead of 100000.
    const std::size_t n = std::min(kPieces[i % std::size(kPieces)], data.size() - at);
    auto [ec, written] = co_await Visit(end, [&](auto& s) {
      return asio::async_write(s, asio::buffer(data.data() + at, n), kTuple);
    });
    if (ec) co_return ec;
    at += written;
  }
  co_return error_code{};
}

asio::awaitable<error_code> Shutdown(End& end) {
  auto [ec] = co_await Visit(end, [](auto& s) { return s.async_shutdown(kTuple); });
  co_return ec;
}

// Reads `n` bytes, in whatever pieces the stream yields.
asio::awaitable<error_code> Receive(End& end, std::size_t n, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(37 * 1024);
  while (out.size() < n) {
    auto [ec, got] = co_await Visit(end, [&](auto& s) {
      return s.async_read_some(asio::buffer(buf), kTuple);
    });
    // Bytes that come together with an error are kept before the error is returned. out is
    // appended to, and may end up longer than n if the peer sent more.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// What a read returns once nothing more comes.
asio::awaitable<error_code> EndOfStream(End& end) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await Visit(end, [&](auto& s) {
    return s.async_read_some(asio::buffer(&byte, 1), kTuple);
  });
  // A byte that does arrive becomes message_size, which matches neither eof nor stream_truncated,
  // so unexpected data fails the caller's comparison.
  co_return n == 0 ? ec : error_code(asio::error::message_size);
}

struct Ends {
  const char* name;
  bool oursClient;
  bool oursServer;
};

class TlsStreamBetween : public ::testing::TestWithParam<Ends> {};

TEST_P(TlsStreamBetween, CarriesBothDirectionsAtOnceByteForByteAndEndsCleanly) {
  Tls tls;
  testing::RunCoro([&](asio::any_io_executor) -> asio::awaitable<void> {
    Pair p = co_await Connect(tls, GetParam().oursClient, GetParam().oursServer);
    const bool established = co_await Established(p);
    if (!established) co_return;

    // The two directions differ in length and seed, so bytes delivered to the wrong end cannot
    // compare equal.
    const auto up = Pattern(3 * 1024 * 1024 + 17, 1);
    const auto down = Pattern(2 * 1024 * 1024 + 5, 2);
    std::vector<std::uint8_t> gotUp, gotDown;
    error_code sendUp, sendDown, endUp, endDown;
    // Each end sends and receives at once, then both end the session.
    auto run = [&](End& end, const std::vector<std::uint8_t>& out, std::size_t expect,
                   std::vector<std::uint8_t>& in, error_code& sent, error_code& ended)
        -> asio::awaitable<void> {
      auto send = [&]() -> asio::awaitable<void> { sent = co_await Send(end, out); };
      auto recv = [&]() -> asio::awaitable<void> { ended = co_await Receive(end, expect, in); };
      // Sending and receiving must overlap: with megabytes going each way, two ends that sent
      // everything before reading could fill the socket buffers and block each other.
      co_await (send() && recv());
    };
    // Up is client to server. The client therefore fills gotDown and endDown, and the server gotUp
    // and endUp.
    co_await (run(p.client, up, down.size(), gotDown, sendUp, endDown) &&
              run(p.server, down, up.size(), gotUp, sendDown, endUp));
    EXPECT_FALSE(endUp) << endUp.message();
    EXPECT_FALSE(endDown) << endDown.message();

    error_code closedUp, closedDown;
    auto close = [&](End& end, error_code& ec) -> asio::awaitable<void> { ec = co_await Shutdown(end); };
    // Asio's shutdown also waits for the peer's close_notify, so the ends shut down together; one
    // after the other could wait for ever.
    co_await (close(p.client, closedUp) && close(p.server, closedDown));
    EXPECT_FALSE(closedUp) << closedUp.message();
    EXPECT_FALSE(closedDown) << closedDown.message();
    // close_notify both ways: a clean end of stream, not a truncation.
    endUp = co_await EndOfStream(p.server);
    endDown = co_await EndOfStream(p.client);

    // Compared inside EXPECT_TRUE, so that a mismatch prints the sizes and not megabytes of bytes.
    EXPECT_TRUE(gotUp == up) << "upstream bytes differ (" << gotUp.size() << " of " << up.size() << ")";
    EXPECT_TRUE(gotDown == down) << "downstream bytes differ (" << gotDown.size() << " of " << down.size() << ")";
    EXPECT_FALSE(sendUp) << sendUp.message();
    EXPECT_FALSE(sendDown) << sendDown.message();
    EXPECT_EQ(endUp, asio::error::eof) << endUp.message();
    EXPECT_EQ(endDown, asio::error::eof) << endDown.message();
  });
}

// Asio on both ends is left out, since no TlsStream would take part.
INSTANTIATE_TEST_SUITE_P(Ends, TlsStreamBetween,
                         ::testing::Values(Ends{"OursBoth", true, true},
                                           Ends{"OursClientAsioServer", true, false},
                                           Ends{"AsioClientOursServer", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsStream, ASocketCutWithoutCloseNotifyIsATruncationNotAnEnd) {
  Tls tls;
  testing::RunCoro([&](asio::any_io_executor) -> asio::awaitable<void> {
    Pair p = co_await Connect(tls, false, true);
    const bool established = co_await Established(p);
    if (!established) co_return;
    const auto data = Pattern(1000, 3);
    co_await Visit(p.client, [&](auto& s) { return asio::async_write(s, asio::buffer(data), kTuple); });
    // A FIN, not a reset: the client never read what the server sent.
    Socket(p.client).shutdown(tcp::socket::shutdown_send);

    std::vector<std::uint8_t> got;
    // What arrived before the cut must still be delivered without error; the truncation shows up
    // in the read after it.
    const error_code read = co_await Receive(p.server, data.size(), got);
    EXPECT_FALSE(read) << read.message();
    EXPECT_TRUE(got == data);
    const error_code end = co_await EndOfStream(p.server);
    EXPECT_EQ(end, asio::ssl::error::stream_truncated) << end.message();
  });
}

TEST(TlsStream, AShutdownWhileAReadWaitsLeavesThePeersCloseNotifyToThatRead) {
  Tls tls;
  testing::RunCoro([&](asio::any_io_executor) -> asio::awaitable<void> {
    Pair p = co_await Connect(tls, true, true);
    const bool established = co_await Established(p);
    if (!established) co_return;
    error_code end, clientClosed, serverClosed;
    auto read = [&]() -> asio::awaitable<void> { end = co_await EndOfStream(p.client); };
    auto close = [&]() -> asio::awaitable<void> {
      // The server sends its close_notify after this returns. A Shutdown that waited for the
      // peer's answer would therefore never get to the next line, and the pending read would never
      // end.
      clientClosed = co_await Shutdown(p.client);
      serverClosed = co_await Shutdown(p.server);
    };
    co_await (read() && close());
    EXPECT_FALSE(clientClosed) << clientClosed.message();
    EXPECT_FALSE(serverClosed) << serverClosed.message();
    EXPECT_EQ(end, asio::error::eof) << end.message();
  });
}

TEST(TlsStream, AnUntrustedCertificateFailsTheHandshakeOnBothEnds) {
  Tls tls;
  asio::ssl::context strict(asio::ssl::context::tls_client);
  strict.set_verify_mode(asio::ssl::verify_peer);  // trusts nothing
  testing::RunCoro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Connected by hand because Connect would give the client tls.client, which trusts the
    // certificate.
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket c(ex);
    co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    Pair p{std::make_unique<TlsStream>(std::move(c), strict),
           std::make_unique<TlsStream>(std::move(s), tls.server)};
    auto [cec, sec] = co_await Handshake(p);
    EXPECT_TRUE(cec);
    // The SSL category shows that the TLS engine refused the peer, and not that the socket failed.
    EXPECT_EQ(cec.category(), asio::error::get_ssl_category()) << cec.message();
    // The client's alert, not a hang, ends the server's side.
    EXPECT_TRUE(sec);
  });
}

}  // namespace
}  // namespace burrow
