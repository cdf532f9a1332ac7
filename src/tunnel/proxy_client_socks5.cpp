/*
 * Conducts the local half of a SOCKS5 handshake: greeting, method selection, then request.
 * ParseHeader keeps unparsed bytes in one fixed buffer and parses it again after each read, so
 * messages may arrive split or joined. It yields the target address and the bytes behind the
 * request, or an error. No success reply is written here.
 */
#include "tunnel/proxy_client_socks5.hpp"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tunnel/limits.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/socks5_codec.hpp"

namespace burrow::tunnel {

const Error ErrSocks5NoAcceptableMethod =
    Error::New("socks5 greeting offers no acceptable method (only \"no authentication\" is served)");

namespace {

// Room for the longest greeting or the longest request, plus whatever the
// local program sends with it in the same segment.
constexpr std::size_t kHandshakeBufferSize = 1024;
// A message larger than the buffer could not complete: readMore would find the buffer full and
// report that it is not SOCKS.
static_assert(kHandshakeBufferSize >= socks5::kMaxRequestSize);
static_assert(kHandshakeBufferSize >= socks5::kMaxGreetingSize);
// ParseHeader cuts the sniffed bytes to the buffer's size, so a smaller buffer would lose some of
// them.
static_assert(kHandshakeBufferSize >= kSniffSize);

// The array is left uninitialised; the first `have` bytes are the valid ones.
struct handshakeBuffer {
  std::array<std::uint8_t, kHandshakeBufferSize> bytes;
  std::size_t have = 0;

  std::span<const std::uint8_t> data() const { return {bytes.data(), have}; }
  // Drops the first n bytes: what follows them moves to the front.
  void consume(std::size_t n) {
    // The ranges can overlap, hence memmove. n must not exceed `have`, or the unsigned subtraction
    // wraps.
    std::memmove(bytes.data(), bytes.data() + n, have - n);
    have -= n;
  }
};

// Reads more into `buf`. The stream ending while something is missing
// means it never completes.
asio::awaitable<Error> readMore(asio::ip::tcp::socket& conn, handshakeBuffer& buf) {
  // Also avoids a read into an empty buffer, which would complete with zero bytes and make no
  // progress.
  if (buf.have == buf.bytes.size()) co_return socks5::ErrNotSocks;
  auto [ec, n] = co_await conn.async_read_some(
      asio::buffer(buf.bytes.data() + buf.have, buf.bytes.size() - buf.have),
      asio::as_tuple(asio::use_awaitable));
  buf.have += n;
  if (!ec) co_return Error{};
  // If the stream ends with part of a message held, the result is ErrNotSocks. With nothing held,
  // as after a greeting that was consumed completely, the plain end-of-file error is returned.
  co_return (ec == asio::error::eof && buf.have > 0) ? socks5::ErrNotSocks : Error::FromCode(ec);
}

template <std::size_t N>
asio::awaitable<Error> writeAll(asio::ip::tcp::socket& conn, const std::array<std::uint8_t, N>& bytes) {
  // The count needs no check: async_write finishes short of the whole array only with an error.
  auto [ec, n] = co_await asio::async_write(conn, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  co_return ec ? Error::FromCode(ec) : Error{};
}

const char* refusalText(socks5::RequestStatus status) {
  switch (status) {
    case socks5::RequestStatus::kCommandNotSupported:
      return "command not supported";
    case socks5::RequestStatus::kAddressTypeNotSupported:
      return "address type not supported";
    case socks5::RequestStatus::kEmptyHost:
      return "empty host name";
    default:
      return "general failure";
  }
}

}  // namespace

std::int64_t Socks5Client::ProxyType() const { return ProxyTypeSocks5; }

bool Socks5Client::Trigger(std::span<const std::uint8_t> data) const {
  return socks5::IsGreeting(data);
}

bool Socks5Client::MayTrigger(std::span<const std::uint8_t> data) const {
  return socks5::MayBeGreeting(data);
}

std::pair<std::optional<std::string>, Error> Socks5Client::EstablishData(
    std::span<const std::uint8_t>) const {
  return {};
}

std::string Socks5Client::FailureReply(const std::string&) const {
  // Copied by iterators because the reply is binary and its zero bytes would end a C string.
  const auto reply = socks5::Reply(socks5::kReplyGeneralFailure);
  return {reply.begin(), reply.end()};
}

asio::awaitable<ParsedHeader> Socks5Client::ParseHeader(
    asio::ip::tcp::socket& conn, std::span<const std::uint8_t> header) const {
  ParsedHeader out;
  handshakeBuffer buf;
  // Parsing begins with the sniffed bytes, which are no longer in the socket.
  buf.have = std::min(header.size(), buf.bytes.size());
  std::memcpy(buf.bytes.data(), header.data(), buf.have);

  // The whole method list first: answering a part of it would read the
  // rest as the request.
  socks5::Greeting greeting;
  while (!socks5::ParseGreeting(buf.data(), greeting)) {
    if (Error err = co_await readMore(conn, buf)) {
      out.Err = std::move(err);
      co_return out;
    }
  }
  // Sent in both cases: the program is told of a refusal before the error is returned.
  if (Error err = co_await writeAll(conn, socks5::MethodSelection(greeting.NoAuth))) {
    out.Err = std::move(err);
    co_return out;
  }
  if (!greeting.NoAuth) {
    out.Err = ErrSocks5NoAcceptableMethod;
    co_return out;
  }
  // A program that did not wait for the method selection sent the start
  // of its request behind the greeting.
  buf.consume(greeting.Size);

  socks5::Request req;
  socks5::RequestStatus status;
  // For example, a 3-byte greeting and a 10-byte IPv4 request in one segment give 13 bytes.
  // Consuming the greeting leaves 10, and the request completes without another read.
  while ((status = socks5::ParseRequest(buf.data(), req)) == socks5::RequestStatus::kIncomplete) {
    if (Error err = co_await readMore(conn, buf)) {
      out.Err = std::move(err);
      co_return out;
    }
  }
  // Input that is not SOCKS gets no reply, unlike the refusals below.
  if (status == socks5::RequestStatus::kNotSocks) {
    out.Err = socks5::ErrNotSocks;
    co_return out;
  }
  if (status != socks5::RequestStatus::kComplete) {
    const std::uint8_t code = socks5::RefusalCode(status);
    const std::string why =
        fmt::format("socks5 request refused: {} (reply {:#04x})", refusalText(status), unsigned{code});
    // If the reply cannot be written either, the error keeps both the refusal and the write
    // failure.
    Error err = co_await writeAll(conn, socks5::Reply(code));
    out.Err = err ? Error::Wrap(why + ", then ", err) : Error::New(why);
    co_return out;
  }
  out.Address = std::move(req.Address);
  // With 30 bytes held and a request of 10, the last 20 become payload for the target. An exact
  // fit leaves this empty.
  out.HeldBack.assign(reinterpret_cast<const char*>(buf.bytes.data()) + req.Size,
                      buf.have - req.Size);
  co_return out;
}

}  // namespace burrow::tunnel
