/*
 * Reads the head of an HTTP CONNECT request from a local socket and relays the connection through
 * the tunnel. ParseHeader starts from the bytes already sniffed, reads until the empty line and
 * returns the target address plus the surplus bytes. RelayConnect takes such an address and
 * surplus and hands them to transData, together with the failure answer prepared in advance.
 */
#include "tunnel/proxy_client_https.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/connect_codec.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/proxy_client.hpp"

namespace burrow::tunnel {

namespace {

// Bytes asked for per read while the head is incomplete.
constexpr std::size_t kReadChunk = 4096;

const Error ErrHeadTooLong = Error::New("CONNECT request head longer than " +
                                        std::to_string(kMaxConnectHeadSize) + " bytes");

std::span<const std::uint8_t> bytesOf(const std::string& s) { return AsBytes(s); }

}  // namespace

std::int64_t HttpsClient::ProxyType() const { return ProxyTypeHttps; }

bool HttpsClient::Trigger(std::span<const std::uint8_t> data) const {
  return IsConnectRequest(data);
}

bool HttpsClient::MayTrigger(std::span<const std::uint8_t> data) const {
  return MayBeConnectRequest(data);
}

std::string HttpsClient::FailureReply(const std::string& address) const {
  return ConnectFailureResponse(address);
}

// Nothing to send and no error, whatever the program sent.
std::pair<std::optional<std::string>, Error> HttpsClient::EstablishData(
    std::span<const std::uint8_t>) const {
  return {};
}

// The bytes in `header` have already left the socket, so they must open the buffer. The loop
// parses before it reads: a head that is complete in them is answered without waiting on the
// socket.
asio::awaitable<ParsedHeader> HttpsClient::ParseHeader(asio::ip::tcp::socket& conn,
                                                       std::span<const std::uint8_t> header) const {
  ParsedHeader out;
  std::string buf(reinterpret_cast<const char*>(header.data()), header.size());
  bool lineParsed = false;
  for (;;) {
    // A bad request line fails at once, without waiting for the rest.
    if (!lineParsed && ConnectRequestLineSize(bytesOf(buf)) != 0) {
      auto [address, err] = ParseConnectRequestLine(buf);
      if (err) {
        out.Err = std::move(err);
        co_return out;
      }
      out.Address = std::move(address);
      lineParsed = true;
    }
    if (lineParsed) {
      if (const std::size_t size = ConnectHeadSize(bytesOf(buf)); size != 0) {
        // A read can start just below the limit and add up to 4096 bytes, so even a complete head
        // may be too long.
        if (size > kMaxConnectHeadSize) break;
        // What follows the head is payload for the target, which must not
        // see any of the head.
        out.HeldBack = buf.substr(size);
        co_return out;
      }
    }
    if (buf.size() >= kMaxConnectHeadSize) break;

    const std::size_t have = buf.size();
    buf.resize(have + kReadChunk);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + have, kReadChunk),
                                                 asio::as_tuple(asio::use_awaitable));
    // Trims the buffer to what really arrived, also when the read failed, so the parsers do not
    // see the padding from the resize.
    buf.resize(have + n);
    if (ec) {
      out.Err = ec == asio::error::eof
                    ? Error::Wrap("CONNECT request head cut short: ", Error::FromCode(ec))
                    : Error::FromCode(ec);
      co_return out;
    }
  }
  // The request line may have been accepted already; the address must not go out with the error.
  out.Address.clear();
  out.Err = ErrHeadTooLong;
  co_return out;
}

asio::awaitable<Error> RelayConnect(std::shared_ptr<WebSocketClient> wsc,
                                    std::shared_ptr<RelayConn> conn, std::string address,
                                    std::string heldBack) {
  // Built first because `address` is moved into transData below.
  std::string failure = ConnectFailureResponse(address);
  if (!wsc) {
    conn->TryWrite(failure);
    co_return WsConnClosed;
  }
  co_return co_await transData(std::move(wsc), std::move(conn), std::nullopt, ProxyTypeHttps,
                               std::move(address), std::move(heldBack), std::move(failure));
}

}  // namespace burrow::tunnel
