#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/http_utils.hpp"

namespace burrow::tunnel {

extern const Error HttpHeaderEmpty;  // "http header empty"

// Bounds the go-ahead (tag 1) and refusal (tag 2) writes only; the request
// itself has no overall deadline.
inline constexpr std::chrono::seconds kHttpTagWriteTimeout{60};

// The outgoing HTTP client's settings. Connections are kept per event loop,
// at most CurlMulti::kMaxIdleConnections of them idle.
struct HttpClientSettings {
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds idleConnTimeout{90};
  std::chrono::milliseconds expectContinueTimeout{1000};
};

// Where the response goes: the head text first, then the body chunks, each
// at most kCopyChunkBytes long. An error stops the copy.
using ResponseSink = std::function<asio::awaitable<Error>(std::span<const std::uint8_t>)>;

// Performs `req` once with its body read from `body`: no redirect
// followed, no cookie kept, the header fields passed on as given, the proxy
// taken from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case). Fails
// with "transport error: %w" when no response head arrived (the pipe is
// then closed: the client has given up on the body) and with
// "http body copy error: %w" when the body could not be copied; both keep
// their cause.
asio::awaitable<Error> ForwardHttpRequest(const HttpRequestHead& req, std::shared_ptr<BufferedWR> body,
                                          ResponseSink sink, const HttpClientSettings& settings = {});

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
