#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

// The completion signal of one relay.
struct Done {
  bool tell = false;  // this side must send "finish"
  Error err;
};

// Joins the local connection `conn` to a new proxy connection of `wsc` and
// relays both ways until either side ends, then tears down: forget the id,
// "finish" when the end came from this side, close the writer. Never closes
// `conn`; the caller does that after it returns.
//
// `heldBack` holds bytes the local program sent behind its handshake. They
// go to the server only after the server's first "data" for the connection
// has reached `conn`: the server drops data that arrives before it has
// opened the target.
asio::awaitable<Error> transData(std::shared_ptr<WebSocketClient> wsc,
                                 std::shared_ptr<asio::ip::tcp::socket> conn,
                                 std::optional<std::string> firstSendData,
                                 std::int64_t proxyType, std::string addr,
                                 std::string heldBack = {});

}  // namespace burrow::tunnel
