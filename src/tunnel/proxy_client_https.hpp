#pragma once

#include "tunnel/front_end.hpp"

namespace burrow::tunnel {

// The HTTP CONNECT front end. Its success answer comes from the server
// through the tunnel; it writes nothing to the local program itself.
class HttpsClient final : public ProxyInterface {
 public:
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> data) const override;
  // Reads the request head through its empty line; the header fields are
  // not forwarded. Bytes behind the head are held back, not lost.
  asio::awaitable<ParsedHeader> ParseHeader(asio::ip::tcp::socket& conn,
                                            std::span<const std::uint8_t> header) const override;
  std::pair<std::optional<std::string>, Error> EstablishData(
      std::span<const std::uint8_t> origin) const override;
};

}  // namespace burrow::tunnel
