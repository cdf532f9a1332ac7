/*
 * Encodes a credit grant and writes it in a coroutine of its own, so the caller goes on without
 * waiting for the write.
 */
#include "tunnel/ext_stream.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/context.hpp"
#include "base/coro.hpp"
#include "tunnel/concurrent_websocket.hpp"

namespace burrow::tunnel {

namespace {

constexpr LogTaskFailure kLogFrameWriteFailure("frame write failed");

asio::awaitable<void> writeFrame(std::shared_ptr<ConcurrentWebSocket> wsc, std::string frame) {
  // A failed write means the tunnel is gone; its read loop says so.
  co_await wsc->WriteFrame(Context::Background(wsc->WsConn->get_executor()), frame);
}

}  // namespace

void SpawnCreditGrant(std::shared_ptr<ConcurrentWebSocket> wsc, const SortableId& id,
                      std::uint32_t increment) {
  std::string frame;
  EncodeCreditFrame(frame, id, increment);
  // Taken before wsc is moved, because the order in which co_spawn's arguments are evaluated is
  // not fixed.
  const auto ex = wsc->WsConn->get_executor();
  asio::co_spawn(ex, writeFrame(std::move(wsc), std::move(frame)), kLogFrameWriteFailure);
}

}  // namespace burrow::tunnel
