#pragma once

#include "tunnel/front_end.hpp"

namespace burrow::tunnel {

// Sent "05 FF" and closed: the greeting did not offer "no authentication".
extern const Error ErrSocks5NoAcceptableMethod;

// The SOCKS5 front end: no authentication, CONNECT only. The success reply
// comes from the server through the tunnel; refusals (a command other than
// CONNECT, an address type it does not know) are answered here, and the
// connection closed, without asking the server.
class Socks5Client final : public ProxyInterface {
 public:
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> data) const override;
  bool MayTrigger(std::span<const std::uint8_t> data) const override;
  // Reads the whole greeting, answers the method selection, then reads
  // until the request is complete. Bytes behind the request are held back,
  // not lost.
  asio::awaitable<ParsedHeader> ParseHeader(asio::ip::tcp::socket& conn,
                                            std::span<const std::uint8_t> header) const override;
  std::pair<std::optional<std::string>, Error> EstablishData(
      std::span<const std::uint8_t> origin) const override;
  // "05 01" (general failure) in the success reply's form.
  std::string FailureReply(const std::string& address) const override;
};

}  // namespace burrow::tunnel
