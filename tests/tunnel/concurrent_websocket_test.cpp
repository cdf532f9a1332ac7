#include "tunnel/concurrent_websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ws_pair.hpp"
#include "tunnel/messages.hpp"

namespace burrow::tunnel {
namespace {

using namespace std::chrono_literals;
using wstest::ConnectPair;
using wstest::ReadText;
using wstest::RunOnLoop;
using wstest::Sleep;
using wstest::TestWsServer;

struct DataMessage {
  std::string id;
  std::int64_t tag = -1;
  std::string bytes;
};

// Data messages of a full chunk are larger than the default limit; the
// tunnel raises it after the version exchange.
constexpr std::size_t kTunnelReadLimit = 1 << 20;

// Parses a data message on its own, independent of the tunnel's decoder.
DataMessage ParseData(const std::string& text) {
  DataMessage m;
  if (text.empty() || text.back() != '\n') {
    ADD_FAILURE() << "no trailing line feed: " << text.substr(0, 80);
    return m;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text.substr(0, 80);
    return m;
  }
  const auto& obj = v.get_object();
  EXPECT_EQ(obj.at("type").as_string(), "data");
  m.id = std::string(obj.at("id").as_string());
  const auto& data = obj.at("data").as_object();
  m.tag = data.at("tag").as_int64();
  EXPECT_FALSE(base64::Decode(std::string_view(data.at("base64").as_string()), m.bytes));
  return m;
}

std::string Payload(int conn, int seq) {
  const std::size_t size = static_cast<std::size_t>((conn * 7919 + seq * 4111) % 32769);
  std::string s = fmt::format("{}:{}:", conn, seq);
  s.resize(std::max(size, s.size()), static_cast<char>('A' + (conn + seq) % 26));
  return s;
}

// Writers of many connections write at once, through writers with and
// without Mu and straight through WriteProxyMessage: every message arrives
// whole with its own id, in each writer's order.
TEST(ConcurrentWebSocket, ConcurrentDataMessagesArriveWholeWithTheirIds) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kConns = 12;
    constexpr int kMessages = 30;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.client);
    std::vector<SortableId> ids;
    std::map<std::string, int> conn_of;
    for (int c = 0; c < kConns; ++c) {
      ids.push_back(SortableId::New());
      conn_of[ids.back().String()] = c;
    }
    int failures = 0;
    int writers_done = 0;
    for (int c = 0; c < kConns; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            const auto mu = c % 3 == 0 ? std::make_shared<AsyncMutex>() : nullptr;
            const auto ctx = c % 2 ? Context::WithCancel(ex) : Context::Background(ex);
            webSocketWriter w(wsc, ids[static_cast<std::size_t>(c)], ctx, mu);
            for (int i = 0; i < kMessages; ++i) {
              const std::string bytes = Payload(c, i);
              if (c % 4 == 1) {
                if (Error err = co_await wsc.WriteProxyMessage(ctx, w.Id, TagBodyEnd, AsBytes(bytes));
                    err)
                  ++failures;
                continue;
              }
              auto [n, err] = co_await w.Write(AsBytes(bytes));
              if (err || n != bytes.size()) ++failures;
            }
            ++writers_done;
          },
          asio::detached);
    }
    std::map<int, int> next;
    for (int n = 0; n < kConns * kMessages; ++n) {
      const DataMessage m = ParseData(co_await ReadText(*p.server));
      auto it = conn_of.find(m.id);
      if (it == conn_of.end()) {
        ADD_FAILURE() << "unknown id " << m.id;
        break;
      }
      const int c = it->second;
      EXPECT_EQ(m.tag, c % 4 == 1 ? TagBodyEnd : TagPayload);
      EXPECT_EQ(m.bytes, Payload(c, next[c]++)) << "connection " << c;
    }
    p.client->Abort();
    p.server->Abort();
    while (writers_done < kConns) co_await Sleep(1ms);
    EXPECT_EQ(failures, 0);
  });
}

// A loopback TCP connection: the test writes `far`, a relay reads `near`.
struct SocketPair {
  asio::ip::tcp::socket near;
  asio::ip::tcp::socket far;
};

asio::awaitable<SocketPair> MakeSocketPair(asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket far(ex);
  co_await far.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket near = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(near), std::move(far)};
}

// Relays that read their sources in their turn share one read buffer and
// one message buffer: every connection still gets exactly its own bytes,
// in order, in chunks of at most the size asked for, and neither the wait
// for sources that start late nor the end of the stream sends a message.
TEST(webSocketWriter, RelaysReadingInTheirTurnSendEveryByteOfTheirOwn) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr int kConns = 8;
    constexpr std::size_t kBytes = 200 * 1024 + 17;
    constexpr std::size_t kChunk = 32768;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.client);
    std::vector<SocketPair> pairs;
    std::vector<SortableId> ids;
    std::vector<std::string> sent;
    for (int c = 0; c < kConns; ++c) {
      SocketPair pair = co_await MakeSocketPair(ex);
      pairs.push_back(std::move(pair));
      ids.push_back(SortableId::New());
      std::string bytes;
      for (int i = 0; bytes.size() < kBytes; ++i) bytes += Payload(c, i);
      bytes.resize(kBytes);
      sent.push_back(std::move(bytes));
    }

    int failures = 0;
    int relays_done = 0;
    for (int c = 0; c < kConns; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            auto& source = pairs[static_cast<std::size_t>(c)].near;
            webSocketWriter w(wsc, ids[static_cast<std::size_t>(c)], Context::Background(ex));
            static constexpr bool kNeverStop = false;
            if (Error err = co_await w.CopyFrom(source, kChunk, kNeverStop)) {
              ADD_FAILURE() << "connection " << c << ": " << err.Text();
              ++failures;
            }
            ++relays_done;
          },
          asio::detached);
    }
    co_await Sleep(5ms);
    for (int c = 0; c < kConns; ++c) {
      asio::co_spawn(
          ex,
          [&, c]() -> asio::awaitable<void> {
            auto& far = pairs[static_cast<std::size_t>(c)].far;
            co_await asio::async_write(far, asio::buffer(sent[static_cast<std::size_t>(c)]),
                                       asio::as_tuple(asio::use_awaitable));
            boost::system::error_code ignored;
            far.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          },
          asio::detached);
    }

    std::map<std::string, std::string> got;
    std::size_t total = 0;
    while (total < kConns * kBytes) {
      const std::string text = co_await ReadText(*p.server);
      const DataMessage m = ParseData(text);
      if (m.bytes.empty() || m.bytes.size() > kChunk) {
        ADD_FAILURE() << "a message of " << m.bytes.size() << " bytes";
        break;
      }
      got[m.id] += m.bytes;
      total += m.bytes.size();
    }
    while (relays_done < kConns) co_await Sleep(1ms);
    for (int c = 0; c < kConns; ++c)
      EXPECT_TRUE(got[ids[static_cast<std::size_t>(c)].String()] == sent[static_cast<std::size_t>(c)])
          << "connection " << c;
    EXPECT_EQ(failures, 0);
    p.client->Abort();
    p.server->Abort();
  });
}

TEST(webSocketWriter, EachWriteIsExactlyOneMessage) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    p.server->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.client);
    const SortableId id = SortableId::New();
    webSocketWriter w(wsc, id, Context::Background(ex));
    std::string chunk(32768, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 % 251);

    // The largest chunk the relays copy still fits the peer's default limit.
    auto [n, err] = co_await w.Write(AsBytes(chunk));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, chunk.size());
    auto [zero, zero_err] = co_await w.Write({});
    EXPECT_FALSE(zero_err) << zero_err.Text();
    EXPECT_EQ(zero, 0u);
    EXPECT_FALSE(
        co_await wsc.WriteProxyMessage(Context::Background(ex), id, TagRequestAccepted, {}));

    const DataMessage big = ParseData(co_await ReadText(*p.server));
    EXPECT_EQ(big.id, id.String());
    EXPECT_EQ(big.tag, TagPayload);
    EXPECT_EQ(big.bytes, chunk);
    EXPECT_EQ(co_await ReadText(*p.server),
              "{\"id\":\"" + id.String() +
                  "\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"\"}}\n");
    EXPECT_EQ(ParseData(co_await ReadText(*p.server)).tag, TagRequestAccepted);
    p.client->Abort();
    p.server->Abort();
  });
}

TEST(webSocketWriter, WriteAfterCloseSendsNothing) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    ConcurrentWebSocket wsc(p.client);
    for (const bool with_mu : {false, true}) {
      webSocketWriter w(wsc, SortableId::New(), Context::WithCancel(ex),
                        with_mu ? std::make_shared<AsyncMutex>() : nullptr);
      co_await w.CloseWsWriter();
      auto [n, err] = co_await w.Write(AsBytes("late"));
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(err, ContextCanceled) << err.Text();
    }
    // The connection is untouched: the next message is the sentinel.
    const SortableId sentinel = SortableId::New();
    EXPECT_FALSE(co_await wsc.WriteProxyMessage(Context::Background(ex), sentinel, TagPayload,
                                                AsBytes("after")));
    const DataMessage m = ParseData(co_await ReadText(*p.server));
    EXPECT_EQ(m.id, sentinel.String());
    EXPECT_EQ(m.bytes, "after");
    p.client->Abort();
    p.server->Abort();
  });
}

// CloseWsWriter during a Write that waits for its turn on a busy
// connection returns only after that Write has gone out, and the
// connection stays open.
TEST(webSocketWriter, CloseWaitsForTheWriteInProgress) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    wstest::ServerOptions so;
    so.send_buffer_bytes = 16 * 1024;
    TestWsServer server(ex, so);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    // The server end writes; the client end does not read for a while.
    p.client->SetReadLimit(kTunnelReadLimit);
    ConcurrentWebSocket wsc(p.server);
    const SortableId bulk_id = SortableId::New();
    const std::string bulk(32768, 'b');
    constexpr int kBulk = 200;
    for (int i = 0; i < kBulk; ++i)
      asio::co_spawn(
          ex, wsc.WriteProxyMessage(Context::Background(ex), bulk_id, TagPayload, AsBytes(bulk)),
          asio::detached);

    webSocketWriter w(wsc, SortableId::New(), Context::WithCancel(ex),
                      std::make_shared<AsyncMutex>());
    std::vector<std::string> order;
    std::pair<std::size_t, Error> wrote{99, Error::New("not run")};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          wrote = co_await w.Write(AsBytes("mine"));
          order.push_back("write");
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await w.CloseWsWriter();
          order.push_back("close");
        },
        asio::detached);
    co_await Sleep(100ms);
    EXPECT_TRUE(order.empty()) << "the connection never got busy";

    int mine = 0;
    for (int i = 0; i < kBulk + 1; ++i) {
      const DataMessage m = ParseData(co_await ReadText(*p.client));
      if (m.id == w.Id.String()) {
        ++mine;
        EXPECT_EQ(m.bytes, "mine");
      }
    }
    EXPECT_EQ(mine, 1);
    while (order.size() < 2) co_await Sleep(1ms);
    EXPECT_EQ(order, (std::vector<std::string>{"write", "close"}));
    EXPECT_FALSE(wrote.second) << wrote.second.Text();
    EXPECT_EQ(wrote.first, 4u);
    EXPECT_EQ((co_await w.Write(AsBytes("late"))).second, ContextCanceled);
    EXPECT_FALSE(co_await wsc.WriteProxyMessage(Context::Background(ex), bulk_id, TagPayload,
                                                AsBytes("open")));
    EXPECT_EQ(ParseData(co_await ReadText(*p.client)).bytes, "open");
    p.client->Abort();
    p.server->Abort();
  });
}

TEST(ConcurrentWebSocket, WSCloseIsANormalClosure) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    TestWsServer server(ex);
    auto p = co_await ConnectPair(server);
    if (!Connected(p)) co_return;
    ConcurrentWebSocket wsc(p.client);
    auto [closed, read_err] = co_await (wsc.WSClose() && wstest::ReadUntilError(*p.server));
    EXPECT_FALSE(closed) << closed.Text();
    EXPECT_EQ(p.server->PeerClose().code, WsConn::kNormalClosure);
    EXPECT_EQ(p.server->PeerClose().reason, "");
    // A write on a closed connection fails at once.
    EXPECT_EQ(
        co_await wsc.WriteProxyMessage(Context::Background(ex), SortableId::New(), TagPayload, {}),
        WsConnClosed);
  });
}

}  // namespace
}  // namespace burrow::tunnel
