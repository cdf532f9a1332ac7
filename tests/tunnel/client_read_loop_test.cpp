// The client session's read loop: what reaches which connection's
// callbacks, what is dropped, and how the loop ends.

#include <string>
#include <vector>

#include "client_test_peer.hpp"
#include "tunnel/ext_frame.hpp"

namespace burrow::tunnel::clienttest {
namespace {

// What the callbacks of one connection saw, in order.
struct Seen {
  // Entries are "data <tag> <bytes>", "closed", "closed tell" or "error <text>". Tests compare the
  // whole vector, so an extra or misordered callback fails as surely as a missing one.
  std::vector<std::string> events;
};

// Registers a connection whose three callbacks append to the given record. They hold it by
// reference, so it must outlive the read loop; the tests declare it before the loop and wait for
// the loop to end before leaving.
std::shared_ptr<ProxyClient> record(WebSocketClient& wsc, Seen& seen) {
  return wsc.NewProxy(
      [&seen](SortableId, ServerData&& d) -> asio::awaitable<void> {
        // The payload is appended as raw bytes, so NUL and non-text bytes survive, and an empty
        // payload leaves the entry ending in a space, as in "data 0 ".
        seen.events.push_back("data " + std::to_string(d.Tag) + " " + d.Data);
        co_return;
      },
      [&seen](SortableId, bool tell) { seen.events.push_back(tell ? "closed tell" : "closed"); },
      [&seen](SortableId, Error err) { seen.events.push_back("error " + err.Text()); });
}

// Waits until the read loop has handled everything sent before: a data
// message for a probe connection comes back through its callback.
asio::awaitable<void> sync(Tunnel& t) {
  bool seen = false;
  auto probe = t.wsc->NewProxy(
      [&seen](SortableId, ServerData&&) -> asio::awaitable<void> {
        seen = true;
        co_return;
      },
      {}, {});
  co_await t.SendData(probe->Id, "x");
  // Gives up after 1000 sleeps of 2 ms, at least two seconds, so a stuck loop becomes a failed
  // expectation instead of a hang.
  for (int i = 0; i < 1000 && !seen; ++i) co_await Sleep(2ms);
  EXPECT_TRUE(seen) << "the read loop stopped delivering";
  // The probe's callback refers to the local flag, so the registration has to go before this
  // coroutine returns. The expectation above is non-fatal, which lets this line run after a
  // timeout too.
  t.wsc->RemoveProxy(probe->Id);
}

TEST(ClientReadLoop, DropsWhatItCannotPlaceAndGoesOn) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    Seen seen;
    auto p = record(*t.wsc, seen);
    // An id that was registered and then forgotten: well formed, but with no connection behind it
    // when its message arrives.
    auto removed = t.wsc->NewProxy({}, {}, {});
    t.wsc->RemoveProxy(removed->Id);
    const std::string id = p->Id.String();

    ReadLoop loop = ReadLoop::Start(t.wsc);

    // A vector, not an array (docs/coroutines.md).
    const std::vector<std::string> dropped = {
        "not json at all",
        "[1,2,3]",
        R"({"id":)",
        R"({"id":"tooshort","type":"data","data":{"tag":0,"base64":"YQ=="}})",
        R"({"id":"zzzzzzzzzzzzzzzzzzzzzzzzzzz","type":"data","data":{"tag":0,"base64":"YQ=="}})",
        R"({"id":"000000000000000000000000000","type":"data","data":{"tag":0,"base64":"YQ=="}})",
        R"({"id":"000000000000000000000000000","type":"heart_beat","data":null})",
        R"({"id":")" + SortableId::New().String() + R"(","type":"finish","data":null})",
        R"({"id":")" + removed->Id.String() + R"(","type":"data","data":{"tag":0,"base64":"YQ=="}})",
        // Known id, but no type the client acts on.
        R"({"id":")" + id + R"(","type":"est","data":{"proxy_type":0,"addr":"a:1","with_data":false,"base64":""}})",
        R"({"id":")" + id + R"(","type":"heart_beat","data":null})",
        R"({"id":")" + id + R"(","type":"DATA","data":{"tag":0,"base64":"YQ=="}})",
        R"({"id":")" + id + R"(","type":"Finish","data":null})",
    };
    for (const auto& text : dropped) co_await t.Send(text);
    // Goes to the same connection that the last four dropped messages named, which shows they
    // neither closed nor unregistered it.
    co_await t.SendData(p->Id, "after");
    co_await sync(t);
    // The dropped data messages carry "YQ==", base64 for "a", so one that slipped through would
    // show up here as "data 0 a".
    EXPECT_EQ(seen.events, std::vector<std::string>{"data 0 after"});
    // The loop runs until a read fails, so the connection is dropped first and then the end is
    // awaited. Returning earlier would leave the loop with callbacks that point at locals of this
    // coroutine.
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
  });
}

TEST(ClientReadLoop, DeliversDataAndFinishToTheirConnection) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    Seen a, b;
    auto pa = record(*t.wsc, a);
    auto pb = record(*t.wsc, b);
    ReadLoop loop = ReadLoop::Start(t.wsc);

    co_await t.SendData(pa->Id, "one");
    // The explicit length is needed: built from the bare literal, the string would stop at the
    // leading NUL and be empty.
    co_await t.SendData(pb->Id, std::string("\0\xff", 2), 1);
    // A null payload is a data message with tag 0 and no bytes.
    co_await t.Send(R"({"id":")" + pa->Id.String() + R"(","type":"data","data":null})");
    // Here the tag is absent and the base64 is empty. The result is the same event as for the null
    // payload, so a missing tag reads as 0.
    co_await t.Send(R"({"id":")" + pa->Id.String() + R"(","type":"data","data":{"base64":""}})");
    // Bad payloads go to that connection's error callback only.
    co_await t.Send(R"({"id":")" + pb->Id.String() + R"(","type":"data","data":{"tag":0,"base64":"!!!!"}})");
    // Valid JSON, but the payload is a string where an object belongs. This takes the error path
    // like the undecodable base64 before it.
    co_await t.Send(R"({"id":")" + pb->Id.String() + R"(","type":"data","data":"text"})");
    co_await t.SendFinish(pa->Id);
    // Sent after two payload errors on this connection: an error is reported but leaves the
    // connection registered and receiving.
    co_await t.SendData(pb->Id, "still");
    co_await sync(t);

    // A finish from the server closes with tell false, hence "closed" and not "closed tell". No
    // error entry appears, as the bad payloads belonged to the other connection.
    EXPECT_EQ(a.events, (std::vector<std::string>{"data 0 one", "data 0 ", "data 0 ", "closed"}));
    // Must stop the test on a mismatch, because the lines below index up to element 3.
    CO_REQUIRE(b.events.size() == 4u);
    // Length 9 is the seven characters of "data 1 " plus the two payload bytes; without it the
    // comparison would end at the NUL.
    EXPECT_EQ(b.events[0], std::string("data 1 \0\xff", 9));
    EXPECT_TRUE(b.events[1].starts_with("error ")) << b.events[1];
    EXPECT_TRUE(b.events[2].starts_with("error ")) << b.events[2];
    EXPECT_EQ(b.events[3], "data 0 still");
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
  });
}

// Builds a frame by hand as one kind byte, the raw id bytes and then the rest unchanged. This
// allows a kind that the Encode functions do not offer, such as 9 below.
std::string frameOf(FrameKind kind, const SortableId& id, std::string_view rest) {
  std::string f(1, static_cast<char>(kind));
  f.append(reinterpret_cast<const char*>(id.bytes.data()), SortableId::kSize);
  f += rest;
  return f;
}

// With the extension agreed, binary messages are frames: DATA, FINISH and
// CREDIT reach their connection's callbacks, a FINISH without its own
// callback closes as the plain "finish" does, and what does not decode or
// has no connection is dropped. JSON text still works.
TEST(ClientReadLoop, WithTheExtensionFramesReachTheirConnection) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    // Set before the loop starts, so that the first binary message is already taken as a frame.
    t.wsc->SetExtVersion(kExtVersion);
    Seen a, b;
    auto pa = record(*t.wsc, a);
    // Only this connection gets its own finish callback. The other one keeps just the three from
    // record, so its FINISH has to fall back to the close callback.
    pa->onFinish = [&a](SortableId, FinishReason r) {
      a.events.push_back("finish " + std::to_string(static_cast<int>(r)));
    };
    pa->onCredit = [&a](SortableId, std::uint64_t n) { a.events.push_back("credit " + std::to_string(n)); };
    auto pb = record(*t.wsc, b);
    ReadLoop loop = ReadLoop::Start(t.wsc);

    std::string data, credit, finish, open;
    EncodeDataFrame(data, pa->Id, 1, AsBytes(std::string_view("\0\xff", 2)));
    EncodeCreditFrame(credit, pa->Id, 77);
    EncodeFinishFrame(finish, pa->Id, FinishReason::Refused);
    const std::string first = "x";
    // An OPEN is well formed and names a known connection, yet the client does not act on it: no
    // event for it is expected below.
    EncodeOpenFrame(open, pa->Id, 0, true, "a:1", &first);
    std::string unknownId;
    EncodeDataFrame(unknownId, SortableId::New(), 0, AsBytes("lost"));
    std::string finishB;
    EncodeFinishFrame(finishB, pb->Id, FinishReason::Ended);
    // The frames to be dropped come first, so the later deliveries also prove that the loop
    // survived them. The payload of the DATA frame is two bytes, so cutting three takes one byte
    // off the head; cutting two would leave the head whole.
    const std::vector<std::string> frames = {
        "", std::string(1, '\x01'), data.substr(0, data.size() - 3),  // a DATA cut inside its head
        frameOf(static_cast<FrameKind>(9), pa->Id, "?"), unknownId, open, data, credit, finish,
        finishB,
    };
    for (const auto& f : frames) co_await t.SendFrame(f);
    // Follows the FINISH on the same connection and is still expected to arrive: with its own
    // finish callback, the connection stays registered.
    co_await t.SendData(pa->Id, "text");
    co_await sync(t);

    EXPECT_EQ(a.events, (std::vector<std::string>{std::string("data 1 \0\xff", 9), "credit 77",
                                                  "finish 2", "data 0 text"}));
    EXPECT_EQ(b.events, std::vector<std::string>{"closed"});

    // A PING is answered with its token.
    std::string ping;
    // Every byte of the token differs, so a swapped, shifted or truncated value in the answer
    // cannot compare equal.
    EncodePingFrame(ping, FrameKind::Ping, 0x0102030405060708ull);
    co_await t.SendFrame(ping);
    std::string answer;
    WsConn::MessageKind kind{};
    // The deadline turns a missing answer into a read error instead of an endless wait.
    const Context within = Context::WithTimeout(ex, 5s);
    // The server side is read directly here. That works because this test never starts the inbox,
    // which would otherwise be taking the messages.
    Error readErr = co_await t.server->Read(within, answer, kind);
    CO_REQUIRE(!readErr);
    FrameView pong;
    EXPECT_EQ(kind, WsConn::MessageKind::Binary);
    CO_REQUIRE(!DecodeFrame(answer, pong));
    EXPECT_EQ(pong.kind, FrameKind::Pong);
    EXPECT_EQ(pong.value, 0x0102030405060708ull);
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
  });
}

// A plain tunnel reads every message as today, as JSON whatever its kind:
// a JSON message sent as binary is delivered, a frame is dropped.
TEST(ClientReadLoop, WithoutTheExtensionBinaryMessagesAreReadAsJson) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    Seen a;
    auto pa = record(*t.wsc, a);
    ReadLoop loop = ReadLoop::Start(t.wsc);
    std::string frame;
    // The id is registered, so the frame is dropped for its format and not for an unknown
    // connection.
    EncodeDataFrame(frame, pa->Id, 0, AsBytes("frame"));
    co_await t.SendFrame(frame);
    // The same kind of message as the frame, but holding JSON; "YmluYXJ5" is base64 for "binary".
    co_await t.SendFrame(R"({"id":")" + pa->Id.String() +
                         R"(","type":"data","data":{"tag":0,"base64":"YmluYXJ5"}})");
    co_await sync(t);
    EXPECT_EQ(a.events, std::vector<std::string>{"data 0 binary"});
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
  });
}

// Until the data callback's awaitable completes, no further message is
// handed to any connection: the tunnel's only back-pressure.
TEST(ClientReadLoop, WaitsForTheDataCallbackBeforeTheNextMessage) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    // With the latest possible expiry the timer does not fire by itself, so the slow callback
    // stays suspended until the cancel below.
    asio::steady_timer release(ex, asio::steady_timer::time_point::max());
    std::vector<std::string> order;
    auto slow = t.wsc->NewProxy(
        [&](SortableId, ServerData&& d) -> asio::awaitable<void> {
          order.push_back("slow start");
          // Cancelling the timer completes this wait with an error. The token hands that error
          // back as a value, so the coroutine goes on to its next line instead of throwing.
          co_await release.async_wait(kTuple);
          order.push_back("slow end " + d.Data);
        },
        {}, {});
    auto fast = t.wsc->NewProxy(
        [&](SortableId, ServerData&& d) -> asio::awaitable<void> {
          order.push_back("fast " + d.Data);
          co_return;
        },
        {}, {});
    ReadLoop loop = ReadLoop::Start(t.wsc);

    co_await t.SendData(slow->Id, "s");
    co_await t.SendData(fast->Id, "f");
    // Leaves time for the second message to be delivered wrongly; without the pause the check
    // below could pass simply because nothing had arrived yet.
    co_await Sleep(100ms);
    EXPECT_EQ(order, std::vector<std::string>{"slow start"});
    // A cancel wakes only a wait that is already pending, so it has to come after "slow start" has
    // been seen.
    release.cancel();
    co_await sync(t);
    EXPECT_EQ(order, (std::vector<std::string>{"slow start", "slow end s", "fast f"}));
    t.server->Abort();
    EXPECT_TRUE(co_await loop.WaitEnd());
  });
}

TEST(ClientReadLoop, EndsWithTheReadError) {
  struct Case {
    const char* name;
    // Makes the connection fail in the way the case describes; the checks after it are the same
    // for each case.
    std::function<asio::awaitable<void>(Tunnel&)> end;
  } cases[] = {
      {"server closes",
       [](Tunnel& t) -> asio::awaitable<void> {
         co_await t.server->Close(WsConn::kNormalClosure, "");
       }},
      {"server drops the connection",
       [](Tunnel& t) -> asio::awaitable<void> {
         t.server->Abort();
         co_return;
       }},
      {"message over the read limit",
       [](Tunnel& t) -> asio::awaitable<void> { co_await t.Send(std::string(8192, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestWsServer server(ex);
      Tunnel t = co_await ConnectTunnel(server);
      CO_REQUIRE(t.wsc);
      // The limit of 1024 bytes matters to the last case, whose 8192-byte message exceeds it.
      ReadLoop loop = ReadLoop::Start(t.wsc, 1024);
      // Lets the loop get into its read, so that the failure meets a read in progress.
      co_await Sleep(10ms);
      co_await c.end(t);
      EXPECT_TRUE(co_await loop.WaitEnd());
      EXPECT_TRUE(loop.Err());
      // The loop must report what the read itself returned, not the error that stands for being
      // stopped.
      EXPECT_FALSE(loop.Err().Is(StoppedError)) << loop.Err().Text();
      t.server->Abort();
    });
  }
}

TEST(ClientReadLoop, CloseEndsTheLoopWithANormalClosure) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    // The server side has to be reading for the closing handshake to complete, since Beast answers
    // a close frame from within a read.
    t.StartInbox();
    ReadLoop loop = ReadLoop::Start(t.wsc);
    co_await Sleep(10ms);
    // An Error is true when something failed, so false here means that the close went through.
    EXPECT_FALSE(co_await t.wsc->Close());
    EXPECT_TRUE(co_await loop.WaitEnd());
    EXPECT_TRUE(loop.Err());
    EXPECT_FALSE(co_await t.inbox->Next(1s));
    EXPECT_TRUE(t.inbox->Ended());
    // Beast reports this error after a proper closing handshake; a connection that was merely
    // dropped would end with a different one.
    EXPECT_TRUE(t.inbox->EndError().Is(boost::beast::websocket::error::closed))
        << t.inbox->EndError().Text();
  });
}

TEST(ClientReadLoop, CloseBeforeTheLoopOnlyClosesTheConnection) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    t.StartInbox();
    EXPECT_FALSE(co_await t.wsc->Close());
    EXPECT_FALSE(co_await t.inbox->Next(1s));
    EXPECT_TRUE(t.inbox->EndError().Is(boost::beast::websocket::error::closed))
        << t.inbox->EndError().Text();
    // A second close only reports that the connection is closed.
    EXPECT_TRUE(co_await t.wsc->Close());
    // Listening on a closed session returns an error rather than waiting for messages.
    EXPECT_TRUE(co_await t.wsc->ListenIncomeMsg(kClientReadLimit));
  });
}

TEST(ClientWebSocket, ControlMessagesAreWrittenWhole) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    t.StartInbox();
    auto p = t.wsc->NewProxy({}, {}, {});
    const std::string id = p->Id.String();

    // No first data and empty first data are different requests: nullopt gives with_data false,
    // while the empty string on the next line gives true, both with an empty base64 field.
    EXPECT_FALSE(co_await p->Establish(*t.wsc, std::nullopt, ProxyTypeSocks5, "192.0.2.1:80"));
    EXPECT_FALSE(co_await p->Establish(*t.wsc, std::string(), ProxyTypeHttp, "[::1]:80"));
    EXPECT_FALSE(co_await p->Establish(*t.wsc, std::string("abc"), ProxyTypeHttps, "<a>:443"));
    EXPECT_FALSE(co_await t.wsc->TellClose(p->Id));
    const std::vector<std::string> want = {
        R"({"id":")" + id + R"(","type":"est","data":{"proxy_type":0,"addr":"192.0.2.1:80","with_data":false,"base64":""}})" "\n",
        R"({"id":")" + id + R"(","type":"est","data":{"proxy_type":1,"addr":"[::1]:80","with_data":true,"base64":""}})" "\n",
        R"({"id":")" + id + R"(","type":"est","data":{"proxy_type":2,"addr":"\u003ca\u003e:443","with_data":true,"base64":"YWJj"}})" "\n",
        R"({"id":")" + id + R"(","type":"finish","data":null})" "\n",
    };
    for (const auto& w : want) {
      auto m = co_await t.inbox->Next();
      CO_REQUIRE(m);
      EXPECT_EQ(m->text, w);
    }
    // TellClose removes nothing.
    EXPECT_EQ(t.wsc->GetProxyById(p->Id), p);
    t.server->Abort();
  });
}

TEST(ClientWebSocket, RegistersFreshIdsAndForgetsThem) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server);
    CO_REQUIRE(t.wsc);
    auto a = t.wsc->NewProxy({}, {}, {});
    auto b = t.wsc->NewProxy({}, {}, {});
    EXPECT_NE(a->Id, b->Id);
    EXPECT_FALSE(a->Id.IsZero());
    EXPECT_EQ(t.wsc->ConnSize(), 2u);
    EXPECT_EQ(t.wsc->GetProxyById(b->Id), b);
    t.wsc->RemoveProxy(b->Id);
    // Removing an id twice, or the zero id, must do nothing: the count stays at 1 for the
    // connection that is left.
    t.wsc->RemoveProxy(b->Id);
    t.wsc->RemoveProxy(SortableId{});
    EXPECT_EQ(t.wsc->GetProxyById(b->Id), nullptr);
    EXPECT_EQ(t.wsc->ConnSize(), 1u);
    t.server->Abort();
  });
}

TEST(ClientWebSocket, DialSendsTheHeadersGiven) {
  const DialHeader header{{"Key", {"secret"}}, {"X-Twice", {"one", "two"}}};
  RunOnLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestWsServer server(ex);
    Tunnel t = co_await ConnectTunnel(server, header);
    CO_REQUIRE(t.wsc);
    const auto& req = server.LastRequest();
    EXPECT_EQ(req["Key"], "secret");
    std::vector<std::string> twice;
    // Looking a field up by name yields just its first value, so the repeated header is collected
    // by walking the fields, which also checks the order.
    for (const auto& f : req)
      if (f.name_string() == "X-Twice") twice.emplace_back(f.value());
    EXPECT_EQ(twice, header.at("X-Twice"));
    t.server->Abort();
  });
}

TEST(ClientWebSocket, DialFailureIsReturnedAsItIs) {
  RunOnLoop([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::uint16_t freePort;
    {
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
      // nothing listens there when the client dials and the connection is refused.
      tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
      freePort = a.local_endpoint().port();
    }
    // Named, not braced temporaries (docs/coroutines.md).
    const DialClient noProxy;
    const DialHeader noHeader;
    auto [wsc, err] = co_await NewWebSocketClient(
        Context::WithTimeout(ex, 5s), "ws://127.0.0.1:" + std::to_string(freePort) + "/",
        noProxy, noHeader);
    EXPECT_FALSE(wsc);
    // The socket error must come through unwrapped enough for Is to match it, so callers can tell
    // a refusal from other failures.
    EXPECT_TRUE(err.Is(asio::error::connection_refused)) << err.Text();

    // A URL with the http scheme instead of ws; here just the presence of an error is checked, not
    // which one.
    auto [wsc2, err2] = co_await NewWebSocketClient(Context::WithTimeout(ex, 5s),
                                                    "http://127.0.0.1:1/", noProxy, noHeader);
    EXPECT_FALSE(wsc2);
    EXPECT_TRUE(err2);
  });
}

}  // namespace
}  // namespace burrow::tunnel::clienttest
