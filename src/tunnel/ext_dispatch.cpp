/*
 * Decodes one binary message and carries out what it asks: OPEN starts a stream, the other kinds
 * go to a stream looked up in the hub by id or to the ping functions. openStream checks the proxy
 * type against the configuration, builds the establisher and reserves the id before it spawns the
 * task that runs establishProxy. A refused OPEN is both told to the client with a FINISH and
 * returned as an error.
 */
#include "tunnel/ext_dispatch.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/coro.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/ext_http_est.hpp"
#include "tunnel/ext_ping.hpp"
#include "tunnel/ext_tcp_est.hpp"
#include "tunnel/proxy_server.hpp"

namespace burrow::tunnel {

namespace {

constexpr LogTaskFailure kLogStreamTaskFailure("proxy task failed");

asio::awaitable<Error> openStream(std::shared_ptr<Hub> hub, const FrameView& open,
                                  const BurrowServerConfig& config) {
  const std::int64_t type = open.tag;
  if ((type == ProxyTypeHttp || type == ProxyTypeHttps) && !config.EnableHttp) {
    co_await hub->tellFinished(open.id, FinishReason::NotAllowed);
    co_return HttpProxyNotSupported;
  }
  std::shared_ptr<ProxyEstablish> est;
  ExtStream* stream = nullptr;
  std::optional<std::string> withData;
  if (type == ProxyTypeHttp) {
    // The request head; none refuses the request.
    if ((open.flags & kOpenWithData) != 0)
      withData.emplace(reinterpret_cast<const char*>(open.payload.data()), open.payload.size());
    auto http = ExtHttpEst::New(hub, open.id);
    // Taken before the move below empties `http`. Both pointers name one object, which `est` keeps
    // alive.
    stream = http.get();
    est = std::move(http);
  } else {
    // HTTPS comes this way too. The payload is empty unless the client set kOpenWithData.
    auto tcp = ExtTcpEst::New(hub, open.id, (open.flags & kOpenEarly) != 0, open.payload);
    stream = tcp.get();
    est = std::move(tcp);
  }
  if (!hub->Reserve(open.id, est, stream)) {
    // The stream that holds the id keeps it.
    co_await hub->tellFinished(open.id, FinishReason::Failed);
    co_return ProxyIdInUse;
  }
  // The address is copied, as the task outlives the message that open.addr points into.
  ProxyRegister meta{open.id, type, std::string(open.addr), std::move(withData)};
  asio::co_spawn(hub->WsConn->get_executor(),
                 establishProxy(hub, std::move(meta), std::move(est)), kLogStreamTaskFailure);
  co_return Error{};
}

}  // namespace

asio::awaitable<Error> dispatchFrame(std::shared_ptr<Hub> hub, std::string_view message,
                                     const BurrowServerConfig& config) {
  FrameView frame;
  if (Error err = DecodeFrame(message, frame)) co_return err;
  // Needs no default: DecodeFrame has already refused unknown kinds.
  switch (frame.kind) {
    case FrameKind::Open:
      // openStream holds `frame` by reference, so it must be awaited here rather than spawned.
      co_return co_await openStream(hub, frame, config);
    case FrameKind::Data:
      if (const auto stream = hub->ExtStreamOf(frame.id)) stream->OnData(frame.tag, frame.payload);
      break;
    case FrameKind::Credit:
      if (const auto stream = hub->ExtStreamOf(frame.id)) stream->OnCredit(frame.value);
      break;
    case FrameKind::Finish:
      if (const auto stream = hub->ExtStreamOf(frame.id)) {
        stream->OnFinish(frame.reason);
        break;
      }
      // A FINISH for a stream opened by "est" ends it as "finish" does.
      co_return hub->CloseProxyConn(frame.id);
    case FrameKind::Ping:
      AnswerPing(hub, frame.value);
      break;
    case FrameKind::Pong:
      OnPong(*hub, frame.value);
      break;
  }
  co_return Error{};
}

}  // namespace burrow::tunnel
