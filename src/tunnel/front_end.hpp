#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

// What a front end's handshake yields.
struct ParsedHeader {
  std::string Address;  // host ":" port; an IPv6 host in square brackets
  // Bytes the local program sent right behind its handshake: payload for
  // the target (see transData).
  std::string HeldBack;
  Error Err;
};

// A protocol front end of the local listener. Front ends are stateless.
class ProxyInterface {
 public:
  virtual ~ProxyInterface() = default;
  // Written into "est" and into the connection table.
  virtual std::int64_t ProxyType() const = 0;
  // A pure test on the first bytes read: true claims the connection.
  virtual bool Trigger(std::span<const std::uint8_t> data) const = 0;
  // True while `data` is too short for Trigger to tell, and more bytes
  // could still make it claim the connection.
  virtual bool MayTrigger(std::span<const std::uint8_t> data) const = 0;
  // Finishes the handshake; may read from and write to `conn`. `header`
  // is the first bytes read.
  virtual asio::awaitable<ParsedHeader> ParseHeader(asio::ip::tcp::socket& conn,
                                                    std::span<const std::uint8_t> header) const = 0;
  // The first data for the "est" message, or none.
  virtual std::pair<std::optional<std::string>, Error> EstablishData(
      std::span<const std::uint8_t> origin) const = 0;
  // What the local program gets when its stream to `address` ends before
  // the server's first data (the target could not be opened): the
  // protocol's own failure answer.
  virtual std::string FailureReply(const std::string& address) const = 0;
};

// What sniffing and the handshake of one connection produced.
struct ReplyResult {
  std::optional<std::string> FirstSendData;
  std::int64_t ProxyType = 0;
  std::string Address;
  std::string HeldBack;
  // See ProxyInterface::FailureReply.
  std::string FailureReply;
  Error Err;
};

}  // namespace burrow::tunnel
