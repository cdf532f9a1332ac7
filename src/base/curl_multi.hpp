#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace boost::asio {
class io_context;
}

namespace burrow {

namespace asio = boost::asio;

// curl's result codes as error codes, so that an Error made from one can
// still be recognised by its code after it has been wrapped.
const boost::system::error_category& CurlCategory();
boost::system::error_code MakeCurlErrorCode(CURLcode code);
// An error carrying `code`; its text is `detail` when curl left one (the
// error buffer), otherwise curl's text for the code.
Error CurlError(CURLcode code, std::string_view detail = {});

// Drives libcurl easy handles from one io_context through one multi handle:
// curl's sockets are watched with the event loop's reactor and its timeouts
// with a timer, so no call ever blocks the loop. One driver exists per
// io_context (an Asio service); the connection cache, DNS cache and
// connection limit belong to it.
//
// Every operation and every callback runs on the thread that runs the
// io_context; a driver is never touched from another thread. curl's easy
// callbacks run inside the driver and must neither block nor call back into
// the driver (Add or Remove).
class CurlMulti final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Idle connections kept for reuse, per driver.
  static constexpr long kMaxIdleConnections = 100;

  // Called once when a transfer ends by itself, with curl's result. The
  // handle has already left the driver, so it may be cleaned up here.
  using Done = std::function<void(CURLcode)>;

  explicit CurlMulti(asio::io_context& io);
  ~CurlMulti() override;
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // The driver of the io_context behind `ex` (its plain executor or a
  // strand of it), made on first use.
  static CurlMulti& For(const asio::any_io_executor& ex);

  // Starts a configured easy handle. `done` runs later, never from inside
  // this call.
  Error Add(CURL* easy, Done done);

  // Ends a transfer that has not completed; its `done` is dropped without
  // being called. False when the handle is not running here.
  bool Remove(CURL* easy);

  // Transfers started and not yet ended or removed.
  std::size_t Running() const;

 private:
  void shutdown() override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace burrow
