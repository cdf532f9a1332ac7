/*
 * Runs one HTTP request through an HttpExchange and streams the answer into the sink, head first
 * and then body chunks. Failures before the response head is complete return as "transport error"
 * and close the request body; later ones return as "http body copy error", when the sink may
 * already hold part of the response.
 */
#include "tunnel/http_forward.hpp"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/curl_multi.hpp"
#include "base/go_quote.hpp"
#include "tunnel/http_exchange.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/limits.hpp"

namespace burrow::tunnel {

asio::awaitable<Error> ForwardHttpRequest(const HttpRequestHead& req, std::shared_ptr<BufferedWR> body,
                                          ResponseSink sink, const HttpClientSettings& settings) {
  const auto ex = co_await asio::this_coro::executor;
  if (req.Scheme != "http" && req.Scheme != "https") {
    body->Close();
    co_return Error::Wrap("transport error: ", Error::New("unsupported protocol scheme " + GoQuote(req.Scheme)));
  }

  // A head that states no length may still come with a body (a chunked
  // one): the first chunk, or the end marker, tells.
  bool withBody = false;
  if (req.Method != "HEAD") {
    if (req.ContentLength && *req.ContentLength > 0) {
      withBody = true;
    } else {
      co_await body->WaitReadable();
      // Nothing buffered after the wait means the end came first, so the request goes out without
      // a body.
      withBody = body->Buffered() > 0;
    }
  }

  const bool askGzip = ClientAsksGzip(req);
  auto exchange = std::make_shared<HttpExchange>(ex, body, settings);
  if (Error err = exchange->Start(req, withBody, askGzip)) {
    body->Close();
    co_return Error::Wrap("transport error: ", err);
  }
  while (!exchange->Head().Complete() && !exchange->Finished()) co_await exchange->Wait();
  if (!exchange->Head().Complete()) {
    body->Close();
    Error cause = exchange->Failure();
    // A transfer can finish with CURLE_OK and still no complete head; Failure() is then empty, and
    // the caller would take it for success.
    if (!cause) cause = CurlError(CURLE_GOT_NOTHING);
    co_return Error::Wrap("transport error: ", cause);
  }

  exchange->Head().DropFraming(askGzip);
  std::string text;
  HttpRespHeader(text, exchange->Head().Head());
  co_await sink(AsBytes(text));

  std::string chunk;
  for (;;) {
    if (exchange->TakeChunk(chunk, kCopyChunkBytes)) {
      if (Error err = co_await sink(AsBytes(chunk))) {
        exchange->stop();
        co_return Error::Wrap("http body copy error: ", err);
      }
      continue;
    }
    // Tested only once TakeChunk finds nothing: a finished transfer can still hold unread bytes,
    // and those received before a failure are delivered too.
    if (exchange->Finished()) break;
    co_await exchange->Wait();
  }
  if (Error err = exchange->Failure()) co_return Error::Wrap("http body copy error: ", err);
  co_return Error{};
}

}  // namespace burrow::tunnel
