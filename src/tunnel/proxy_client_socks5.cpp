#include "tunnel/proxy_client_socks5.hpp"

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/messages.hpp"
#include "tunnel/socks5_codec.hpp"

namespace burrow::tunnel {

namespace {

// Room for the longest request plus whatever the local program sends with
// it in the same segment.
constexpr std::size_t kRequestBufferSize = 1024;
static_assert(kRequestBufferSize >= socks5::kMaxRequestSize);

}  // namespace

std::int64_t Socks5Client::ProxyType() const { return ProxyTypeSocks5; }

bool Socks5Client::Trigger(std::span<const std::uint8_t> data) const {
  return socks5::IsGreeting(data);
}

std::pair<std::optional<std::string>, Error> Socks5Client::EstablishData(
    std::span<const std::uint8_t>) const {
  return {};
}

asio::awaitable<ParsedHeader> Socks5Client::ParseHeader(
    asio::ip::tcp::socket& conn, std::span<const std::uint8_t> header) const {
  ParsedHeader out;
  {
    auto [ec, n] = co_await asio::async_write(conn, asio::buffer(socks5::kMethodSelection),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.Err = Error::FromCode(ec);
      co_return out;
    }
  }

  std::array<std::uint8_t, kRequestBufferSize> buf;
  std::size_t have = 0;
  // A program that did not wait for the method selection sent the start
  // of its request behind the greeting.
  if (const std::size_t greeting = socks5::GreetingSize(header);
      greeting != 0 && header.size() > greeting) {
    have = header.size() - greeting;
    std::memcpy(buf.data(), header.data() + greeting, have);
  }

  socks5::Request req;
  while (!socks5::ParseRequest(std::span(buf.data(), have), req)) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    have += n;
    if (!ec) continue;
    // The stream ended inside the request: it can never be complete.
    out.Err = (ec == asio::error::eof && have > 0) ? socks5::ErrNotSocks : Error::FromCode(ec);
    co_return out;
  }
  out.Address = std::move(req.Address);
  out.HeldBack.assign(reinterpret_cast<const char*>(buf.data()) + req.Size, have - req.Size);
  co_return out;
}

}  // namespace burrow::tunnel
