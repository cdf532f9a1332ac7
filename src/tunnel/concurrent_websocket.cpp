#include "tunnel/concurrent_websocket.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace {

ConcurrentWebSocket::CopyResult WriteFailed(Error err) {
  ConcurrentWebSocket::CopyResult r;
  r.writeErr = std::move(err);
  return r;
}

// Reads what the source has, in the turn, and encodes it as the message.
class ReadInTurn final : public burrow::WsConn::TurnFiller {
 public:
  ReadInTurn(const SortableId& id, std::int64_t tag, asio::ip::tcp::socket& source,
             std::span<std::uint8_t> buffer, std::string& message,
             ConcurrentWebSocket::CopyResult& result)
      : id_(id), tag_(tag), source_(source), buffer_(buffer), message_(message), result_(result) {}

  std::optional<std::string_view> Fill() override {
    const std::size_t n = source_.read_some(asio::buffer(buffer_), result_.readEc);
    if (n == 0) return std::nullopt;
    result_.bytes = n;
    EncodeDataMessage(message_, id_, tag_, buffer_.first(n));
    return message_;
  }

 private:
  const SortableId& id_;
  std::int64_t tag_;
  asio::ip::tcp::socket& source_;
  std::span<std::uint8_t> buffer_;
  std::string& message_;
  ConcurrentWebSocket::CopyResult& result_;
};

}  // namespace

asio::awaitable<ConcurrentWebSocket::CopyResult> ConcurrentWebSocket::WriteProxyMessageFrom(
    Context ctx, const SortableId& id, std::int64_t tag, asio::ip::tcp::socket& source,
    std::size_t maxBytes) {
  CopyResult result;
  // The read in the turn must not wait for the source.
  if (!source.non_blocking()) source.non_blocking(true, result.readEc);
  if (result.readEc) co_return result;
  if (turn_read_size_ < maxBytes) {
    turn_read_ = std::make_unique_for_overwrite<std::uint8_t[]>(maxBytes);
    turn_read_size_ = maxBytes;
  }
  ReadInTurn filler(id, tag, source, {turn_read_.get(), maxBytes}, turn_message_, result);
  Error err = co_await WsConn->WriteTextInTurn(std::move(ctx), filler);
  if (err) {
    result.bytes = 0;
    result.writeErr = std::move(err);
  }
  co_return result;
}

asio::awaitable<Error> ConcurrentWebSocket::WSClose() {
  co_return co_await WsConn->Close(burrow::WsConn::kNormalClosure, "");
}

asio::awaitable<std::pair<std::size_t, Error>> webSocketWriter::Write(
    std::span<const std::uint8_t> bytes) {
  std::optional<AsyncMutex::Guard> held;
  if (Mu) {
    if (const bool locked = co_await Mu->Lock(); !locked)
      co_return std::pair{std::size_t{0}, Error::FromCode(asio::error::operation_aborted)};
    held.emplace(*Mu);
  }
  if (Error err = Ctx.Err()) co_return std::pair{std::size_t{0}, err};
  const Context& writeCtx = Mu ? unraced_ : Ctx;
  if (Error err = co_await WSC.WriteProxyMessage(writeCtx, Id, TagPayload, bytes, buffer_))
    co_return std::pair{std::size_t{0}, err};
  co_return std::pair{bytes.size(), Error{}};
}

asio::awaitable<ConcurrentWebSocket::CopyResult> webSocketWriter::WriteFrom(
    asio::ip::tcp::socket& source, std::size_t maxBytes) {
  std::optional<AsyncMutex::Guard> held;
  if (Mu) {
    if (const bool locked = co_await Mu->Lock(); !locked)
      co_return WriteFailed(Error::FromCode(asio::error::operation_aborted));
    held.emplace(*Mu);
  }
  if (Error err = Ctx.Err()) co_return WriteFailed(std::move(err));
  const Context& writeCtx = Mu ? unraced_ : Ctx;
  co_return co_await WSC.WriteProxyMessageFrom(writeCtx, Id, TagPayload, source, maxBytes);
}

asio::awaitable<Error> webSocketWriter::CopyFrom(asio::ip::tcp::socket& source,
                                                 std::size_t maxBytes, const bool& stop) {
  // After a short read the source had nothing more: wait until it has,
  // without queueing for the turn. After a full one it likely has more.
  bool mayHaveMore = false;
  while (!stop) {
    if (!mayHaveMore) {
      auto [ec] = co_await source.async_wait(asio::ip::tcp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Error::FromCode(ec);
      if (stop) break;
    }
    auto copied = co_await WriteFrom(source, maxBytes);
    if (copied.writeErr) co_return std::move(copied.writeErr);
    if (copied.readEc == asio::error::would_block) {
      mayHaveMore = false;
      continue;
    }
    if (copied.readEc == asio::error::eof) break;
    if (copied.readEc) co_return Error::FromCode(copied.readEc);
    mayHaveMore = copied.bytes == maxBytes;
  }
  co_return Error{};
}

asio::awaitable<void> webSocketWriter::CloseWsWriter() {
  std::optional<AsyncMutex::Guard> held;
  if (Mu) {
    const bool locked = co_await Mu->Lock();
    if (locked) held.emplace(*Mu);
  }
  // Ends the context at once on this executor, before Mu is released.
  Ctx.Cancel();
}

}  // namespace burrow::tunnel
