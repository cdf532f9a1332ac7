#include "tunnel/http_exchange.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "base/curl_library.hpp"
#include "base/env.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/version.hpp"

namespace burrow::tunnel {

namespace {

// Response bytes taken from curl and not yet written to the tunnel. Past
// this, curl stops receiving until the tunnel has caught up, so a slow
// tunnel holds the target back instead of filling memory.
constexpr std::size_t kResponseBacklog = 2 * kCopyChunkBytes;

std::string userAgent() { return "burrow/" + std::string(kReleaseText); }

}  // namespace

HttpExchange::HttpExchange(const asio::any_io_executor& ex, std::shared_ptr<BufferedWR> body,
                           const HttpClientSettings& settings)
    : ex_(ex),
      multi_(CurlMulti::For(ex)),
      body_(std::move(body)),
      settings_(settings),
      changed_(ex),
      watchdog_(ex),
      dialWatch_(ex, [this] { onDialled(); }) {}

HttpExchange::~HttpExchange() {
  body_->OnUpdate(nullptr);
  stop();
  if (easy_) Curl().easy_cleanup(easy_);
  Curl().slist_free_all(headers_);
}

asio::awaitable<void> HttpExchange::Wait() {
  co_await changed_.Wait();
  changed_.Reset();
}

Error HttpExchange::Failure() const {
  if (abortErr_) return abortErr_;
  if (shortBody_)
    return CurlError(CURLE_ABORTED_BY_CALLBACK,
                     fmt::format("http: ContentLength={} with Body length {}", declaredLength_,
                                 declaredLength_ - *bodyLeft_));
  if (!finished_ || result_ == CURLE_OK) return {};
  return CurlError(result_, errbuf_.data());
}

bool HttpExchange::TakeChunk(std::string& out, std::size_t max) {
  if (pending_.empty()) return false;
  std::size_t n = std::min(max, pending_.size());
  out.assign(pending_, 0, n);
  pending_.erase(0, n);
  resumeReceive();
  return true;
}

void HttpExchange::stop() {
  if (!running_) return;
  multi_.Remove(easy_);
  ended();
}

void HttpExchange::ended() {
  running_ = false;
  watchdog_.cancel();
  dialWatch_.Close();
}

void HttpExchange::finish(CURLcode result, Error abortErr) {
  finished_ = true;
  result_ = result;
  abortErr_ = std::move(abortErr);
  notify();
}

void HttpExchange::resumeSend() {
  resumePosted_ = false;
  if (!running_ || !sendPaused_) return;
  sendPaused_ = false;
  Curl().easy_pause(easy_, recvPaused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void HttpExchange::resumeReceive() {
  if (!running_ || !recvPaused_ || pending_.size() >= kResponseBacklog) return;
  recvPaused_ = false;
  Curl().easy_pause(easy_, sendPaused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

void HttpExchange::boundConnectPhase(std::chrono::steady_clock::time_point until) {
  watchdog_.expires_at(until);
  watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->connectPhaseExpired();
  });
}

void HttpExchange::onDialled() {
  dialled_ = true;
  if (tls_) {
    boundConnectPhase(std::chrono::steady_clock::now() + settings_.tlsHandshakeTimeout);
  } else {
    watchdog_.cancel();
  }
}

void HttpExchange::connectPhaseExpired() {
  // A bound replaced after its wait had already ended.
  if (!running_ || std::chrono::steady_clock::now() < watchdog_.expiry()) return;
  curl_off_t pretransferUs = 0;
  Curl().easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
  if (pretransferUs > 0) return;  // the request is on its way: no more bounds
  stop();
  if (dialled_) {
    finish(CURLE_OK, Error::New("tls handshake timeout"));
  } else {
    finish(CURLE_OK, CurlError(CURLE_OPERATION_TIMEDOUT,
                               fmt::format("connect timed out after {} ms", settings_.connectTimeout.count())));
  }
}

int HttpExchange::onSocketOpened(void* userp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<HttpExchange*>(userp)->dialWatch_.Add(fd);
  return CURL_SOCKOPT_OK;
}

size_t HttpExchange::onHeader(char* p, size_t size, size_t n, void* userp) {
  auto* self = static_cast<HttpExchange*>(userp);
  bool before = self->head_.Complete();
  self->head_.AddLine(std::string_view(p, size * n));
  if (!before && self->head_.Complete()) self->notify();
  return size * n;
}

size_t HttpExchange::onWrite(char* p, size_t size, size_t n, void* userp) {
  auto* self = static_cast<HttpExchange*>(userp);
  if (self->pending_.size() >= kResponseBacklog) {
    self->recvPaused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->pending_.append(p, size * n);
  self->notify();
  return size * n;
}

size_t HttpExchange::onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* self = static_cast<HttpExchange*>(userp);
  size_t room = size * n;
  if (self->bodyLeft_) {
    if (*self->bodyLeft_ <= 0) return 0;
    room = std::min<size_t>(room, static_cast<size_t>(*self->bodyLeft_));
  }
  auto got = self->body_->TryRead(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf), room));
  if (!got) {
    self->sendPaused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  if (got->err) {
    if (!self->bodyLeft_) return 0;  // the body is complete
    // The body ended short of its stated length: the request cannot be
    // completed.
    self->shortBody_ = true;
    return CURL_READFUNC_ABORT;
  }
  if (self->bodyLeft_) *self->bodyLeft_ -= static_cast<std::int64_t>(got->n);
  return got->n;
}

Error HttpExchange::Start(const HttpRequestHead& req, bool withBody, bool askGzip) {
  easy_ = Curl().easy_init();
  if (!easy_) return Error::New("curl easy handle unavailable");
  tls_ = req.Scheme == "https";

  // Every field goes out as given; the framing is the client's own.
  for (const auto& f : req.Header) {
    if (f.Name == "Content-Length") continue;
    for (const auto& v : f.Values) {
      // An empty User-Agent asks for none at all.
      if (v.empty() && f.Name == "User-Agent") continue;
      // "Name;" is curl's way of sending a field with an empty value.
      std::string line = v.empty() ? f.Name + ";" : f.Name + ": " + v;
      headers_ = Curl().slist_append(headers_, line.c_str());
    }
  }
  // Keep curl from adding fields of its own beyond the framing.
  if (!HeaderGet(req.Header, "Accept")) headers_ = Curl().slist_append(headers_, "Accept:");
  if (!HeaderGet(req.Header, "Expect")) headers_ = Curl().slist_append(headers_, "Expect:");

  Curl().easy_setopt(easy_, CURLOPT_URL, req.Url.c_str());
  Curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  Curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
  Curl().easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Curl().easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!HeaderGet(req.Header, "User-Agent")) Curl().easy_setopt(easy_, CURLOPT_USERAGENT, userAgent().c_str());
  if (askGzip) Curl().easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");

  // curl bounds dial and TLS handshake together; the watchdog bounds each.
  Curl().easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((settings_.connectTimeout + settings_.tlsHandshakeTimeout).count()));
  Curl().easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.keepAlive.count()));
  Curl().easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.keepAlive.count()));
  Curl().easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleConnTimeout.count()));
  Curl().easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(settings_.expectContinueTimeout.count()));
  Curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);

  // Read here rather than by curl, which looks at no upper-case HTTP_PROXY
  // and prefers lower case. An empty proxy also stops curl's own lookup.
  std::string proxy = env::GetEitherCase(tls_ ? "HTTPS_PROXY" : "HTTP_PROXY");
  std::string noProxy = env::GetEitherCase("NO_PROXY");
  Curl().easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  Curl().easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.c_str());

  if (req.Method == "HEAD") {
    Curl().easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    Curl().easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    // Without a stated length the body goes chunked.
    if (req.ContentLength) {
      bodyLeft_ = *req.ContentLength;
      declaredLength_ = *req.ContentLength;
    }
    Curl().easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLeft_.value_or(-1)));
  } else if (req.Method == "GET") {
    Curl().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    // Other methods state their empty body, as servers expect of them.
    Curl().easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    Curl().easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  }

  Curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpExchange::onHeader);
  Curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpExchange::onWrite);
  Curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  Curl().easy_setopt(easy_, CURLOPT_READFUNCTION, &HttpExchange::onRead);
  Curl().easy_setopt(easy_, CURLOPT_READDATA, this);
  Curl().easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &HttpExchange::onSocketOpened);
  Curl().easy_setopt(easy_, CURLOPT_SOCKOPTDATA, this);

  // A paused upload resumes from the loop once the client's next body chunk
  // (or its end) arrives.
  body_->OnUpdate([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->sendPaused_ || self->resumePosted_) return;
    self->resumePosted_ = true;
    asio::post(self->ex_, [weak] {
      if (auto self = weak.lock()) self->resumeSend();
    });
  });

  if (Error err = multi_.Add(easy_, [this](CURLcode result) {
        ended();
        finish(result, {});
      }))
    return err;
  running_ = true;
  boundConnectPhase(std::chrono::steady_clock::now() + settings_.connectTimeout);
  return {};
}

}  // namespace burrow::tunnel
