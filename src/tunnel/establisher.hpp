#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

class Hub;

// The server side of one proxy connection: opens the target and serves it.
class ProxyEstablish {
 public:
  virtual ~ProxyEstablish() = default;

  // Ends the connection from outside. Called under the hub's lock, so it
  // only signals the establisher's own task and never waits.
  virtual Error Close(bool tell) = 0;

  // Opens the target side and serves it until the connection is over; runs
  // in a task of its own.
  virtual asio::awaitable<Error> establish(std::shared_ptr<Hub> hub, SortableId id,
                                           std::int64_t proxyType, std::string addr,
                                           std::optional<std::string> withData) = 0;

  // One chunk the client sent for this connection. Runs in the client's
  // read loop; `data` is valid until it returns.
  virtual asio::awaitable<Error> onData(const ClientData& data) = 0;
};

// One entry of a hub's pool.
struct ProxyServer {
  SortableId Id;
  std::shared_ptr<ProxyEstablish> ProxyIns;
};

}  // namespace burrow::tunnel
