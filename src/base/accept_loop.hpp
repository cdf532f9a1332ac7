#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace burrow {

// How Run handles accept failures and where accepted sockets go.
struct AcceptLoopOptions {
  // Failures that pass (descriptors, buffers or memory running short, an
  // aborted handshake) pause the loop and are retried, each logged at
  // error level after this label ("http: "). Off: every failure ends the
  // loop.
  bool retryPassing = false;
  std::string logLabel;
  // The executor of each accepted socket; the listener's own when empty.
  std::function<boost::asio::any_io_executor()> nextExecutor;
};

// How Run ended.
struct AcceptEnd {
  // Stop had been called.
  bool stopped = false;
  // The failure of the last accept; none when the loop saw the stop before
  // accepting, or accepted a socket as the listener closed (the socket is
  // dropped).
  boost::system::error_code ec;
};

// A listening socket and the one loop that accepts on it. Used from the
// executor it was made with.
class AcceptLoop {
 public:
  using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

  explicit AcceptLoop(boost::asio::any_io_executor ex);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Listens on `address` (see ListenOn). A Stop while the address was being
  // resolved closes the new listener again; the caller checks Stopped().
  boost::asio::awaitable<Error> Listen(const std::string& address);

  // Accepts until Stop or a failure that ends the loop, handing each
  // socket to `onAccept`.
  boost::asio::awaitable<AcceptEnd> Run(AcceptLoopOptions opts, OnAccept onAccept);

  // Closes the listener, which ends a pending accept, and cuts a retry
  // pause short. Safe to call twice; returns the close failure of the first
  // call, if any.
  boost::system::error_code Stop();
  bool Stopped() const { return stopped_; }

  // The bound address, while listening.
  std::optional<boost::asio::ip::tcp::endpoint> Addr() const;

 private:
  boost::asio::any_io_executor ex_;
  std::optional<boost::asio::ip::tcp::acceptor> acc_;
  boost::asio::steady_timer pause_;
  bool stopped_ = false;
};

// Hands an accepted socket to the loop of `ex`: the same socket when it is
// there already. On failure the socket is closed.
std::pair<boost::asio::ip::tcp::socket, boost::system::error_code> MoveToLoop(
    boost::asio::ip::tcp::socket sock, const boost::asio::any_io_executor& ex);

}  // namespace burrow
