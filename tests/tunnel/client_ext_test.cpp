// The client's streams on a tunnel of the wire extension, against a
// hand-driven server that speaks the frames: early open, credit in both
// directions, and what the local program sees of the server's FINISH.

#include <string>
#include <vector>

#include "client_rigs.hpp"
#include "client_test_peer.hpp"
#include "tunnel/ext_frame.hpp"
#include "tunnel/flow_window.hpp"
#include "tunnel/proxy_replies.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// A frame as the client sent it, owning its bytes.
struct Frame {
  FrameKind kind{};
  SortableId id;
  std::uint8_t tag = 0;
  std::uint8_t flags = 0;
  std::string addr;
  std::string payload;
  std::uint64_t value = 0;
  FinishReason reason = FinishReason::Ended;
};

std::optional<Frame> asFrame(const Msg& m) {
  EXPECT_TRUE(m.binary) << "a text message: " << m.text;
  FrameView v;
  if (!m.binary || DecodeFrame(m.text, v)) return std::nullopt;
  return Frame{v.kind,  v.id,    v.tag,
               v.flags, std::string(v.addr),
               std::string(reinterpret_cast<const char*>(v.payload.data()), v.payload.size()),
               v.value, v.reason};
}

std::string dataFrame(const SortableId& id, std::string_view bytes) {
  std::string f;
  EncodeDataFrame(f, id, TagPayload, AsBytes(bytes));
  return f;
}
std::string finishFrame(const SortableId& id, FinishReason reason) {
  std::string f;
  EncodeFinishFrame(f, id, reason);
  return f;
}
std::string creditFrame(const SortableId& id, std::uint32_t increment) {
  std::string f;
  EncodeCreditFrame(f, id, increment);
  return f;
}

const std::string kConnectSuccess(kConnectReply);

// Reads until the stream ends; the bytes read and how it ended.
struct Ending {
  std::string bytes;
  boost::system::error_code ec;
};
asio::awaitable<Ending> readToEnd(tcp::socket& s) {
  Ending out;
  std::string buf(65536, '\0');
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    out.bytes.append(buf.data(), n);
    if (ec) {
      out.ec = ec;
      co_return out;
    }
  }
}

// The listener with SOCKS5 and CONNECT, on a tunnel of the extension.
class ExtRig : public ListenerRig {
 public:
  explicit ExtRig(asio::any_io_executor ex, bool early = true)
      : ListenerRig(ex, true, ProxyTypeSocks5) {
    ext = kExtVersion;
    earlyOpen = early;
  }

  // A local program that asks for 127.0.0.1:port and sends `payload` right
  // behind its request, in the same write. `smallReceive` shrinks its
  // receive buffer, for a program that does not read.
  asio::awaitable<tcp::socket> Open(std::int64_t type, std::uint16_t port, std::string_view payload,
                                    bool smallReceive = false) {
    tcp::socket s(ex_);
    s.open(tcp::v4());
    if (smallReceive) s.set_option(asio::socket_base::receive_buffer_size(4096));
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), this->port}, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (type == ProxyTypeSocks5) {
      co_await WriteAll(s, kGreeting);
      EXPECT_EQ(co_await ReadN(s, 2), kMethodSelection);
      co_await WriteAll(s, Ipv4Request(port) + std::string(payload));
    } else {
      co_await WriteAll(s, "CONNECT 127.0.0.1:" + std::to_string(port) +
                               " HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(payload));
    }
    co_return s;
  }

  asio::awaitable<std::optional<Frame>> NextFrame() { return NextFrame(5s); }
  asio::awaitable<std::optional<Frame>> NextFrame(std::chrono::steady_clock::duration limit) {
    auto m = co_await t.inbox->NextTunnel(limit);
    if (!m) co_return std::nullopt;
    co_return asFrame(*m);
  }

  // The next frame must be the OPEN of 127.0.0.1:port.
  asio::awaitable<std::optional<Frame>> ExpectOpen(std::int64_t type, std::uint16_t port) {
    auto f = co_await NextFrame();
    if (!f || f->kind != FrameKind::Open) {
      ADD_FAILURE() << "no OPEN";
      co_return std::nullopt;
    }
    EXPECT_EQ(f->tag, type);
    EXPECT_EQ(f->addr, "127.0.0.1:" + std::to_string(port));
    co_return f;
  }

  // DATA frames of `id` until `bytes` have come; none is larger than a
  // chunk.
  asio::awaitable<std::string> ReadData(const SortableId& id, std::size_t bytes) {
    std::string got;
    while (got.size() < bytes) {
      auto f = co_await NextFrame();
      if (!f) break;
      if (f->kind != FrameKind::Data) continue;
      EXPECT_EQ(f->id, id);
      EXPECT_LE(f->payload.size(), kExtChunkBytes);
      got += f->payload;
    }
    co_return got;
  }
};

std::string successFor(std::int64_t type) {
  return type == ProxyTypeSocks5 ? kSocks5Success : kConnectSuccess;
}

// With early open the program has its answer before the server has said a
// word, its first bytes travel in the OPEN and its next ones follow as
// DATA at once; without, the server's first data is the answer and the
// program's next bytes wait for it.
TEST(ClientExt, StreamsOpenEarlyOrAfterTheServersAnswer) {
  struct Case {
    const char* name;
    std::int64_t type;
    bool early;
  } cases[] = {
      {"socks5, early", ProxyTypeSocks5, true},
      {"connect, early", ProxyTypeHttps, true},
      {"socks5, after the answer", ProxyTypeSocks5, false},
      {"connect, after the answer", ProxyTypeHttps, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ExtRig rig(ex, c.early);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await rig.Open(c.type, 80, "hello");
      auto open = co_await rig.ExpectOpen(c.type, 80);
      CO_REQUIRE(open);
      EXPECT_EQ(open->flags, (c.early ? kOpenEarly : 0) | kOpenWithData);
      EXPECT_EQ(open->payload, "hello");
      const SortableId id = open->id;

      if (c.early) {
        EXPECT_EQ(co_await ReadN(local, successFor(c.type).size()), successFor(c.type));
        co_await WriteAll(local, "more");
        auto more = co_await rig.NextFrame();
        CO_REQUIRE(more);
        EXPECT_EQ(more->kind, FrameKind::Data);
        EXPECT_EQ(more->id, id);
        EXPECT_EQ(more->payload, "more");
      } else {
        co_await WriteAll(local, "more");
        EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(200ms)) << "sent before the answer";
        co_await rig.t.SendFrame(dataFrame(id, successFor(c.type)));
        EXPECT_EQ(co_await ReadN(local, successFor(c.type).size()), successFor(c.type));
        EXPECT_EQ(co_await rig.ReadData(id, 4), "more");
      }
      co_await rig.t.SendFrame(dataFrame(id, "answer"));
      EXPECT_EQ(co_await ReadN(local, 6), "answer");

      local.close();
      auto fin = co_await rig.NextFrame();
      CO_REQUIRE(fin);
      EXPECT_EQ(fin->kind, FrameKind::Finish);
      EXPECT_EQ(fin->id, id);
      EXPECT_EQ(fin->reason, FinishReason::Ended);
      co_await rig.Stop();
    });
  }
}

// The client reads its program only while the server's credit lasts: a
// server that grants nothing gets the initial window, no byte more, and a
// CREDIT lets exactly that much more go.
TEST(ClientExt, DataNeverGoesBeyondTheCredit) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExtRig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    const std::string first = "first bytes";
    tcp::socket local = co_await rig.Open(ProxyTypeSocks5, 80, first);
    auto open = co_await rig.ExpectOpen(ProxyTypeSocks5, 80);
    CO_REQUIRE(open);
    const SortableId id = open->id;
    EXPECT_EQ(co_await ReadN(local, kSocks5Success.size()), kSocks5Success);

    std::string sent(3 * kInitialWindow, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    // The program writes more than the client may send; the write stays
    // blocked once the socket buffers are full.
    asio::co_spawn(
        ex,
        [&local, &sent]() -> asio::awaitable<void> {
          co_await asio::async_write(local, asio::buffer(sent), kTuple);
        },
        asio::detached);

    const std::size_t window = kInitialWindow - first.size();
    EXPECT_TRUE(co_await rig.ReadData(id, window) == sent.substr(0, window));
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(300ms)) << "sent beyond the credit";

    constexpr std::uint32_t kMore = 100000;
    co_await rig.t.SendFrame(creditFrame(id, kMore));
    EXPECT_TRUE(co_await rig.ReadData(id, kMore) == sent.substr(window, kMore));
    EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(300ms)) << "sent beyond the credit";

    co_await rig.t.SendFrame(finishFrame(id, FinishReason::Ended));
    EXPECT_TRUE((co_await readToEnd(local)).bytes.empty());
    local.close();
    co_await rig.Stop();
  });
}

// A program that does not read holds up its own stream only: what the
// server sent within the window waits in the client, the read loop goes
// on with the other streams, and the bytes written later are granted back.
TEST(ClientExt, AProgramThatDoesNotReadStallsOnlyItsOwnStream) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExtRig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket stalled = co_await rig.Open(ProxyTypeSocks5, 81, "", true);
    auto a = co_await rig.ExpectOpen(ProxyTypeSocks5, 81);
    CO_REQUIRE(a);
    tcp::socket other = co_await rig.Open(ProxyTypeSocks5, 82, "");
    auto b = co_await rig.ExpectOpen(ProxyTypeSocks5, 82);
    CO_REQUIRE(b);

    std::string window(kInitialWindow, '\0');
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<char>(i % 253);
    for (std::size_t at = 0; at < window.size(); at += kExtChunkBytes)
      co_await rig.t.SendFrame(dataFrame(a->id, std::string_view(window).substr(at, kExtChunkBytes)));
    co_await rig.t.SendFrame(dataFrame(b->id, "through"));
    EXPECT_EQ(co_await ReadN(other, kSocks5Success.size() + 7), kSocks5Success + "through");

    // Now the program reads: everything is there, and the client grants.
    EXPECT_TRUE(co_await ReadN(stalled, kSocks5Success.size() + window.size()) ==
                kSocks5Success + window);
    std::uint64_t granted = 0;
    while (granted < kInitialWindow / 2) {
      auto f = co_await rig.NextFrame();
      CO_REQUIRE(f);
      EXPECT_EQ(f->kind, FrameKind::Credit);
      EXPECT_EQ(f->id, a->id);
      granted += f->value;
    }
    stalled.close();
    other.close();
    co_await rig.Stop();
  });
}

// The server's FINISH before the program was answered becomes the failure
// answer of its front end; once the program was answered (early open, or
// data), a failure resets its connection. Ended lets everything queued
// reach the program first.
TEST(ClientExt, TheServersFinishReasonIsWhatTheProgramSees) {
  const std::string body = "burrow: the server could not open a connection to 127.0.0.1:80\n";
  auto connectAnswer = [&body](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  auto socksAnswer = [](char code) {
    std::string r = kSocks5GeneralFailure;
    r[1] = code;
    return r;
  };
  struct Case {
    const char* name;
    std::int64_t type;
    bool early;
    FinishReason reason;
    std::string seen;  // what the program reads
    bool reset;        // then its connection is reset, not ended
  } cases[] = {
      {"socks5 refused", ProxyTypeSocks5, false, FinishReason::Refused, socksAnswer(5), false},
      {"socks5 net unreachable", ProxyTypeSocks5, false, FinishReason::NetUnreachable,
       socksAnswer(3), false},
      {"socks5 host unreachable", ProxyTypeSocks5, false, FinishReason::HostUnreachable,
       socksAnswer(4), false},
      {"socks5 timed out", ProxyTypeSocks5, false, FinishReason::TimedOut, socksAnswer(4), false},
      {"socks5 not allowed", ProxyTypeSocks5, false, FinishReason::NotAllowed, socksAnswer(2),
       false},
      {"socks5 failed", ProxyTypeSocks5, false, FinishReason::Failed, socksAnswer(1), false},
      {"socks5 ended unanswered", ProxyTypeSocks5, false, FinishReason::Ended, socksAnswer(1),
       false},
      {"connect refused", ProxyTypeHttps, false, FinishReason::Refused,
       connectAnswer("502 Bad Gateway"), false},
      {"connect timed out", ProxyTypeHttps, false, FinishReason::TimedOut,
       connectAnswer("504 Gateway Timeout"), false},
      {"connect not allowed", ProxyTypeHttps, false, FinishReason::NotAllowed,
       connectAnswer("403 Forbidden"), false},
      {"socks5 early, refused", ProxyTypeSocks5, true, FinishReason::Refused, kSocks5Success, true},
      {"connect early, timed out", ProxyTypeHttps, true, FinishReason::TimedOut, kConnectSuccess,
       true},
      {"socks5 early, reset", ProxyTypeSocks5, true, FinishReason::Reset, kSocks5Success, true},
      {"socks5 early, ended", ProxyTypeSocks5, true, FinishReason::Ended, kSocks5Success, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      ExtRig rig(ex, c.early);
      CO_REQUIRE(co_await rig.Start());
      tcp::socket local = co_await rig.Open(c.type, 80, "");
      auto open = co_await rig.ExpectOpen(c.type, 80);
      CO_REQUIRE(open);
      co_await rig.t.SendFrame(finishFrame(open->id, c.reason));
      const Ending end = co_await readToEnd(local);
      EXPECT_EQ(end.bytes, c.seen);
      const boost::system::error_code want =
          c.reset ? make_error_code(asio::error::connection_reset) : make_error_code(asio::error::eof);
      EXPECT_EQ(end.ec, want) << end.ec.message();
      // The server's FINISH is not answered.
      EXPECT_FALSE(co_await rig.t.inbox->NextTunnel(100ms));
      co_await rig.Stop();
    });
  }
}

// A FINISH that comes right behind much data still lets all of it reach a
// program that reads late.
TEST(ClientExt, AnEndedStreamDeliversEverythingBeforeTheClose) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExtRig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(ProxyTypeSocks5, 80, "", true);
    auto open = co_await rig.ExpectOpen(ProxyTypeSocks5, 80);
    CO_REQUIRE(open);
    std::string sent(kInitialWindow, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 241);
    for (std::size_t at = 0; at < sent.size(); at += kExtChunkBytes)
      co_await rig.t.SendFrame(dataFrame(open->id, std::string_view(sent).substr(at, kExtChunkBytes)));
    co_await rig.t.SendFrame(finishFrame(open->id, FinishReason::Ended));
    co_await Sleep(200ms);
    const Ending end = co_await readToEnd(local);
    EXPECT_TRUE(end.bytes == kSocks5Success + sent) << end.bytes.size() << " bytes";
    EXPECT_EQ(end.ec, asio::error::eof) << end.ec.message();
    co_await rig.Stop();
  });
}

// A server that sends beyond the window it was granted broke the flow
// control: the client finishes the stream with reason 8 and resets the
// program's connection.
TEST(ClientExt, DataBeyondTheWindowIsAFlowViolation) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExtRig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(ProxyTypeSocks5, 80, "", true);
    auto open = co_await rig.ExpectOpen(ProxyTypeSocks5, 80);
    CO_REQUIRE(open);
    const std::string chunk(kExtChunkBytes, 'x');
    for (std::size_t at = 0; at < kInitialWindow; at += chunk.size())
      co_await rig.t.SendFrame(dataFrame(open->id, chunk));
    // What the program's socket took is granted back; the rest stays
    // queued in the client.
    std::uint64_t granted = 0;
    for (;;) {
      auto f = co_await rig.NextFrame(200ms);
      if (!f) break;
      EXPECT_EQ(f->kind, FrameKind::Credit);
      granted += f->value;
    }
    co_await rig.t.SendFrame(dataFrame(open->id, std::string(granted + 1, 'y')));
    auto fin = co_await rig.NextFrame();
    CO_REQUIRE(fin);
    EXPECT_EQ(fin->kind, FrameKind::Finish);
    EXPECT_EQ(fin->reason, FinishReason::FlowViolation);
    EXPECT_EQ((co_await readToEnd(local)).ec, asio::error::connection_reset);
    co_await rig.Stop();
  });
}

// A tunnel lost under a stream that opened early resets the program: it
// was answered already, so no failure answer can follow.
TEST(ClientExt, ALostTunnelResetsAStreamThatOpenedEarly) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ExtRig rig(ex);
    CO_REQUIRE(co_await rig.Start());
    tcp::socket local = co_await rig.Open(ProxyTypeSocks5, 80, "");
    auto open = co_await rig.ExpectOpen(ProxyTypeSocks5, 80);
    CO_REQUIRE(open);
    EXPECT_EQ(co_await ReadN(local, kSocks5Success.size()), kSocks5Success);
    co_await rig.LoseTunnel();
    EXPECT_EQ((co_await readToEnd(local)).ec, asio::error::connection_reset);
    co_await rig.WaitNoneLive("relay on the lost tunnel");
    co_await rig.cl->Close(false);
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
