#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/establisher.hpp"
#include "tunnel/ext_stream.hpp"
#include "tunnel/flow_window.hpp"

namespace burrow::tunnel {

class Hub;

// A forwarded HTTP request (proxy type 1) on a stream of the wire
// extension: the messages of HttpProxyEst as frames. The request body
// comes as DATA under the stream's receive window and is granted back as
// the HTTP client reads it; the response goes as DATA under the client's
// credit. On the hub's executor.
class ExtHttpEst final : public ProxyEstablish,
                         public ExtStream,
                         public std::enable_shared_from_this<ExtHttpEst> {
 public:
  static std::shared_ptr<ExtHttpEst> New(std::shared_ptr<Hub> hub, SortableId id);
  // Use New.
  ExtHttpEst(std::shared_ptr<Hub> hub, SortableId id);

  // Ends the request: the body sees its end and the response stops.
  Error Close(bool tell) override;
  // `header`: the request head the OPEN carried.
  asio::awaitable<Error> establish(std::shared_ptr<Hub> hub, SortableId id, std::int64_t proxyType,
                                   std::string addr, std::optional<std::string> header) override;
  asio::awaitable<Error> onData(const ClientData& data) override;

  // Tag 3 ends the body; any other tag is body.
  void OnData(std::uint8_t tag, std::span<const std::uint8_t> bytes) override;
  void OnCredit(std::uint64_t n) override;
  void OnFinish(FinishReason reason) override;
  FinishReason EndReason() const override { return reason_; }

 private:
  asio::awaitable<Error> serve(const std::string& header);
  // One piece of the response, in frames as the credit allows.
  asio::awaitable<Error> sendResponse(std::span<const std::uint8_t> bytes);
  asio::awaitable<Error> sendTag(std::int64_t tag);
  void consumed(std::size_t n);
  void stop(FinishReason reason);

  // First: the window below gives its growth back to the hub's budget.
  std::shared_ptr<Hub> hub_;
  SortableId id_;
  RecvWindow window_;
  SendCredit credit_;
  std::shared_ptr<BufferedWR> body_;
  // Ends the response; writes are not raced with it, only checked between
  // frames, since a write cut short would close the whole tunnel.
  Context stopped_;
  bool byClient_ = false;
  FinishReason reason_ = FinishReason::Ended;
  std::string frame_;  // reused by every response frame
};

}  // namespace burrow::tunnel
