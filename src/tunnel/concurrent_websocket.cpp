#include "tunnel/concurrent_websocket.hpp"

#include "tunnel/messages.hpp"

namespace burrow::tunnel {
namespace {

// Spare encode buffers kept per connection, and the largest one worth
// keeping (a full data chunk, base64-encoded, with its envelope).
constexpr std::size_t kMaxSpareBuffers = 8;
constexpr std::size_t kMaxSpareCapacity = 64 * 1024;

}  // namespace

asio::awaitable<Error> ConcurrentWebSocket::WriteProxyMessage(Context ctx, const SortableId& id,
                                                              std::int64_t tag,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::string& scratch) {
  EncodeDataMessage(scratch, id, tag, bytes);
  co_return co_await WsConn->WriteText(std::move(ctx), scratch);
}

asio::awaitable<Error> ConcurrentWebSocket::WriteProxyMessage(Context ctx, const SortableId& id,
                                                              std::int64_t tag,
                                                              std::span<const std::uint8_t> bytes) {
  // Several writes may be waiting for their turn at once, each with its
  // own message; a buffer is taken for the whole write and given back.
  std::string buffer;
  if (!spare_buffers_.empty()) {
    buffer = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  }
  Error err = co_await WriteProxyMessage(std::move(ctx), id, tag, bytes, buffer);
  if (spare_buffers_.size() < kMaxSpareBuffers && buffer.capacity() <= kMaxSpareCapacity)
    spare_buffers_.push_back(std::move(buffer));
  co_return err;
}

std::span<std::uint8_t> ConcurrentWebSocket::TurnScratch::Read(std::size_t bytes) {
  if (readSize_ < bytes) {
    read_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    readSize_ = bytes;
  }
  return {read_.get(), bytes};
}

asio::awaitable<Error> ConcurrentWebSocket::WriteFrame(Context ctx, std::string_view frame) {
  co_return co_await WsConn->WriteBinary(std::move(ctx), frame);
}

asio::awaitable<Error> ConcurrentWebSocket::WSClose() {
  co_return co_await WsConn->Close(burrow::WsConn::kNormalClosure, "");
}

asio::awaitable<std::pair<std::size_t, Error>> webSocketWriter::Write(
    std::span<const std::uint8_t> bytes) {
  if (Error err = Ctx.Err()) co_return std::pair{std::size_t{0}, err};
  if (Error err = co_await WSC.WriteProxyMessage(Ctx, Id, TagPayload, bytes, buffer_))
    co_return std::pair{std::size_t{0}, err};
  co_return std::pair{bytes.size(), Error{}};
}

}  // namespace burrow::tunnel
