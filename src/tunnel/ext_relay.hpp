#pragma once

// One local TCP stream (SOCKS5, CONNECT) on a tunnel of the wire extension
// (docs/extension.md): OPEN, DATA both ways under per-stream credit, and
// FINISH with its reason.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "tunnel/ext_frame.hpp"

namespace burrow::tunnel {

namespace asio = boost::asio;

class RelayConn;
class WebSocketClient;

// What the local program of a `proxyType` stream to `address` gets when the
// server finished the stream with `reason` before it was answered.
std::string FailureReplyFor(std::int64_t proxyType, std::string_view address, FinishReason reason);

// transData on a tunnel of the extension. `first` travels in the OPEN as
// far as the initial credit goes, the rest follows as DATA. With the
// tunnel's early open (SOCKS5 and CONNECT), the local program gets its
// success answer at once; otherwise the server's first data is the answer.
// `failureReply` is for a tunnel lost before the program was answered.
asio::awaitable<Error> RelayExtStream(std::shared_ptr<WebSocketClient> wsc,
                                      std::shared_ptr<RelayConn> conn, std::string first,
                                      std::int64_t proxyType, std::string addr,
                                      std::string failureReply);

}  // namespace burrow::tunnel
