/*
 * Serves one forwarded HTTP request over a shared tunnel. establish registers the stream, sends
 * the accept tag, parses the head and forwards the request, while OnData, OnCredit and OnFinish
 * feed it from outside. Body bytes pass window_ into body_, and reading them out may return credit
 * to the client; response bytes leave through sendResponse as credit_ permits. Both directions end
 * in stop, which keeps the first reason it is given.
 */
#include "tunnel/ext_http_est.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "tunnel/ext_tcp_est.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/http_proxy_est.hpp"
#include "tunnel/http_utils.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel {

// hub is already moved from when the later members are built, so they read hub_.
ExtHttpEst::ExtHttpEst(std::shared_ptr<Hub> hub, SortableId id)
    : hub_(std::move(hub)),
      id_(id),
      window_(hub_->windowBudget(), hub_->rtt()),
      credit_(hub_->WsConn->get_executor()),
      body_(NewBufferWR(hub_->WsConn->get_executor())),
      stopped_(Context::WithCancel(hub_->WsConn->get_executor())) {}

std::shared_ptr<ExtHttpEst> ExtHttpEst::New(std::shared_ptr<Hub> hub, SortableId id) {
  auto est = std::make_shared<ExtHttpEst>(std::move(hub), id);
  // body_ belongs to est and keeps this callback, so a strong pointer would form a cycle and
  // neither would be freed.
  const std::weak_ptr<ExtHttpEst> weak = est;
  est->body_->OnConsumed([weak](std::size_t n) {
    if (const auto self = weak.lock()) self->consumed(n);
  });
  return est;
}

void ExtHttpEst::stop(FinishReason reason) {
  if (stopped_.Done()) return;
  reason_ = reason;
  body_->Close();
  credit_.Close();
  stopped_.Cancel();
}

Error ExtHttpEst::Close(bool /*tell*/) {
  byClient_ = true;
  stop(FinishReason::Ended);
  return {};
}

void ExtHttpEst::OnFinish(FinishReason reason) {
  byClient_ = true;
  stop(reason);
}

void ExtHttpEst::OnCredit(std::uint64_t n) { credit_.Grant(n); }

void ExtHttpEst::OnData(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  if (stopped_.Done()) return;
  // Only the body ends here; stopped_ is left alone, so the response goes on.
  if (tag == TagBodyEnd) {
    body_->Close();
    return;
  }
  if (!window_.Received(bytes.size())) {
    stop(FinishReason::FlowViolation);
    return;
  }
  // Bounded by the window, not by the pipe's backlog: never waits.
  body_->Write(bytes);
}

asio::awaitable<Error> ExtHttpEst::onData(const ClientData& data) {
  OnData(static_cast<std::uint8_t>(data.Tag), AsBytes(data.Data));
  co_return Error{};
}

void ExtHttpEst::consumed(std::size_t n) {
  if (const auto grant = window_.Consumed(n)) SpawnCreditGrant(hub_, id_, *grant);
}

asio::awaitable<Error> ExtHttpEst::sendTag(std::int64_t tag) {
  const auto ex = co_await asio::this_coro::executor;
  std::string frame;
  EncodeDataFrame(frame, id_, static_cast<std::uint8_t>(tag), {});
  const Context ctx = Context::WithTimeout(ex, kHttpTagWriteTimeout);
  Error err = co_await hub_->WriteFrame(ctx, frame);
  ctx.Cancel();
  co_return err;
}

asio::awaitable<Error> ExtHttpEst::establish(std::shared_ptr<Hub> hub, SortableId id,
                                             std::int64_t /*proxyType*/, std::string /*addr*/,
                                             std::optional<std::string> header) {
  if (!header) {
    reason_ = FinishReason::Failed;
    co_await sendTag(TagRequestRefused);
    co_return HttpHeaderEmpty;
  }
  hub->addNewProxy(ProxyServer{id, shared_from_this()});
  Error err = co_await serve(*header);
  const bool byClient = byClient_;
  const bool broke = reason_ == FinishReason::FlowViolation;
  // The request has ended either way: a read loop writing the body, or a
  // response waiting for credit, lets go now.
  stop(reason_);
  hub->RemoveProxy(id);
  // The client's end comes first, then a violation, since the error from serve may be a mere echo
  // of either. A violation in mid-response can surface there as stopped_.Err(), yet reason_ stays
  // FlowViolation and ErrFlowViolation is returned. Other errors become Failed.
  if (byClient) co_return ConnCloseByClient;
  if (broke) co_return ErrFlowViolation;
  if (err) reason_ = FinishReason::Failed;
  co_return err;
}

asio::awaitable<Error> ExtHttpEst::serve(const std::string& header) {
  // Accepting comes before parsing, so a malformed head ends the stream as Failed, not with
  // TagRequestRefused.
  if (Error err = co_await sendTag(TagRequestAccepted)) co_return err;
  HttpRequestHead req;
  if (Error err = ParseRequestHead(header, req)) co_return err;
  co_return co_await ForwardHttpRequest(
      req, body_, [this](std::span<const std::uint8_t> bytes) { return sendResponse(bytes); });
}

asio::awaitable<Error> ExtHttpEst::sendResponse(std::span<const std::uint8_t> bytes) {
  const auto ex = co_await asio::this_coro::executor;
  // With 10 bytes to send and Available() at 4, a frame of 4 leaves and the loop waits; a grant of
  // 20 then lets the other 6 go.
  while (!bytes.empty()) {
    co_await credit_.WaitForCredit();
    // Closing the credit also ends the wait, so the stop is checked before anything is sent.
    if (Error err = stopped_.Err()) co_return err;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), credit_.Available()));
    if (n == 0) continue;
    credit_.Spend(n);
    EncodeDataFrame(frame_, id_, static_cast<std::uint8_t>(TagPayload), bytes.first(n));
    if (Error err = co_await hub_->WriteFrame(Context::Background(ex), frame_)) co_return err;
    bytes = bytes.subspan(n);
  }
  co_return Error{};
}

}  // namespace burrow::tunnel
