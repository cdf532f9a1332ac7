/*
 * Carries one HTTP request over a tunnel stream and its response back to the local connection.
 * SetId has to run before response bytes arrive, since it builds the sink that Receive, Drain and
 * Stop use and stores the id put in the frames. Open and SendBody spend send credit on outgoing
 * bytes. Receive charges incoming bytes to the receive window, which is granted back as the sink
 * reports them written, so a slow local program holds the server back.
 */
#include "tunnel/proxy_client_http_ext.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/context.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/local_http_conn.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/websocket_client.hpp"

namespace burrow::tunnel::httpproxy {

namespace {

// The most of a request body read at once: a request holds this buffer for
// its whole body, so it stays below the streams' chunk.
constexpr std::size_t kBodyChunkBytes = 64 * 1024;

// The response side of the local connection as a sink's port.
class localConnPort final : public SinkPort {
 public:
  // Holds a plain reference, so the connection must outlive this port.
  explicit localConnPort(LocalConn& jack) : jack_(jack) {}
  asio::awaitable<Error> WriteAll(std::span<const std::uint8_t> bytes) override {
    co_return co_await jack_.Write(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Most responses fit the connection's buffer: no writer task for them.
  std::size_t TryWrite(std::span<const std::uint8_t> bytes, Error& err) override {
    return jack_.TryWrite(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), err);
  }

 private:
  LocalConn& jack_;
};

}  // namespace

// The credit and the window are built from the members, not from the parameters, which have been
// moved from by then. This relies on the tunnel and the connection being declared before them.
HttpExtStream::HttpExtStream(std::shared_ptr<WebSocketClient> wsc, std::shared_ptr<LocalConn> jack)
    : wsc_(std::move(wsc)),
      jack_(std::move(jack)),
      credit_(jack_->sock.get_executor()),
      window_(wsc_->windowBudget(), wsc_->rtt()) {}

// Not part of the constructor: weak_from_this yields an empty pointer until a shared_ptr owns the
// object, and the callback would then grant nothing.
void HttpExtStream::SetId(const SortableId& id) {
  id_ = id;
  // Weak: a write that completes after the request's end grants nothing.
  StreamSink::OnWritten written = [weak = weak_from_this()](std::size_t n) {
    const auto self = weak.lock();
    if (!self) return;
    // Not every write yields a grant; without one, no credit message is sent.
    if (const std::optional<std::uint32_t> grant = self->window_.Consumed(n))
      self->wsc_->GrantCredit(self->id_, *grant);
  };
  sink_ = std::make_shared<StreamSink>(jack_->sock.get_executor(),
                                       std::make_shared<localConnPort>(*jack_),
                                       std::weak_ptr<void>(jack_), std::move(written));
}

asio::awaitable<Error> HttpExtStream::Open(const std::string& head, const std::string& address) {
  // A head is far below the initial credit; any rest follows as body.
  const std::size_t n = std::min<std::size_t>(head.size(), credit_.Available());
  const std::string first = head.substr(0, n);
  credit_.Spend(n);
  std::string frame;
  EncodeOpenFrame(frame, id_, static_cast<std::uint8_t>(ProxyTypeHttp), false, address, &first);
  Error err = co_await wsc_->TellFrame(frame);
  if (err || n == head.size()) co_return err;
  std::string rest;
  EncodeDataFrame(rest, id_, TagPayload, AsBytes(head).subspan(n));
  co_return co_await wsc_->TellFrame(rest);
}

bool HttpExtStream::Receive(std::span<const std::uint8_t> bytes) {
  // Charged before queueing, so bytes beyond the window are not pushed to the sink.
  if (!window_.Received(bytes.size())) {
    sink_->Stop();
    return false;
  }
  sink_->Push(bytes);
  return true;
}

asio::awaitable<Error> HttpExtStream::SendBody(Event& finished) {
  using namespace asio::experimental::awaitable_operators;
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBodyChunkBytes);
  const Context ctx = Context::Background(jack_->sock.get_executor());
  std::string frame;
  for (;;) {
    // Waits for whichever comes first and then checks both conditions again, since waking up does
    // not tell which one ended the wait.
    while (credit_.Available() == 0 && !finished.IsSet()) {
      auto credit = credit_.WaitForCredit();
      auto ended = finished.Wait();
      auto either = std::move(credit) || std::move(ended);
      co_await std::move(either);
    }
    if (finished.IsSet()) co_return Error{};
    // With 10000 bytes of credit the read asks for at most 10000; with 200000 it asks for 65536.
    // Whatever is read can therefore be sent at once.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(credit_.Available(), kBodyChunkBytes));
    auto [n, err] = co_await jack_->ReadBody({buf.get(), want});
    // Bytes that arrive together with an error are still sent before the error is returned.
    if (n > 0) {
      EncodeDataFrame(frame, id_, TagPayload, {buf.get(), n});
      credit_.Spend(n);
      if (Error werr = co_await wsc_->WriteFrame(ctx, frame)) co_return werr;
    }
    if (err) co_return err;
    if (n == 0) break;
  }
  // Carries no payload, so it spends no credit.
  EncodeDataFrame(frame, id_, static_cast<std::uint8_t>(TagBodyEnd), {});
  co_return co_await wsc_->WriteFrame(ctx, frame);
}

asio::awaitable<void> HttpExtStream::Drain() {
  // A write error is dropped here; the caller learns just that writing is over.
  [[maybe_unused]] Error drained = co_await sink_->Drain();
}

void HttpExtStream::Stop() {
  sink_->Stop();
  credit_.Close();
}

asio::awaitable<Error> HttpExtStream::Finish(FinishReason reason) {
  co_return co_await wsc_->TellFinish(id_, reason);
}

}  // namespace burrow::tunnel::httpproxy
