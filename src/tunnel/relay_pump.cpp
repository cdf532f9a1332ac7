#include "tunnel/relay_pump.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/coro.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/concurrent_websocket.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/limits.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {

// What one message from the source did: the bytes read and sent, the
// read's error (would_block when the source had nothing yet) or the write's.
struct RelayPump::Sent {
  std::size_t bytes = 0;
  std::size_t asked = 0;
  boost::system::error_code readEc;
  Error writeErr;
};

// Reads what the source has, in the turn, and encodes it as the message.
class RelayPump::ReadInTurn final : public burrow::WsConn::TurnFiller {
 public:
  ReadInTurn(RelayPump& pump, Sent& sent) : pump_(pump), sent_(sent) {}

  std::optional<std::string_view> Fill() override {
    ConcurrentWebSocket::TurnScratch& scratch = pump_.tunnel_->turnScratch();
    if (pump_.credit_) return fillFrame(scratch);
    const std::span<std::uint8_t> buffer = scratch.Read(kCopyChunkBytes);
    sent_.asked = buffer.size();
    const std::size_t n =
        pump_.source_.read_some(asio::buffer(buffer.data(), buffer.size()), sent_.readEc);
    if (n == 0) return std::nullopt;
    sent_.bytes = n;
    EncodeDataMessage(scratch.message, pump_.id_, TagPayload, buffer.first(n));
    return scratch.message;
  }

  bool Binary() const override { return pump_.credit_ != nullptr; }

 private:
  // The read lands right behind the frame's head: the frame is sent from
  // the scratch as it is.
  std::optional<std::string_view> fillFrame(ConcurrentWebSocket::TurnScratch& scratch) {
    const std::span<std::uint8_t> frame = scratch.Read(kExtChunkBytes + kDataHeadBytes);
    sent_.asked = pump_.readSize();
    if (sent_.asked == 0) return std::nullopt;
    const std::size_t n = pump_.source_.read_some(
        asio::buffer(frame.data() + kDataHeadBytes, sent_.asked), sent_.readEc);
    if (n == 0) return std::nullopt;
    sent_.bytes = n;
    pump_.credit_->Spend(n);
    EncodeDataHead(frame.data(), pump_.id_, TagPayload);
    return std::string_view(reinterpret_cast<const char*>(frame.data()), kDataHeadBytes + n);
  }

  RelayPump& pump_;
  Sent& sent_;
};

RelayPump::RelayPump(std::shared_ptr<ConcurrentWebSocket> tunnel, SortableId id,
                     asio::ip::tcp::socket& source, Context ctx)
    : tunnel_(std::move(tunnel)),
      id_(id),
      source_(source),
      ctx_(std::move(ctx)),
      unraced_(ctx_.CanEnd() ? Context::Background(ctx_.get_executor()) : ctx_),
      messageDone_(ctx_.get_executor()) {}

void RelayPump::UseExtension(SendCredit& credit, std::size_t chunkBytes) {
  credit_ = &credit;
  // The turn's scratch holds one frame of kExtChunkBytes.
  chunkBytes_ = std::clamp<std::size_t>(chunkBytes, 1, kExtChunkBytes);
}

std::size_t RelayPump::readSize() const {
  if (!credit_) return kCopyChunkBytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(credit_->Available(), chunkBytes_));
}

asio::awaitable<Error> RelayPump::awaitCredit() {
  using namespace asio::experimental::awaitable_operators;
  while (credit_->Available() == 0) {
    if (Error err = ctx_.Err()) co_return err;
    if (credit_->Closed()) co_return Error::FromCode(asio::error::operation_aborted);
    auto credit = credit_->WaitForCredit();
    auto ended = ctx_.Wait();
    auto either = std::move(credit) || std::move(ended);
    co_await std::move(either);
  }
  co_return ctx_.Err();
}

asio::awaitable<Error> RelayPump::Run() {
  // After a short read the source had nothing more: wait until it has,
  // without queueing for the turn. After a full one it likely has more.
  bool mayHaveMore = false;
  for (;;) {
    // A stream of the extension reads only what it may send.
    if (credit_) {
      if (Error err = co_await awaitCredit()) co_return err;
    }
    if (!mayHaveMore) {
      const Context::EndHook stop(ctx_, &RelayPump::cancelWait, this);
      if (stop.Fired()) co_return Error::FromCode(asio::error::operation_aborted);
      auto [waitEc] = co_await source_.async_wait(
          asio::ip::tcp::socket::wait_read, asio::bind_cancellation_slot(stopWait_.slot(), kTuple));
      if (waitEc) co_return Error::FromCode(waitEc);
    }
    if (Error err = ctx_.Err()) co_return err;
    // The read in the turn must not wait for the source.
    if (!source_.non_blocking()) {
      boost::system::error_code ec;
      source_.non_blocking(true, ec);
      if (ec) co_return Error::FromCode(ec);
    }
    Sent sent = co_await sendFromSource();
    if (sent.writeErr) co_return std::move(sent.writeErr);
    if (sent.readEc == asio::error::would_block) {
      mayHaveMore = false;
      continue;
    }
    if (sent.readEc == asio::error::eof) co_return Error{};
    if (sent.readEc) co_return Error::FromCode(sent.readEc);
    mayHaveMore = sent.bytes == sent.asked;
  }
}

asio::awaitable<Error> RelayPump::RunOnceOpened(Event& opened, std::string heldBack) {
  // The wait for the opening has a frame of its own, gone before the long
  // Run: an idle stream keeps only what it needs.
  OpenOutcome outcome = co_await untilOpened(opened, std::move(heldBack));
  if (!outcome.run) co_return std::move(outcome.err);
  co_return co_await Run();
}

asio::awaitable<RelayPump::OpenOutcome> RelayPump::untilOpened(Event& opened,
                                                               std::string heldBack) {
  using namespace asio::experimental::awaitable_operators;
  bool eof = false;
  Error err = co_await holdUntilOpened(opened, heldBack, eof);
  if (!heldBack.empty()) {
    while (!opened.IsSet() && !ctx_.Done()) {
      auto set = opened.Wait();
      auto ended = ctx_.Wait();
      auto either = std::move(set) || std::move(ended);
      co_await std::move(either);
    }
    if (!ctx_.Done()) {
      if (Error sendErr = co_await sendHeld(heldBack)) err = std::move(sendErr);
    }
  }
  // Stopped before the far end opened: there is nothing to report.
  const bool run = !err && !eof && opened.IsSet();
  co_return OpenOutcome{std::move(err), run};
}

asio::awaitable<void> RelayPump::Stop() {
  stopping_ = true;
  ctx_.Cancel();
  if (inMessage_) co_await messageDone_.Wait();
}

asio::awaitable<RelayPump::Sent> RelayPump::sendFromSource() {
  Sent sent;
  ReadInTurn filler(*this, sent);
  inMessage_ = true;
  Error err = co_await tunnel_->WsConn->WriteTextInTurn(unraced_, filler);
  messageDone();
  if (err) {
    sent.bytes = 0;
    sent.writeErr = std::move(err);
  }
  co_return sent;
}

// Until the far end has opened, reads go to `pending` through a buffer of
// this connection's own, which it holds only this long.
asio::awaitable<Error> RelayPump::holdUntilOpened(Event& opened, std::string& pending,
                                                  bool& eof) {
  using namespace asio::experimental::awaitable_operators;
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunkBytes);
  while (!opened.IsSet() && !ctx_.Done() && pending.size() < kCopyChunkBytes) {
    auto read = source_.async_read_some(asio::buffer(buf.get(), kCopyChunkBytes), kTuple);
    auto set = opened.Wait();
    auto ended = ctx_.Wait();
    auto first = std::move(read) || std::move(set) || std::move(ended);
    auto r = co_await std::move(first);
    if (r.index() != 0) continue;
    const auto [ec, n] = std::get<0>(r);
    pending.append(reinterpret_cast<const char*>(buf.get()), n);
    if (ec) {
      eof = true;
      co_return ec == asio::error::eof ? Error{} : Error::FromCode(ec);
    }
  }
  co_return Error{};
}

asio::awaitable<Error> RelayPump::sendHeld(const std::string& bytes) {
  if (credit_) co_return co_await sendHeldAsFrames(bytes);
  const auto all = AsBytes(bytes);
  for (std::size_t at = 0; at < all.size(); at += kCopyChunkBytes) {
    if (Error err = ctx_.Err()) co_return err;
    const auto chunk = all.subspan(at, std::min(kCopyChunkBytes, all.size() - at));
    inMessage_ = true;
    Error err = co_await tunnel_->WriteProxyMessage(unraced_, id_, TagPayload, chunk);
    messageDone();
    if (err) co_return err;
  }
  co_return Error{};
}

asio::awaitable<Error> RelayPump::sendHeldAsFrames(const std::string& bytes) {
  const auto all = AsBytes(bytes);
  std::string frame;
  for (std::size_t at = 0; at < all.size();) {
    if (Error err = co_await awaitCredit()) co_return err;
    const std::size_t n = std::min(readSize(), all.size() - at);
    EncodeDataFrame(frame, id_, TagPayload, all.subspan(at, n));
    credit_->Spend(n);
    at += n;
    inMessage_ = true;
    Error err = co_await tunnel_->WriteFrame(unraced_, frame);
    messageDone();
    if (err) co_return err;
  }
  co_return Error{};
}

void RelayPump::messageDone() {
  inMessage_ = false;
  if (stopping_) messageDone_.Set();
}

void RelayPump::cancelWait(void* self) {
  static_cast<RelayPump*>(self)->stopWait_.emit(asio::cancellation_type::terminal);
}

}  // namespace burrow::tunnel
