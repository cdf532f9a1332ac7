#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/signal_queue.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel {

// The completion signal of one relay.
struct Done {
  bool tell = false;  // this side must send "finish"
  Error err;
  // Extension: why, this side's reason when `tell`, the server's otherwise.
  FinishReason reason = FinishReason::Ended;
};

// One local connection from its accept to its close: it owns the socket and
// the signals of its relay. The listener, the relay's tasks and the read
// loop's callbacks hold this object, never the socket alone. One executor.
class RelayConn {
 public:
  explicit RelayConn(asio::ip::tcp::socket socket);

  RelayConn(const RelayConn&) = delete;
  RelayConn& operator=(const RelayConn&) = delete;

  // Closes the socket; a second call does nothing.
  void Close();

  // Closes the socket with a reset (SO_LINGER 0): the local program sees
  // its stream broken, not ended.
  void Reset();

  // Writes `bytes` now if the socket takes them all without waiting (a
  // reply of a few bytes on a socket with nothing else queued does); never
  // blocks. False when not all went.
  bool TryWrite(std::string_view bytes);

  // The tunnel has gone: resets the socket once data has reached the local
  // program; before that, writes `failureReply` and closes.
  void TunnelLost(std::string_view failureReply);

  asio::ip::tcp::socket socket;
  // The first signal ends the relay. Senders never wait (one of them is the
  // read loop of the whole tunnel); room for a late one, which is dropped.
  SignalQueue<Done, 2> done;
  // Set once the server's first data has arrived (or, for a stream that
  // opens early, at once): the server has opened the target then.
  Event opened;
  // Set by TunnelLost.
  bool lost = false;
};

// Joins the local connection `conn` to a new proxy connection of `wsc` and
// relays both ways until either side ends, then tears down: forget the id,
// "finish" when the end came from this side, stop the relay's pump. Never
// closes `conn`; the caller does that after it returns.
//
// Server bytes queue in the connection's own sink; the read loop waits for
// it only once kLegacyQueueBytes are queued. A "finish" from the server lets
// the sink write everything before the relay ends.
//
// `heldBack` holds bytes the local program sent behind its handshake. They
// go to the server only after the server's first "data" for the connection
// has arrived: the server drops data that arrives before it has opened the
// target.
//
// On a tunnel of the extension the stream is relayed by RelayExtStream
// instead (ext_relay.hpp).
//
// `failureReply` is what the local program gets when its stream ends
// before the server's first data (the server's "finish", a failed "est",
// the tunnel lost): the front end's failure answer, or empty for none. A
// tunnel lost after data has flowed resets `conn` instead, so that the
// program never takes a cut transfer for a whole one; the result is then
// TunnelLostError.
asio::awaitable<Error> transData(std::shared_ptr<WebSocketClient> wsc,
                                 std::shared_ptr<RelayConn> conn,
                                 std::optional<std::string> firstSendData,
                                 std::int64_t proxyType, std::string addr,
                                 std::string heldBack, std::string failureReply);

}  // namespace burrow::tunnel
