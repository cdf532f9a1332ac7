#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "tunnel/local_http_limits.hpp"

// One connection of the client's plain HTTP proxy port, shared by the
// port's server and its handler. Beast stays in here: only those two
// include it.
namespace burrow::tunnel::httpproxy {

namespace asio = boost::asio;

// One connection of the port, from its first byte to its close. Once the
// handler has taken it over, the request task reads the body from it while
// the tunnel's read loop writes the response into it.
struct LocalConn {
  explicit LocalConn(asio::ip::tcp::socket s);

  // Writes through the response buffer. The first failure sticks: every
  // later write returns it.
  asio::awaitable<Error> Write(std::string_view bytes);

  asio::awaitable<Error> Flush();

  // Write without waiting: what fits the response buffer is buffered, and
  // with nothing buffered the socket takes what it takes at once. Returns
  // how much went (0 while another write holds the turn, or when nothing
  // would go); a failure is set in `err` and sticks as Write's does.
  std::size_t TryWrite(std::string_view bytes, Error& err);

  // Writes `response` when nothing of a response has been written yet, nor
  // has a write failed; true when it did. Waits for a write in progress.
  asio::awaitable<bool> AnswerIfUnanswered(std::string_view response);

  // Up to p.size() bytes of the decoded body; 0 bytes and no error at its
  // end. A request that asked to be told before it sends its body gets
  // "100 Continue" here, unless its response has begun.
  asio::awaitable<std::pair<std::size_t, Error>> ReadBody(std::span<std::uint8_t> p);

  void Close();

  // The tunnel is gone, seen on its read loop, which will never come back
  // to this request: a response that has begun is cut with a reset, so that
  // the local program never takes it for whole (it is framed by the close);
  // one that has not gets `failure` now, if the socket takes it at once.
  // Later writes fail with `why`. Never waits.
  void TunnelLost(std::string_view failure, Error why);

  asio::ip::tcp::socket sock;
  boost::beast::flat_buffer buffer;  // bytes read past what the parser took
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
  bool taken = false;
  bool continueDue = false;
  // The head's deadline passed before the head was complete.
  bool headTimedOut = false;
  // TunnelLost wrote the failure answer.
  bool failureSent = false;

 private:
  asio::awaitable<Error> writeLocked(std::string_view bytes);

  // Sends what is buffered followed by `more`, in one write.
  asio::awaitable<Error> sendLocked(std::string_view more);

  // Keeps the read loop's writes and the request task's own ("100
  // Continue", the final flush) apart.
  AsyncMutex mu;
  std::array<char, kResponseBufferSize> out;
  std::size_t outLen = 0;
  Error writeErr;
  bool wroteAny = false;
};

struct statusText {
  unsigned code;
  std::string_view reason;
};

inline constexpr statusText kForbidden{403, "Forbidden"};
inline constexpr statusText kBadRequest{400, "Bad Request"};
inline constexpr statusText kHeadTooLarge{431, "Request Header Fields Too Large"};
inline constexpr statusText kNotImplemented{501, "Not Implemented"};
inline constexpr statusText kBadGateway{502, "Bad Gateway"};

std::string statusBody(statusText status);

std::string plainResponse(unsigned version, statusText status, std::string_view body,
                          bool headOnly);

// The answer is all the connection gets. Unread request bytes at the close
// would make the system reset the connection, and the local program could
// lose the answer: the connection is closed only once the program has
// ended its side, or after a short wait.
asio::awaitable<void> answerAndClose(LocalConn& c, std::string response);

// The closing half of answerAndClose, for a connection whose answer has
// been written.
asio::awaitable<void> closeAnswered(LocalConn& c);

// The connection a request arrived on, as the handler sees it.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<LocalConn> c) : c_(std::move(c)) {}

  // Answers 403 with the text and closes the connection.
  asio::awaitable<void> RefuseNonProxy();

  // From here on the handler owns the connection and closes it itself.
  std::shared_ptr<LocalConn> TakeOver() {
    c_->taken = true;
    return c_;
  }

 private:
  std::shared_ptr<LocalConn> c_;
};

}  // namespace burrow::tunnel::httpproxy
