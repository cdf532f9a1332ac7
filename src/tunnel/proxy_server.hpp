#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/signal_queue.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/server_config.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/proxy_replies.hpp"

namespace burrow::tunnel {

// A connection ended from the client's side: its "finish", or the end of
// its whole tunnel. Compared by identity.
extern const Error ConnCloseByClient;  // "conn closed by client"
// An "est" of type 1 or 2 on a server with HTTP proxying off.
extern const Error HttpProxyNotSupported;  // "http(s) proxy is not support in server side"
// An "est" for an id whose connection is still open on this tunnel.
extern const Error ProxyIdInUse;  // "proxy id already in use"

// What an "est" asks for, handed to its task.
struct ProxyRegister {
  SortableId id;
  std::int64_t _type = 0;
  std::string addr;
  std::optional<std::string> withData;  // none when "with_data" was false
};

// One completion signal of an establisher.
struct ChanDone {
  bool tell = false;
  Error err;
};

// The establisher of TCP connections (proxy types 0 and 2, and any type
// that is not 1): dials, answers the client's proxy protocol for the
// target, and relays bytes both ways. One per connection, on the hub's
// executor.
class DefaultProxyEst : public ProxyEstablish, public std::enable_shared_from_this<DefaultProxyEst> {
 public:
  explicit DefaultProxyEst(asio::any_io_executor ex);

  Error Close(bool tell) override;
  asio::awaitable<Error> establish(std::shared_ptr<Hub> hub, SortableId id, std::int64_t proxyType,
                                   std::string addr, std::optional<std::string> withData) override;
  asio::awaitable<Error> onData(const ClientData& data) override;

 private:
  // Target to client, until the target's end of stream or an error.
  asio::awaitable<void> copyToClient(std::shared_ptr<Hub> hub, SortableId id);

  // The target once dialled; closed when establish ends.
  asio::ip::tcp::socket tcpConn;
  // The first signal ends the connection; senders never wait, and a late
  // signal is dropped.
  SignalQueue<ChanDone, 2> done;
};

// Acts on one text message of the client; runs in the read loop, so the
// client's messages are handled one after another.
asio::awaitable<Error> dispatchDataMessage(std::shared_ptr<Hub> hub, std::string_view message,
                                           const BurrowServerConfig& config);

// The establisher for a proxy type: HttpProxyEst for type 1, a
// DefaultProxyEst for every other.
std::shared_ptr<ProxyEstablish> NewEstablisher(const Hub& hub, std::int64_t proxyType);

// The task of one "est": runs `est` (reserved under the id in the hub by
// dispatch), then says "finish" unless the client ended the connection,
// and frees the id.
asio::awaitable<void> establishProxy(std::shared_ptr<Hub> hub, ProxyRegister proxyMeta,
                                     std::shared_ptr<ProxyEstablish> est);

}  // namespace burrow::tunnel
