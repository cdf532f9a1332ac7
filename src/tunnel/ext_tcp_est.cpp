/*
 * Carries one TCP stream between a dialled target and the tunnel. New puts the sink on hold, so
 * OnData can queue bytes before there is a connection; establish then dials, registers the stream,
 * starts the sink and waits on done. The client's finish, Close, a window violation and the pump
 * each report an End there, and the first one received decides how the socket closes and what
 * establish returns. window_ accounts for client bytes until the sink has written them, and
 * credit_ limits the bytes going back.
 */
#include "tunnel/ext_tcp_est.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/coro.hpp"
#include "base/logger.hpp"
#include "base/tcp_dial.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/proxy_server.hpp"
#include "tunnel/relay_pump.hpp"

namespace burrow::tunnel {

const Error ErrFlowViolation = Error::New("stream sent beyond its credit");

namespace {

constexpr LogTaskFailure kLogPumpFailure("proxy task failed");

void closeSocket(asio::ip::tcp::socket& s, bool reset) {
  boost::system::error_code ignored;
  // A linger of zero makes the close send RST instead of FIN.
  if (reset && s.is_open()) s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

}  // namespace

ExtTcpEst::ExtTcpEst(std::shared_ptr<Hub> hub, SortableId id, bool early)
    : hub_(std::move(hub)),
      id_(id),
      early_(early),
      tcpConn(hub_->WsConn->get_executor()),
      window_(hub_->windowBudget(), hub_->rtt()),
      credit_(hub_->WsConn->get_executor()),
      pumpCtx_(Context::WithCancel(hub_->WsConn->get_executor())),
      done(hub_->WsConn->get_executor()) {}

std::shared_ptr<ExtTcpEst> ExtTcpEst::New(std::shared_ptr<Hub> hub, SortableId id, bool early,
                                          std::span<const std::uint8_t> first) {
  const auto ex = hub->WsConn->get_executor();
  auto est = std::make_shared<ExtTcpEst>(std::move(hub), id, early);
  const std::weak_ptr<ExtTcpEst> weak = est;
  // The sink gets only weak pointers, as est owns the sink and a strong one would keep both alive
  // for good.
  est->sink_ = std::make_shared<StreamSink>(
      ex, std::make_shared<SocketPort>(est->tcpConn), weak, [weak](std::size_t n) {
        if (const auto self = weak.lock()) self->written(n);
      });
  // Until the dial is done, what arrives waits in the sink.
  est->sink_->Hold();
  // The OPEN's bytes count against the window like DATA.
  est->OnData(static_cast<std::uint8_t>(TagPayload), first);
  return est;
}

Error ExtTcpEst::Close(bool /*tell*/) {
  // During a drain establish has already taken its End from done, so this one changes nothing and
  // stopping the sink is what counts.
  done.TrySend({.byClient = true, .drain = false, .reason = FinishReason::Ended, .err = ConnCloseByClient});
  // A drain in progress gives up: nobody waits for the stream any more.
  if (draining_) sink_->Stop();
  return {};
}

void ExtTcpEst::OnFinish(FinishReason reason) {
  const bool reset = reason == FinishReason::Reset;
  done.TrySend({.byClient = true, .drain = !reset, .reason = reason, .err = ConnCloseByClient});
}

void ExtTcpEst::OnCredit(std::uint64_t n) { credit_.Grant(n); }

void ExtTcpEst::OnData(std::uint8_t /*tag*/, std::span<const std::uint8_t> bytes) {
  if (ended_) return;
  if (!window_.Received(bytes.size())) {
    // Set at once, so that DATA arriving before finish runs is dropped and not reported as a
    // second violation.
    ended_ = true;
    sink_->Stop();
    done.TrySend({.byClient = false, .drain = false, .reason = FinishReason::FlowViolation,
                  .err = ErrFlowViolation});
    return;
  }
  sink_->Push(bytes);
}

asio::awaitable<Error> ExtTcpEst::onData(const ClientData& data) {
  OnData(static_cast<std::uint8_t>(data.Tag), AsBytes(data.Data));
  co_return Error{};
}

void ExtTcpEst::written(std::size_t n) {
  // Credit returns only for bytes the sink has written, so a slow target, or a dial still running,
  // holds the client back to its window.
  if (const auto grant = window_.Consumed(n)) SpawnCreditGrant(hub_, id_, *grant);
}

asio::awaitable<Error> ExtTcpEst::establish(std::shared_ptr<Hub> hub, SortableId id,
                                            std::int64_t proxyType, std::string addr,
                                            std::optional<std::string> /*withData*/) {
  // Whole results, not structured bindings (docs/coroutines.md).
  auto dialed = co_await DialTcp(addr, kDialTimeout);
  if (dialed.second) {
    closeSocket(dialed.first, false);
    sink_->Stop();
    // Ended while dialling: the client's word stands.
    if (!done.Empty()) {
      End end = co_await done.Receive();
      // For example, a FINISH with Ended followed by a refused dial gives Ended and
      // ConnCloseByClient, not the dial's error.
      reason_ = end.reason;
      if (end.byClient) co_return ConnCloseByClient;
      co_return std::move(end.err);
    }
    reason_ = ReasonFor(dialed.second);
    co_return dialed.second;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Assigned into the existing socket object, because the sink's SocketPort was built on tcpConn.
  tcpConn = std::move(dialed.first);
  hub->addNewProxy(ProxyServer{id, shared_from_this()});
  // Must precede the look at done: a FINISH sent during the dial makes finish drain the sink, and
  // a held sink would not empty.
  sink_->Start();
  if (!done.Empty()) {
    End end = co_await done.Receive();
    co_return co_await finish(std::move(end));
  }

  const auto reply = SuccessReplyFor(proxyType);
  if (!early_ && !reply.empty()) {
    // The reply is stream data like any other: the client counts it.
    credit_.Spend(std::min<std::uint64_t>(reply.size(), credit_.Available()));
    std::string frame;
    EncodeDataFrame(frame, id, static_cast<std::uint8_t>(TagPayload), reply);
    const Context replyCtx = Context::WithTimeout(ex, kReplyWriteTimeout);
    Error err = co_await hub->WriteFrame(replyCtx, frame);
    replyCtx.Cancel();
    if (err) {
      // Named first: no braced temporary as a coroutine's argument.
      End failed{.byClient = false, .drain = false, .reason = FinishReason::Failed,
                 .err = std::move(err)};
      co_return co_await finish(std::move(failed));
    }
  }
  // Started after the reply is written, so the target's bytes cannot overtake it.
  asio::co_spawn(ex, copyToClient(), kLogPumpFailure);
  End end = co_await done.Receive();
  co_return co_await finish(std::move(end));
}

asio::awaitable<Error> ExtTcpEst::finish(End end) {
  // Set before the drain, so later DATA cannot prolong it.
  ended_ = true;
  reason_ = end.reason;
  if (end.drain) {
    const auto ex = co_await asio::this_coro::executor;
    draining_ = true;
    asio::steady_timer limit(ex, kFinishDrainTimeout);
    // The handler owns the sink, as it may run after this object is gone. Cancelling the timer
    // delivers an error code, which leaves the sink alone.
    limit.async_wait([sink = sink_](boost::system::error_code ec) {
      if (!ec) sink->Stop();
    });
    co_await sink_->Drain();
    limit.cancel();
    draining_ = false;
  }
  sink_->Stop();
  // Cancelled before the socket closes, so copyToClient sees its pump was stopped on purpose and
  // does not log the resulting socket error.
  pumpCtx_.Cancel();
  credit_.Close();
  hub_->RemoveProxy(id_);
  // Only a reset asked for by the client is passed on as RST; a stream the pump ended is closed
  // normally, whatever its reason.
  closeSocket(tcpConn, end.byClient && end.reason == FinishReason::Reset);
  co_return std::move(end.err);
}

asio::awaitable<void> ExtTcpEst::copyToClient() {
  // Keeps the socket and the signal queue alive after establish returned.
  const auto self = shared_from_this();
  RelayPump pump(hub_, id_, tcpConn, pumpCtx_);
  pump.UseExtension(credit_);
  const Error err = co_await pump.Run();
  // Stopped by finish: the stream has ended already.
  if (pumpCtx_.Done()) co_return;
  if (err) {
    log::Error("copy error," + err.Text());
    done.TrySend({.byClient = false, .drain = false, .reason = ReasonFor(err), .err = err});
    co_return;
  }
  // A pump that ends without error ends the whole stream: with drain false, finish does not wait
  // for client bytes still in the sink.
  done.TrySend({.byClient = false, .drain = false, .reason = FinishReason::Ended, .err = {}});
}

}  // namespace burrow::tunnel
