#pragma once

// One request of the plain HTTP port on a tunnel of the wire extension: the
// OPEN with the head, the body as DATA under the stream's credit, and the
// response through a sink that grants the window back as it is written.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/event.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/stream_sink.hpp"

namespace burrow::tunnel {
class WebSocketClient;
}

namespace burrow::tunnel::httpproxy {

namespace asio = boost::asio;

struct LocalConn;

class HttpExtStream : public std::enable_shared_from_this<HttpExtStream> {
 public:
  HttpExtStream(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<LocalConn> jack);

  // Before the OPEN: the id the stream is registered under.
  void SetId(const SortableId& id);

  // The OPEN of type 1 for `address`, the head as its first bytes.
  asio::awaitable<Error> Open(const std::string& head, const std::string& address);

  // Response bytes from the server, queued for the local program. False
  // when they go beyond the window: the server broke the flow control.
  [[nodiscard]] bool Receive(std::span<const std::uint8_t> bytes);
  void Grant(std::uint64_t increment) { credit_.Grant(increment); }

  // The decoded body as DATA frames within the credit, then the body's
  // end (tag 3). Gives up without an error once `finished` is set.
  asio::awaitable<Error> SendBody(Event& finished);

  // Returns once the response queued so far is written (or failed).
  asio::awaitable<void> Drain();
  // Drops what is queued; no more is written.
  void Stop();

  asio::awaitable<Error> Finish(FinishReason reason);

 private:
  // Declared first: the window refers into the tunnel.
  std::shared_ptr<WebSocketClient> wsc_;
  std::shared_ptr<LocalConn> jack_;
  SortableId id_;
  SendCredit credit_;
  RecvWindow window_;
  std::shared_ptr<StreamSink> sink_;
};

}  // namespace burrow::tunnel::httpproxy
