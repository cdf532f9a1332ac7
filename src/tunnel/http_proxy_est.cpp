#include "tunnel/http_proxy_est.hpp"

#include <span>

#include <boost/asio/this_coro.hpp>

#include "base/context.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/http_forward.hpp"
#include "tunnel/http_utils.hpp"
#include "tunnel/hub.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {

const Error HttpHeaderEmpty = Error::New("http header empty");

Error HttpProxyEst::Close(bool /*tell*/) {
  if (bodyReadCloser) bodyReadCloser->Close();
  return {};
}

asio::awaitable<Error> HttpProxyEst::onData(const ClientData& data) {
  if (!bodyReadCloser) co_return Error{};
  if (data.Tag == TagBodyEnd) co_return bodyReadCloser->Close();
  // The read loop waits here while the HTTP client has not taken the body
  // so far, as it waits on a TCP target's socket.
  const auto pipe = bodyReadCloser;
  co_await pipe->WaitRoom();
  co_return pipe->Write(AsBytes(data.Data)).err;
}

asio::awaitable<Error> HttpProxyEst::establish(std::shared_ptr<Hub> hub, SortableId id,
                                               std::int64_t /*proxyType*/, std::string /*addr*/,
                                               std::optional<std::string> header) {
  const auto ex = co_await asio::this_coro::executor;
  if (!header) {
    co_await hub->tellClosed(id);
    const Context ctx = Context::WithTimeout(ex, kHttpTagWriteTimeout);
    co_await hub->WriteProxyMessage(ctx, id, TagRequestRefused, {});
    ctx.Cancel();
    co_return HttpHeaderEmpty;
  }

  bodyReadCloser = NewBufferWR(ex);
  hub->addNewProxy(ProxyServer{id, shared_from_this()});
  Error err = co_await serve(hub, id, *header);

  // A pipe still open means the request never took the body to its end:
  // the client is told now, and once more by the caller. It is closed all
  // the same, so that a read loop waiting for room does not wait for a
  // reader that is gone.
  const bool bodyTaken = bodyReadCloser->isClosed();
  bodyReadCloser->Close();
  if (!bodyTaken) co_await hub->tellClosed(id);
  hub->RemoveProxy(id);
  co_return err;
}

asio::awaitable<Error> HttpProxyEst::serve(std::shared_ptr<Hub> hub, SortableId id, const std::string& header) {
  const auto ex = co_await asio::this_coro::executor;
  {
    const Context ctx = Context::WithTimeout(ex, kHttpTagWriteTimeout);
    Error err = co_await hub->WriteProxyMessage(ctx, id, TagRequestAccepted, {});
    ctx.Cancel();
    if (err) co_return err;
  }

  HttpRequestHead req;
  if (Error err = ParseRequestHead(header, req)) co_return err;

  webSocketWriter writer(*hub, id, Context::Background(ex));
  co_return co_await ForwardHttpRequest(req, bodyReadCloser,
                                        [&writer](std::span<const std::uint8_t> bytes) -> asio::awaitable<Error> {
                                          auto [n, err] = co_await writer.Write(bytes);
                                          co_return err;
                                        });
}

std::shared_ptr<ProxyEstablish> NewHttpProxyEst() { return std::make_shared<HttpProxyEst>(); }

}  // namespace burrow::tunnel
