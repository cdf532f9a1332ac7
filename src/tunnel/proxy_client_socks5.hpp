#pragma once

#include "tunnel/front_end.hpp"

namespace burrow::tunnel {

// The SOCKS5 front end (no authentication; every command is served as a
// connection to the destination). The success reply comes from the server
// through the tunnel.
class Socks5Client final : public ProxyInterface {
 public:
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> data) const override;
  // Answers the method selection, then reads until the request is
  // complete. Bytes behind the request are held back, not lost.
  asio::awaitable<ParsedHeader> ParseHeader(asio::ip::tcp::socket& conn,
                                            std::span<const std::uint8_t> header) const override;
  std::pair<std::optional<std::string>, Error> EstablishData(
      std::span<const std::uint8_t> origin) const override;
};

}  // namespace burrow::tunnel
