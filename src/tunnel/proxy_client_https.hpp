#pragma once

#include <memory>
#include <string>

#include "tunnel/front_end.hpp"

namespace burrow::tunnel {

// The HTTP CONNECT front end. Its success answer comes from the server
// through the tunnel; it writes nothing to the local program itself.
class HttpsClient final : public ProxyInterface {
 public:
  std::int64_t ProxyType() const override;
  bool Trigger(std::span<const std::uint8_t> data) const override;
  bool MayTrigger(std::span<const std::uint8_t> data) const override;
  // Reads the request head through its empty line; the header fields are
  // not forwarded. Bytes behind the head are held back, not lost.
  asio::awaitable<ParsedHeader> ParseHeader(asio::ip::tcp::socket& conn,
                                            std::span<const std::uint8_t> header) const override;
  std::pair<std::optional<std::string>, Error> EstablishData(
      std::span<const std::uint8_t> origin) const override;
  // "502 Bad Gateway" with a one-line body.
  std::string FailureReply(const std::string& address) const override;
};

class RelayConn;
class WebSocketClient;

// Relays one CONNECT whose head has been read, whichever port took it:
// "est" for `address` (proxy type 2), the server's "200 Connection
// Established", then payload both ways; `heldBack` is what the program sent
// behind the head. A stream that ends before the server's answer, and a
// missing tunnel (`wsc` empty), get "502 Bad Gateway". Never closes `conn`.
asio::awaitable<Error> RelayConnect(std::shared_ptr<WebSocketClient> wsc,
                                    std::shared_ptr<RelayConn> conn, std::string address,
                                    std::string heldBack);

}  // namespace burrow::tunnel
