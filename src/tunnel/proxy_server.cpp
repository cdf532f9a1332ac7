#include "tunnel/proxy_server.hpp"

#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.hpp"
#include "base/context.hpp"
#include "base/coro.hpp"
#include "base/logger.hpp"
#include "base/tcp_dial.hpp"
#include "tunnel/http_proxy_est.hpp"
#include "tunnel/relay_pump.hpp"

namespace burrow::tunnel {

const Error ConnCloseByClient = Error::New("conn closed by client");
const Error HttpProxyNotSupported = Error::New("http(s) proxy is not support in server side");
const Error ProxyIdInUse = Error::New("proxy id already in use");

namespace {

constexpr LogTaskFailure kLogProxyTaskFailure("proxy task failed");

}  // namespace

// ---------------------------------------------------------------- TCP establisher

DefaultProxyEst::DefaultProxyEst(asio::any_io_executor ex) : tcpConn(ex), done(ex) {}

Error DefaultProxyEst::Close(bool tell) {
  done.TrySend({tell, ConnCloseByClient});
  return {};
}

asio::awaitable<Error> DefaultProxyEst::onData(const ClientData& data) {
  auto [ec, n] = co_await asio::async_write(tcpConn, asio::buffer(data.Data), kTuple);
  if (ec) done.TrySend({true, Error::FromCode(ec)});
  co_return Error{};
}

asio::awaitable<Error> DefaultProxyEst::establish(std::shared_ptr<Hub> hub, SortableId id,
                                                  std::int64_t proxyType, std::string addr,
                                                  std::optional<std::string> withData) {
  // Not used for TCP: not kept for the life of the connection either.
  withData.reset();
  // Whole results, not structured bindings (docs/coroutines.md).
  auto dialed = co_await DialTcp(addr, kDialTimeout);
  // Closed while dialling (the client's "finish", or the end of its
  // tunnel): the target is let go before anything is registered or sent.
  if (!done.Empty()) {
    boost::system::error_code ignored;
    dialed.first.close(ignored);
    co_return ConnCloseByClient;
  }
  if (dialed.second) co_return dialed.second;
  const auto ex = co_await asio::this_coro::executor;
  tcpConn = std::move(dialed.first);
  hub->addNewProxy(ProxyServer{id, shared_from_this()});
  const Context replyCtx = Context::WithTimeout(ex, kReplyWriteTimeout);

  Error result;
  const auto reply = SuccessReplyFor(proxyType);
  if (!reply.empty()) result = co_await hub->WriteProxyMessage(replyCtx, id, TagPayload, reply);
  if (!result) {
    asio::co_spawn(ex, copyToClient(hub, id), kLogProxyTaskFailure);
    ChanDone first = co_await done.Receive();
    result = std::move(first.err);
  }

  // Clean-up, in this order: the reply context, the pool entry, the socket.
  replyCtx.Cancel();
  hub->RemoveProxy(id);
  boost::system::error_code ignored;
  tcpConn.close(ignored);
  co_return result;
}

asio::awaitable<void> DefaultProxyEst::copyToClient(std::shared_ptr<Hub> hub, SortableId id) {
  // Keeps the socket and the signal queue alive after establish returned.
  const auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  // Never stopped: it ends when establish closes the target.
  RelayPump pump(hub, id, tcpConn, Context::Background(ex));
  const Error err = co_await pump.Run();
  if (err) {
    log::Error("copy error," + err.Text());
    done.TrySend({true, err});
  }
  done.TrySend({true, {}});
}

// ---------------------------------------------------------------- dispatch

std::shared_ptr<ProxyEstablish> NewEstablisher(const Hub& hub, std::int64_t proxyType) {
  if (proxyType == ProxyTypeHttp) return NewHttpProxyEst();
  return std::make_shared<DefaultProxyEst>(hub.WsConn->get_executor());
}

asio::awaitable<void> establishProxy(std::shared_ptr<Hub> hub, ProxyRegister proxyMeta,
                                     std::shared_ptr<ProxyEstablish> est) {
  // The id stays taken until this task ends, also when it ends by an
  // exception.
  struct Reservation {
    Hub& hub;
    SortableId id;
    ~Reservation() { hub.Release(id); }
  } reservation{*hub, proxyMeta.id};
  Error err = co_await est->establish(hub, proxyMeta.id, proxyMeta._type,
                                      std::move(proxyMeta.addr), std::move(proxyMeta.withData));
  if (err.Is(ConnCloseByClient)) co_return;
  if (err) log::Error(err.Text());
  FinishReason reason = FinishReason::Ended;
  if (const auto ext = hub->ExtStreamOf(proxyMeta.id)) reason = ext->EndReason();
  co_await hub->tellClosed(proxyMeta.id, reason);
}

asio::awaitable<Error> dispatchDataMessage(std::shared_ptr<Hub> hub, std::string_view message,
                                           const BurrowServerConfig& config) {
  MessageDecoder& decoder = hub->decoder();
  // Whatever one large message grew is given back once it is handled.
  struct ReleaseAfter {
    Hub& hub;
    ~ReleaseAfter() {
      hub.decoder().ReleaseLarge();
      ReleaseIfLarge(hub.chunk().Data);
    }
  } releaseAfter{*hub};
  WebSocketMessageView msg;
  if (Error err = decoder.DecodeEnvelope(message, msg)) co_return err;
  SortableId id;
  if (Error err = SortableId::Parse(msg.Id, id)) co_return err;

  if (msg.Type == TypeEst) {
    // Every "est" that is not taken up gets its "finish", so that the
    // client's local connection does not wait for an answer that never
    // comes.
    ProxyEstMessage est;
    if (Error err = decoder.DecodeEst(msg.Data, est)) {
      co_await hub->tellClosed(id);
      co_return err;
    }
    if ((est.Type == ProxyTypeHttp || est.Type == ProxyTypeHttps) && !config.EnableHttp) {
      co_await hub->tellClosed(id);
      co_return HttpProxyNotSupported;
    }
    std::optional<std::string> withData;
    if (est.WithData) {
      withData.emplace();
      if (Error err = base64::Decode(est.DataBase64, *withData)) {
        log::Error("base64 decode error," + err.Text());
        co_await hub->tellClosed(id);
        co_return err;
      }
    }
    auto establisher = NewEstablisher(*hub, est.Type);
    if (!hub->Reserve(id, establisher)) {
      // The connection that holds the id keeps it.
      co_await hub->tellClosed(id);
      co_return ProxyIdInUse;
    }
    ProxyRegister meta{id, est.Type, std::move(est.Addr), std::move(withData)};
    asio::co_spawn(hub->WsConn->get_executor(),
                   establishProxy(hub, std::move(meta), std::move(establisher)), kLogProxyTaskFailure);
    co_return Error{};
  }

  if (msg.Type == TypeData) {
    ProxyDataView data;
    if (Error err = decoder.DecodeProxyData(msg, data)) co_return err;
    const auto entry = hub->GetProxyById(id);
    if (!entry) co_return Error{};
    ClientData& chunk = hub->chunk();
    chunk.Tag = data.Tag;
    if (Error err = base64::Decode(data.DataBase64, chunk.Data)) {
      log::Error("base64 decode error," + err.Text());
      co_return err;
    }
    co_return co_await entry->ProxyIns->onData(chunk);
  }

  if (msg.Type == TypeFinish) co_return hub->CloseProxyConn(id);
  // "heart_beat" and unknown types.
  co_return Error{};
}

}  // namespace burrow::tunnel
