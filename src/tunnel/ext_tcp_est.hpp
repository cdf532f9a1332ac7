#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/signal_queue.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/establisher.hpp"
#include "tunnel/ext_stream.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/stream_sink.hpp"

namespace burrow::tunnel {

class Hub;

// The client sent more than the credit it was given.
extern const Error ErrFlowViolation;  // "stream sent beyond its credit"

// How long what the client sent before its FINISH may take to reach a
// target that reads slowly; then the target is closed all the same.
inline constexpr std::chrono::seconds kFinishDrainTimeout{30};

// A TCP stream of the wire extension (every proxy type but 1). From the
// OPEN on, what the client sends is queued for the target under the
// stream's receive window, so DATA that comes during the dial waits
// without holding up the tunnel; the dial starts the queue. The target's
// bytes go back under the client's credit. On the hub's executor.
class ExtTcpEst final : public ProxyEstablish,
                        public ExtStream,
                        public std::enable_shared_from_this<ExtTcpEst> {
 public:
  // `early`: the client has answered its program, so no reply is sent.
  // `first`: the OPEN's bytes for the target, written right after the
  // dial; they count against the window like DATA.
  static std::shared_ptr<ExtTcpEst> New(std::shared_ptr<Hub> hub, SortableId id, bool early,
                                        std::span<const std::uint8_t> first);
  // Use New.
  ExtTcpEst(std::shared_ptr<Hub> hub, SortableId id, bool early);

  // The end of the tunnel or a JSON "finish": the target is closed at once.
  Error Close(bool tell) override;
  asio::awaitable<Error> establish(std::shared_ptr<Hub> hub, SortableId id, std::int64_t proxyType,
                                   std::string addr, std::optional<std::string> withData) override;
  // A JSON "data" for this stream counts as DATA.
  asio::awaitable<Error> onData(const ClientData& data) override;

  void OnData(std::uint8_t tag, std::span<const std::uint8_t> bytes) override;
  void OnCredit(std::uint64_t n) override;
  void OnFinish(FinishReason reason) override;
  FinishReason EndReason() const override { return reason_; }

 private:
  // What ended the stream; the first one counts.
  struct End {
    bool byClient = false;
    // The client's FINISH: what it sent still goes to the target.
    bool drain = false;
    FinishReason reason = FinishReason::Ended;
    Error err;
  };

  asio::awaitable<void> copyToClient();
  asio::awaitable<Error> finish(End end);
  void written(std::size_t n);

  // First: the window below gives its growth back to the hub's budget.
  std::shared_ptr<Hub> hub_;
  SortableId id_;
  bool early_;
  asio::ip::tcp::socket tcpConn;
  RecvWindow window_;
  SendCredit credit_;
  std::shared_ptr<StreamSink> sink_;
  // Ends the target-to-client pump.
  Context pumpCtx_;
  SignalQueue<End, 2> done;
  bool ended_ = false;
  bool draining_ = false;
  FinishReason reason_ = FinishReason::Ended;
};

}  // namespace burrow::tunnel
