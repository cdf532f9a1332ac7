/*
 * Runs curl transfers on an Asio loop by letting curl say what to wait for. Add registers a
 * handle, curl then asks for a timeout through onTimer and for sockets through onSocket, and the
 * loop's waits end in act, which tells curl what happened. After that, reap takes finished
 * transfers off the multi handle and calls their owners. The socket and transfer maps are shared
 * by these steps without a lock, so they rely on running on one thread. Once stop has set `down`,
 * nothing new is armed or added.
 */
#include "base/curl_multi.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/curl_library.hpp"
#include "base/logger.hpp"

namespace burrow {

namespace {

class curlCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int ev) const override {
    return Curl().easy_strerror(static_cast<CURLcode>(ev));
  }
};

// Loops on several threads may ask for their first driver at the same time, so the process-wide
// setup goes through call_once. For() runs it before the service, and with it the multi handle, is
// made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { Curl().global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const boost::system::error_category& CurlCategory() {
  // One instance serves the whole program, because error codes compare their categories by
  // address.
  static const curlCategory category;
  return category;
}

boost::system::error_code MakeCurlErrorCode(CURLcode code) {
  return {static_cast<int>(code), CurlCategory()};
}

// CURLE_OK is 0, so it gives an empty Error whatever `detail` says.
Error CurlError(CURLcode code, std::string_view detail) {
  std::string text = detail.empty() ? std::string(Curl().easy_strerror(code)) : std::string(detail);
  return Error::FromCode(MakeCurlErrorCode(code), std::move(text));
}

asio::execution_context::id CurlMulti::id;

struct CurlMulti::Impl {
  // One socket curl asked us to watch. Asio only borrows the descriptor:
  // curl opened it and curl closes it, so it is released, never closed.
  struct Socket {
    Socket(asio::io_context& io, curl_socket_t s) : fd(io), native(s) {}
    asio::posix::stream_descriptor fd;
    curl_socket_t native;
    int want = CURL_POLL_NONE;
    // These flags keep at most one wait pending per direction, however often curl repeats its
    // wish.
    bool waitingIn = false;
    bool waitingOut = false;
    // Set when curl drops the socket. A handler may still be queued then, and the descriptor
    // number may soon belong to another connection.
    bool gone = false;
  };

  explicit Impl(asio::io_context& io) : io(io), timer(io), multi(Curl().multi_init()) {
    Curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    Curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    Curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    Curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    Curl().multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }

  ~Impl() { stop(); }

  // Drops every transfer and socket; curl closes its connections last.
  void stop() {
    if (down) return;
    // Set before curl is called again: removing handles and the cleanup can invoke onSocket and
    // onTimer, which must not arm anything now.
    down = true;
    timer.cancel();
    // Emptying the member first means that a Remove() made while the callbacks are destroyed finds
    // no entry and leaves the multi handle alone.
    auto dropped = std::move(transfers);
    transfers.clear();
    for (auto& [easy, done] : dropped) Curl().multi_remove_handle(multi, easy);
    // Asio has to let go of the descriptors before multi_cleanup closes them.
    for (auto& [s, sock] : sockets) forgetSocket(*sock);
    sockets.clear();
    Curl().multi_cleanup(multi);
    multi = nullptr;
    // The callbacks may own objects whose destructors call Remove(); by now
    // that finds nothing.
    dropped.clear();
  }

  static int onSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(s);
    // Handled ahead of the `down` check, so that a descriptor curl is about to close is released
    // even during stop. Handlers still queued keep the Socket alive through their own pointer.
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets.end()) {
        forgetSocket(*it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    if (self->down) return 0;
    std::shared_ptr<Socket> sock;
    if (it == self->sockets.end()) {
      sock = std::make_shared<Socket>(self->io, s);
      boost::system::error_code ec;
      sock->fd.assign(s, ec);
      if (ec) {
        sock->fd.release();
        // Tells curl that this socket cannot be watched.
        return -1;
      }
      self->sockets.emplace(s, sock);
    } else {
      sock = it->second;
    }
    sock->want = what;
    self->arm(sock);
    return 0;
  }

  static void forgetSocket(Socket& sock) {
    sock.gone = true;
    // Cancels the pending waits, which then see `gone`.
    sock.fd.release();
  }

  // Waits for the readiness curl wants. A wait that is still pending from
  // an earlier want is left alone: it fires once and is not renewed unless
  // curl still wants that direction.
  void arm(const std::shared_ptr<Socket>& sock) {
    using Wait = asio::posix::descriptor_base;
    waitFor(sock, sock->waitingIn, CURL_POLL_IN, CURL_CSELECT_IN, Wait::wait_read);
    waitFor(sock, sock->waitingOut, CURL_POLL_OUT, CURL_CSELECT_OUT, Wait::wait_write);
  }

  // `waiting` is the socket's flag for this direction; the handler holds the
  // socket, so the flag outlives the wait.
  void waitFor(const std::shared_ptr<Socket>& sock, bool& waiting, int direction, int event,
               asio::posix::descriptor_base::wait_type type) {
    // The wish is a bit mask: CURL_POLL_INOUT is 3, which contains both CURL_POLL_IN (1) and
    // CURL_POLL_OUT (2), so arm starts two waits for it.
    if (!(sock->want & direction) || waiting) return;
    waiting = true;
    sock->fd.async_wait(type,
                        [this, sock, &waiting, direction, event](boost::system::error_code ec) {
                          // Cleared before ready, or the arm that follows would take this finished
                          // wait for a pending one.
                          waiting = false;
                          ready(sock, ec, direction, event);
                        });
  }

  void ready(const std::shared_ptr<Socket>& sock, boost::system::error_code ec, int direction,
             int event) {
    if (down || sock->gone || ec == asio::error::operation_aborted) return;
    // curl may have changed its wish while the wait was pending; readiness it no longer wants is
    // dropped.
    if (!(sock->want & direction)) return;
    // A failed wait is passed on as an error event, leaving it to curl to find the cause on the
    // socket.
    act(sock->native, ec ? CURL_CSELECT_ERR : event);
    // act may have run onSocket for this very socket, so `gone` and `want` are read afresh. After
    // an error the wait is not renewed here, which avoids spinning on a broken descriptor.
    if (!ec && !sock->gone) arm(sock);
  }

  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (self->down) return 0;
    // curl passes -1 to delete its timer.
    if (timeoutMs < 0) {
      self->timer.cancel();
      return 0;
    }
    // curl must not be re-entered from its own callback: even a zero
    // timeout goes through the loop.
    self->timer.expires_after(std::chrono::milliseconds(timeoutMs));
    self->timer.async_wait([self](boost::system::error_code ec) {
      // A cancelled wait arrives with `ec` set and must not count as a timeout.
      if (ec || self->down) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Both socket events and timeouts enter curl here. Transfers can end during the call, so the
  // finished ones are collected straight after it.
  void act(curl_socket_t s, int event) {
    int running = 0;
    Curl().multi_socket_action(multi, s, event, &running);
    reap();
  }

  // Hands ended transfers to their owners, after they left the multi handle.
  void reap() {
    // Callbacks wait until curl's queue is drained, since they may call Add or Remove and so
    // change `transfers`.
    std::vector<std::pair<Done, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The handle and result are copied out first, because removing the handle invalidates `msg`.
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      Curl().multi_remove_handle(multi, easy);
      auto it = transfers.find(easy);
      if (it == transfers.end()) continue;
      ended.emplace_back(std::move(it->second), result);
      transfers.erase(it);
    }
    for (auto& [done, result] : ended) {
      if (done) done(result);
    }
  }

  asio::io_context& io;
  asio::steady_timer timer;
  CURLM* multi;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, Done> transfers;
  bool down = false;
};

CurlMulti::CurlMulti(asio::io_context& io)
    : asio::execution_context::service(io), impl_(std::make_unique<Impl>(io)) {}

CurlMulti::~CurlMulti() = default;

CurlMulti& CurlMulti::For(const asio::any_io_executor& ex) {
  globalInit();
  using IoExecutor = asio::io_context::executor_type;
  // target() matches the exact executor type, so the plain executor and a strand of it are tried
  // separately; anything else is fatal.
  if (const auto* plain = ex.target<IoExecutor>()) return asio::use_service<CurlMulti>(plain->context());
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>())
    return asio::use_service<CurlMulti>(strand->get_inner_executor().context());
  log::Fatal("curl driver needs an io_context executor");
}

Error CurlMulti::Add(CURL* easy, Done done) {
  if (impl_->down) return Error::New("curl driver stopped");
  auto [it, fresh] = impl_->transfers.emplace(easy, std::move(done));
  if (!fresh) return Error::New("curl transfer already running");
  // Adding only makes curl request a timeout through onTimer. The transfer starts when that timer
  // fires, which is why `done` cannot run in here.
  CURLMcode mc = Curl().multi_add_handle(impl_->multi, easy);
  if (mc != CURLM_OK) {
    impl_->transfers.erase(easy);
    return Error::New(std::string("curl multi: ") + Curl().multi_strerror(mc));
  }
  return {};
}

bool CurlMulti::Remove(CURL* easy) {
  auto it = impl_->transfers.find(easy);
  if (it == impl_->transfers.end()) return false;
  // Keeps the callback alive until the handle has left curl. What it owns is destroyed on return,
  // when a nested Remove() for this handle finds nothing.
  Done dropped = std::move(it->second);
  impl_->transfers.erase(it);
  Curl().multi_remove_handle(impl_->multi, easy);
  return true;
}

std::size_t CurlMulti::Running() const { return impl_->transfers.size(); }

// Asio calls this before it destroys its services; the later stop() from ~Impl then returns at
// once.
void CurlMulti::shutdown() { impl_->stop(); }

}  // namespace burrow
