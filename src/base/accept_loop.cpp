#include "base/accept_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>


#include "base/affinity.hpp"
#include "base/coro.hpp"
#include "base/logger.hpp"
#include "base/tcp_listen.hpp"

namespace burrow {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The pause after a failure that passes doubles from the first to the
// last value, and starts again at the first after an accept succeeds.
constexpr std::chrono::milliseconds kAcceptBackoffMin = 5ms;
constexpr std::chrono::milliseconds kAcceptBackoffMax = 1s;

// Failures of one accept that leave the listener usable. Asio retries some
// of them itself; they are listed so that none ends a loop.
bool PassingAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

AcceptLoop::AcceptLoop(asio::any_io_executor ex) : ex_(ex), pause_(ex) {}

asio::awaitable<Error> AcceptLoop::Listen(const std::string& address) {
  AssertOnExecutor(ex_);
  if (Error err = co_await ListenOn(acc_, address)) co_return err;
  if (stopped_) acc_.reset();
  co_return Error{};
}

asio::awaitable<AcceptEnd> AcceptLoop::Run(AcceptLoopOptions opts, OnAccept onAccept) {
  AssertOnExecutor(ex_);
  std::chrono::milliseconds backoff = kAcceptBackoffMin;
  // Failed accepts since the last that succeeded.
  std::size_t failed = 0;
  for (;;) {
    if (stopped_ || !acc_) co_return AcceptEnd{.stopped = stopped_, .ec = {}};
    const asio::any_io_executor target = opts.nextExecutor ? opts.nextExecutor() : acc_->get_executor();
    // Not a structured binding (docs/coroutines.md).
    auto accepted = co_await acc_->async_accept(target, kTuple);
    const boost::system::error_code ec = std::get<0>(accepted);
    if (stopped_) co_return AcceptEnd{.stopped = true, .ec = ec};
    if (!ec) {
      backoff = kAcceptBackoffMin;
      if (failed > 0)
        log::Info(opts.logLabel + "accepting again", {{"failed accepts", std::to_string(failed)}});
      failed = 0;
      onAccept(std::move(std::get<1>(accepted)));
      continue;
    }
    if (!opts.retryPassing || !PassingAcceptError(ec)) co_return AcceptEnd{.stopped = false, .ec = ec};
    ++failed;
    log::Error(opts.logLabel + "Accept error: " + ec.message() + "; retrying in " +
               std::to_string(backoff.count()) + "ms");
    pause_.expires_after(backoff);
    co_await pause_.async_wait(kTuple);
    backoff = std::min(backoff * 2, kAcceptBackoffMax);
  }
}

boost::system::error_code AcceptLoop::Stop() {
  AssertOnExecutor(ex_);
  boost::system::error_code ec;
  if (stopped_) return ec;
  stopped_ = true;
  pause_.cancel();
  if (acc_) acc_->close(ec);
  return ec;
}

std::optional<tcp::endpoint> AcceptLoop::Addr() const {
  if (!acc_ || !acc_->is_open()) return std::nullopt;
  boost::system::error_code ec;
  auto ep = acc_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::pair<asio::ip::tcp::socket, boost::system::error_code> MoveToLoop(
    asio::ip::tcp::socket sock, const asio::any_io_executor& ex) {
  using Result = std::pair<asio::ip::tcp::socket, boost::system::error_code>;
  boost::system::error_code ec;
  if (sock.get_executor() == ex) return Result(std::move(sock), ec);
  asio::ip::tcp::socket out(ex);
  const auto local = sock.local_endpoint(ec);
  if (ec) return Result(std::move(out), ec);
  // Taken out of this loop's reactor, then put into the other's.
  const int fd = sock.release(ec);
  if (ec) return Result(std::move(out), ec);
  out.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return Result(std::move(out), ec);
}

}  // namespace burrow
