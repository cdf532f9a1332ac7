#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/curl_multi.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "tunnel/buffered_reader_writer.hpp"
#include "tunnel/dial_watch.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/http_utils.hpp"

namespace burrow::tunnel {

// One request in flight: the easy handle, its callbacks and what they
// collected for the forwarding coroutine. curl's callbacks only record and
// wake; everything that waits happens in the coroutine.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
 public:
  HttpExchange(const asio::any_io_executor& ex, std::shared_ptr<BufferedWR> body,
               const HttpClientSettings& settings);
  ~HttpExchange();

  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  Error Start(const HttpRequestHead& req, bool withBody, bool askGzip);

  // Returns once something may have changed.
  asio::awaitable<void> Wait();

  bool Finished() const { return finished_; }
  ResponseHeadReader& Head() { return head_; }

  // Why the transfer failed, or no error.
  Error Failure() const;

  // Moves up to `max` response bytes into `out`; false when none are there.
  bool TakeChunk(std::string& out, std::size_t max);

  // Ends the transfer where it stands.
  void stop();

 private:
  void notify() { changed_.Set(); }
  void finish(CURLcode result, Error abortErr);

  // Runs from the loop, never inside curl.
  void resumeSend();
  void resumeReceive();

  // The transfer has left the driver: no more bounds, no more watching.
  void ended();

  // The connect phase's bounds: the dial from the start, the TLS handshake
  // from the dial's end.
  void boundConnectPhase(std::chrono::steady_clock::time_point until);
  void onDialled();
  void connectPhaseExpired();

  static int onSocketOpened(void* userp, curl_socket_t fd, curlsocktype purpose);
  static size_t onHeader(char* p, size_t size, size_t n, void* userp);
  static size_t onWrite(char* p, size_t size, size_t n, void* userp);
  static size_t onRead(char* buf, size_t size, size_t n, void* userp);

  asio::any_io_executor ex_;
  CurlMulti& multi_;
  std::shared_ptr<BufferedWR> body_;
  HttpClientSettings settings_;
  Event changed_;  // set by the callbacks, reset by Wait()
  asio::steady_timer watchdog_;

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  bool tls_ = false;
  bool dialled_ = false;
  DialWatch dialWatch_;

  bool running_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  Error abortErr_;

  std::optional<std::int64_t> bodyLeft_;  // of a stated length
  std::int64_t declaredLength_ = 0;
  bool shortBody_ = false;
  bool sendPaused_ = false;
  bool recvPaused_ = false;
  bool resumePosted_ = false;

  ResponseHeadReader head_;
  std::string pending_;
};

}  // namespace burrow::tunnel
