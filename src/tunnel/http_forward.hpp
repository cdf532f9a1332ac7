#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/http_utils.hpp"

namespace burrow::tunnel {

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

}  // namespace burrow::tunnel
