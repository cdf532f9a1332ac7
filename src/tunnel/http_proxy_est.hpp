#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/establisher.hpp"

namespace burrow::tunnel {

class Hub;

extern const Error HttpHeaderEmpty;  // "http header empty"

// Bounds the go-ahead (tag 1) and refusal (tag 2) writes only; the request
// itself has no overall deadline.
inline constexpr std::chrono::seconds kHttpTagWriteTimeout{60};

// The establisher of forwarded HTTP requests (proxy type 1): performs the
// request whose head came with the "est" and streams the response back.
class HttpProxyEst : public ProxyEstablish, public std::enable_shared_from_this<HttpProxyEst> {
 public:
  // Closes the pipe: the request sees the end of its body. `tell` makes no
  // difference.
  Error Close(bool tell) override;
  // `addr` is not used: the target comes from the request itself.
  asio::awaitable<Error> establish(std::shared_ptr<Hub> hub, SortableId id, std::int64_t proxyType,
                                   std::string addr, std::optional<std::string> header) override;
  // Tag 3 closes the pipe; any other tag writes into it, which fails with
  // WriteAfterBufferClosed once it is closed.
  asio::awaitable<Error> onData(const ClientData& data) override;

 private:
  asio::awaitable<Error> serve(std::shared_ptr<Hub> hub, SortableId id, const std::string& header);

  std::shared_ptr<BufferedWR> bodyReadCloser;
};

std::shared_ptr<ProxyEstablish> NewHttpProxyEst();

}  // namespace burrow::tunnel
