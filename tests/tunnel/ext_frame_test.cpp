/*
 * Checks the binary extension frames from both sides: an encoder fills a string, DecodeFrame reads
 * it into a FrameView, and ExpectFrame compares that with a Want. One table, RoundTrips(), feeds
 * both the round-trip test and the buffer-reuse test. Golden bytes pin the layout itself, since a
 * round trip would also pass if encoder and decoder shared a mistake. Messages built by hand cover
 * what the encoders do not write: short, unknown or extended frames. The last tests follow a
 * failure onward, from an Error to its FinishReason and from there to a SOCKS5 reply and an HTTP
 * status.
 */
#include "tunnel/ext_frame.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/run_coro.hpp"
#include "base/tcp_dial.hpp"

namespace burrow::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// An id whose bytes are 0x00..0x13, so that the golden frames show where
// each byte of it lands.
SortableId CountingId() {
  SortableId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

// Hex() of the id from CountingId(), two digits for each of its 20 bytes; the two must change
// together.
const std::string kCountingIdHex = "000102030405060708090a0b0c0d0e0f10111213";

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, 0xFF would be -1 and the shift would give a negative index; as
    // unsigned char it splits into 15 and 15, "ff".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Copies nothing: the span points at the caller's characters, which must outlive it.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Makes a copy with an explicit length, so zero bytes survive and the result no longer depends on
// the span.
std::string Text(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// What a decoded frame should hold; the views compared as strings.
struct Want {
  FrameKind kind;
  SortableId id;
  // From here on the members have defaults, so a case lists only what its kind carries and thereby
  // expects zero or empty for the rest. The cases fill the members by position, so their order
  // matters.
  std::uint8_t tag = 0;
  std::uint8_t flags = 0;
  std::string addr{};
  std::string payload{};
  std::uint64_t value = 0;
  FinishReason reason = FinishReason::Ended;
};

// Compares the fields a kind does not carry as well: a CREDIT frame, for instance, must leave the
// address and payload empty. A mismatch does not stop the later comparisons, so one run shows all
// differing fields.
void ExpectFrame(const FrameView& got, const Want& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.tag, want.tag);
  EXPECT_EQ(got.flags, want.flags);
  EXPECT_EQ(got.addr, want.addr);
  EXPECT_EQ(Text(got.payload), want.payload);
  EXPECT_EQ(got.value, want.value);
  EXPECT_EQ(got.reason, want.reason);
}

// One encoder call and the frame it should decode to. The call gets the output string from the
// test, which lets the tests choose between a used buffer and a reserved one.
struct RoundTrip {
  std::string name;
  std::function<void(std::string&)> encode;
  Want want;
};

std::vector<RoundTrip> RoundTrips() {
  const SortableId id = SortableId::New();
  // The length is given because the text starts with a zero byte; without it the string would end
  // up empty.
  const std::string binary("\x00\xff\x01\x80 \n", 6);
  // Ten bytes over the limit. The "open_addr_cut" case expects the encoder to shorten it to
  // maxAddr and still put the first bytes right behind the address.
  const std::string longAddr(kMaxOpenAddrBytes + 10, 'a');
  const std::string maxAddr(kMaxOpenAddrBytes, 'a');
  const std::string head = "GET / HTTP/1.1\r\n\r\n";
  // Empty, but passed by address: a pointer to it sets kOpenWithData, while nullptr leaves the
  // flag out.
  const std::string none;
  using K = FrameKind;
  using R = FinishReason;
  // The encoders run after this function has returned, so they capture by copy; references to id,
  // head or maxAddr would dangle by then.
  return {
      {"data", [=](std::string& o) { EncodeDataFrame(o, id, 1, Bytes("hello")); },
       {K::Data, id, 1, 0, "", "hello"}},
      {"data_empty", [=](std::string& o) { EncodeDataFrame(o, id, 0, {}); }, {K::Data, id, 0, 0, "", ""}},
      {"data_binary_tag_255", [=](std::string& o) { EncodeDataFrame(o, id, 255, Bytes(binary)); },
       {K::Data, id, 255, 0, "", binary}},
      {"open_plain", [=](std::string& o) { EncodeOpenFrame(o, id, 0, false, "example.com:443", nullptr); },
       {K::Open, id, 0, 0, "example.com:443"}},
      {"open_early", [=](std::string& o) { EncodeOpenFrame(o, id, 1, true, "[::1]:22", nullptr); },
       {K::Open, id, 1, kOpenEarly, "[::1]:22"}},
      {"open_with_data", [=](std::string& o) { EncodeOpenFrame(o, id, 2, false, "h:80", &head); },
       {K::Open, id, 2, kOpenWithData, "h:80", head}},
      {"open_early_with_binary_data", [=](std::string& o) { EncodeOpenFrame(o, id, 1, true, "h:1", &binary); },
       {K::Open, id, 1, kOpenEarly | kOpenWithData, "h:1", binary}},
      // The flag says "first bytes follow" even when there are none.
      {"open_with_empty_data", [=](std::string& o) { EncodeOpenFrame(o, id, 1, false, "h:1", &none); },
       {K::Open, id, 1, kOpenWithData, "h:1", ""}},
      {"open_empty_addr", [=](std::string& o) { EncodeOpenFrame(o, id, 0, false, "", nullptr); },
       {K::Open, id, 0, 0, ""}},
      {"open_longest_addr", [=](std::string& o) { EncodeOpenFrame(o, id, 0, false, maxAddr, &head); },
       {K::Open, id, 0, kOpenWithData, maxAddr, head}},
      {"open_addr_cut", [=](std::string& o) { EncodeOpenFrame(o, id, 0, false, longAddr, &head); },
       {K::Open, id, 0, kOpenWithData, maxAddr, head}},
      {"credit", [=](std::string& o) { EncodeCreditFrame(o, id, 0x01020304); },
       {K::Credit, id, 0, 0, "", "", 0x01020304}},
      {"credit_zero", [=](std::string& o) { EncodeCreditFrame(o, id, 0); }, {K::Credit, id}},
      {"credit_max", [=](std::string& o) { EncodeCreditFrame(o, id, 0xFFFFFFFF); },
       {K::Credit, id, 0, 0, "", "", 0xFFFFFFFF}},
      {"finish_ended", [=](std::string& o) { EncodeFinishFrame(o, id, R::Ended); },
       {K::Finish, id, 0, 0, "", "", 0, R::Ended}},
      {"finish_refused", [=](std::string& o) { EncodeFinishFrame(o, id, R::Refused); },
       {K::Finish, id, 0, 0, "", "", 0, R::Refused}},
      {"finish_flow_violation", [=](std::string& o) { EncodeFinishFrame(o, id, R::FlowViolation); },
       {K::Finish, id, 0, 0, "", "", 0, R::FlowViolation}},
      {"ping", [](std::string& o) { EncodePingFrame(o, K::Ping, 0x0102030405060708); },
       {K::Ping, SortableId{}, 0, 0, "", "", 0x0102030405060708}},
      {"pong_max", [](std::string& o) { EncodePingFrame(o, K::Pong, UINT64_MAX); },
       {K::Pong, SortableId{}, 0, 0, "", "", UINT64_MAX}},
  };
}

TEST(ExtFrame, EveryKindRoundTrips) {
  // One buffer for all: each encoder replaces what the one before left.
  std::string out = "stale bytes of an earlier frame";
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    c.encode(out);
    FrameView f;
    // An Error tests true when it holds a failure, so false means the frame was decoded. The
    // assertion ends the test here, because the fields would mean nothing after a failure.
    ASSERT_FALSE(DecodeFrame(out, f));
    ExpectFrame(f, c.want);
  }
}

TEST(ExtFrame, EncodersReuseTheBuffer) {
  std::string out;
  out.reserve(4096);
  // An unchanged data pointer shows that no encoder reallocated or swapped the string while the
  // frame fit its capacity.
  const char* const before = out.data();
  for (const RoundTrip& c : RoundTrips()) {
    // These two frames grow with kMaxOpenAddrBytes, not with the 4096 bytes reserved above, so
    // they may need a new allocation.
    if (c.name == "open_longest_addr" || c.name == "open_addr_cut") continue;
    c.encode(out);
    EXPECT_EQ(out.data(), before) << c.name;
  }
}

TEST(ExtFrame, GoldenBytes) {
  const SortableId id = CountingId();
  std::string out;

  EncodeDataFrame(out, id, 1, Bytes("hi"));
  // The common start is one kind byte and the 20 id bytes. DATA adds the tag and then the payload,
  // "hi" being 68 69, with no length field: the payload runs to the end of the message.
  EXPECT_EQ(Hex(out), "01" + kCountingIdHex + "01" + "6869");

  const std::string first = "GET";
  EncodeOpenFrame(out, id, 2, true, "a.b:80", &first);
  // After the tag 02 come the flags, 03 for early and with-data together, then the address length
  // in two bytes, high byte first. The length 0006 covers "a.b:80", so the decoder knows that
  // "GET" behind it is data.
  EXPECT_EQ(Hex(out), "02" + kCountingIdHex + "02" + "03" + "0006" + "612e623a3830" + "474554");

  EncodeCreditFrame(out, id, 0x00040000);
  // The credit takes four bytes, high byte first.
  EXPECT_EQ(Hex(out), "03" + kCountingIdHex + "00040000");

  EncodeFinishFrame(out, id, FinishReason::TimedOut);
  EXPECT_EQ(Hex(out), "04" + kCountingIdHex + "05");

  EncodePingFrame(out, FrameKind::Pong, 0x0102030405060708);
  // PING and PONG use the same layout, with 20 zero bytes (40 digits) in place of the id and then
  // the value in eight bytes, high byte first.
  EXPECT_EQ(Hex(out), "06" + std::string(40, '0') + "0102030405060708");
}

TEST(ExtFrame, DataHeadMatchesTheWholeFrame) {
  const SortableId id = SortableId::New();
  const std::string payload = "the payload read right behind the head";
  // The filler makes a head byte that EncodeDataHead leaves unwritten show up as 0xEE in the
  // comparison.
  std::vector<std::uint8_t> buf(kDataHeadBytes + payload.size(), 0xEE);
  // Writes into memory the caller has sized, so kDataHeadBytes must match what is written: kind,
  // id and tag, 1 + 20 + 1 bytes in the golden frame. Any other size would shift the payload and
  // break the match.
  EncodeDataHead(buf.data(), id, 7);
  std::copy(payload.begin(), payload.end(), buf.begin() + kDataHeadBytes);

  std::string whole;
  EncodeDataFrame(whole, id, 7, Bytes(payload));
  EXPECT_EQ(Text(buf), whole);
}

// Each frame at the shortest its kind allows: every shorter prefix lacks a
// field.
TEST(ExtFrame, EveryTruncationIsRefused) {
  const SortableId id = CountingId();
  const std::vector<std::function<void(std::string&)>> encoders = {
      [&](std::string& o) { EncodeDataFrame(o, id, 1, {}); },
      [&](std::string& o) { EncodeOpenFrame(o, id, 1, true, "host:1", nullptr); },
      [&](std::string& o) { EncodeCreditFrame(o, id, 5); },
      [&](std::string& o) { EncodeFinishFrame(o, id, FinishReason::Reset); },
      [&](std::string& o) { EncodePingFrame(o, FrameKind::Ping, 9); },
      [&](std::string& o) { EncodePingFrame(o, FrameKind::Pong, 9); },
  };
  for (const auto& encode : encoders) {
    std::string whole;
    encode(whole);
    SCOPED_TRACE(Hex(whole));
    FrameView f;
    ASSERT_FALSE(DecodeFrame(whole, f));
    // Starts with the empty message and stops one byte short of the whole frame, which was just
    // shown to decode.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      FrameView untouched;
      // A marker that a refused frame must not overwrite: the value has to be still 42 after the
      // failed decode.
      untouched.value = 42;
      const Error err = DecodeFrame(std::string_view(whole).substr(0, n), untouched);
      EXPECT_TRUE(err.Is(ErrBadFrame)) << "prefix of " << n;
      EXPECT_EQ(untouched.value, 42U) << "prefix of " << n;
    }
  }
  EXPECT_EQ(ErrBadFrame.Text(), "malformed extension frame");
}

std::string IdBytes(const SortableId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// OPEN up to its address length, of CountingId() and proxy type 0.
std::string OpenHead(std::uint8_t flags, std::uint16_t addrLen) {
  // Built by hand rather than with EncodeOpenFrame, so that the length can disagree with the bytes
  // that follow and the flags can hold unknown bits.
  std::string m(1, static_cast<char>(FrameKind::Open));
  m += IdBytes(CountingId());
  // Appended as a character; as a string literal it would count as empty and the byte would be
  // missing.
  m += '\x00';
  m += static_cast<char>(flags);
  // High byte first, as in the golden frame: 0x0100 becomes 01 00.
  m += static_cast<char>(addrLen >> 8);
  m += static_cast<char>(addrLen & 0xFF);
  return m;
}

TEST(ExtFrame, AddressPastTheEndIsRefused) {
  struct Case {
    std::string name;
    std::string message;
  };
  // In each case the address length promises more than the message holds, such as 10 with nine
  // bytes behind it. The decoder must compare it with what is left before it makes a view of the
  // address.
  const std::vector<Case> cases = {
      {"one_byte_short", OpenHead(0, 10) + std::string(9, 'a')},
      {"one_byte_short_with_data", OpenHead(kOpenWithData, 10) + std::string(9, 'a')},
      {"longest_length_nothing_behind", OpenHead(0, 0xFFFF)},
      // 0x0100 read as little-endian would be 1 and fit.
      {"big_endian_length", OpenHead(0, 0x0100) + "a"},
  };
  for (const Case& c : cases) {
    FrameView f;
    EXPECT_TRUE(DecodeFrame(c.message, f).Is(ErrBadFrame)) << c.name;
  }
}

TEST(ExtFrame, UnknownKindIsRefused) {
  // The encoders write kinds 1 to 6, so 0 and 7 are the nearest values outside; the other two have
  // the high bit set.
  for (const int kind : {0, 7, 0x80, 0xFF}) {
    std::string m(1, static_cast<char>(kind));
    // Makes the message 41 bytes long, more than the 29 of a PING, so the kind is the reason for
    // the refusal and not a missing field.
    m.append(40, '\x00');
    FrameView f;
    EXPECT_TRUE(DecodeFrame(m, f).Is(ErrBadFrame)) << kind;
  }
}

// What the encoders never write but a newer peer might: kept, for the
// caller to judge.
TEST(ExtFrame, DecodeKeepsWhatItDoesNotKnow) {
  const SortableId id = CountingId();
  const std::string idBytes = IdBytes(id);
  using K = FrameKind;
  struct Case {
    std::string name;
    std::string message;
    Want want;
  };
  // Bytes behind a fixed-size frame are ignored: the credit 00 00 01 00 reads as 256 and the "z"
  // after it is dropped. Unknown flag bits stay in the result, 0x84 with kOpenEarly giving 0x85,
  // and a PING keeps an id although its encoder writes zeros. Strings with zero bytes need their
  // length spelled out.
  const std::vector<Case> cases = {
      {"unknown_reason", "\x04" + idBytes + "\xc8", {K::Finish, id, 0, 0, "", "", 0, FinishReason{200}}},
      {"finish_extra_bytes", "\x04" + idBytes + "\x02zz", {K::Finish, id, 0, 0, "", "", 0, FinishReason::Refused}},
      {"credit_extra_bytes", "\x03" + idBytes + std::string("\x00\x00\x01\x00z", 5), {K::Credit, id, 0, 0, "", "", 256}},
      {"ping_with_an_id", "\x05" + idBytes + std::string(7, '\x00') + "\x2a", {K::Ping, id, 0, 0, "", "", 42}},
      {"open_unknown_flags", OpenHead(0x84 | kOpenEarly, 3) + "h:1",
       {K::Open, id, 0, 0x85, "h:1"}},
      // Without kOpenWithData the bytes behind the address mean nothing.
      {"open_bytes_without_flag", OpenHead(kOpenEarly, 3) + "h:1junk", {K::Open, id, 0, kOpenEarly, "h:1"}},
      {"open_unknown_flags_with_data", OpenHead(0x40 | kOpenWithData, 3) + "h:1first",
       {K::Open, id, 0, 0x40 | kOpenWithData, "h:1", "first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameView f;
    ASSERT_FALSE(DecodeFrame(c.message, f));
    ExpectFrame(f, c.want);
  }
}

TEST(ExtFrame, ReasonForAnError) {
  using R = FinishReason;
  struct Case {
    std::string name;
    Error err;
    R want;
  };
  // The code decides, not the text, and it is still found under a wrapping message. An Error
  // without a failure gives Failed as well, not Ended. A reset has a reason of its own, while an
  // aborted connection falls under Failed.
  const std::vector<Case> cases = {
      {"none", Error(), R::Failed},
      {"no_code", Error::New("broken"), R::Failed},
      {"refused", Error::FromCode(asio::error::connection_refused), R::Refused},
      {"refused_wrapped", Error::Wrap("dial: ", Error::FromCode(asio::error::connection_refused)), R::Refused},
      {"refused_raw_errno", Error::FromCode({ECONNREFUSED, boost::system::system_category()}), R::Refused},
      {"net_unreachable", Error::FromCode(asio::error::network_unreachable), R::NetUnreachable},
      {"host_unreachable", Error::FromCode(asio::error::host_unreachable), R::HostUnreachable},
      // What the resolver gives for a failed lookup.
      {"host_not_found", Error::FromCode(asio::error::host_not_found, "dial tcp: lookup x: no such host"),
       R::HostUnreachable},
      {"host_not_found_try_again", Error::FromCode(asio::error::host_not_found_try_again), R::HostUnreachable},
      {"no_recovery", Error::FromCode(asio::error::no_recovery), R::HostUnreachable},
      {"no_data", Error::FromCode(asio::error::no_data), R::HostUnreachable},
      {"timed_out", Error::FromCode(asio::error::timed_out, "dial tcp 1.2.3.4:5: i/o timeout"), R::TimedOut},
      {"reset", Error::FromCode(asio::error::connection_reset), R::Reset},
      {"aborted", Error::FromCode(asio::error::connection_aborted), R::Failed},
      {"eof", Error::FromCode(asio::error::eof), R::Failed},
      {"bad_port_name", Error::FromCode(asio::error::service_not_found), R::Failed},
      {"cancelled", Error::FromCode(asio::error::operation_aborted), R::Failed},
  };
  for (const Case& c : cases) EXPECT_EQ(ReasonFor(c.err), c.want) << c.name;
}

// The errors the dial itself returns, not codes made up by the test.
TEST(ExtFrame, ReasonForDialFailures) {
  testing::RunCoro([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::uint16_t closed = 0;
    {
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
      // the dial below meets a port with no listener.
      tcp::acceptor a(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      closed = a.local_endpoint().port();
    }
    auto refused = co_await DialTcp("127.0.0.1:" + std::to_string(closed), 5s);
    EXPECT_EQ(ReasonFor(refused.second), FinishReason::Refused) << refused.second.Text();

    // A full accept queue drops further SYNs: the dial's deadline ends it.
    tcp::acceptor listener(ex, tcp::v4());
    // Bind and listen are separate calls because the constructor that takes an endpoint would
    // listen with the default backlog, too long a queue to fill with a few sockets.
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    listener.listen(0);
    const tcp::endpoint ep = listener.local_endpoint();
    constexpr int kQueueFillers = 4;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    for (int i = 0; i < kQueueFillers; ++i) {
      fillers.push_back(std::make_unique<tcp::socket>(ex));
      // Nothing accepts these connections, so they occupy the queue. Some may never complete,
      // which is why the handler ignores its result.
      fillers.back()->async_connect(ep, [](boost::system::error_code) {});
    }
    auto timedOut = co_await DialTcp("127.0.0.1:" + std::to_string(ep.port()), 300ms);
    EXPECT_EQ(ReasonFor(timedOut.second), FinishReason::TimedOut) << timedOut.second.Text();
    // Cancels the connects still pending, so their handlers can run and finish.
    for (auto& f : fillers) f->close();

    // A lookup failure keeps the resolver's code (here a port name that
    // does not exist, found without asking any name server).
    auto badPort = co_await DialTcp("localhost:no-such-service", 5s);
    EXPECT_TRUE(badPort.second.Is(asio::error::service_not_found)) << badPort.second.Text();
    EXPECT_EQ(ReasonFor(badPort.second), FinishReason::Failed);
  });
}

TEST(ExtFrame, RepliesForReasons) {
  using R = FinishReason;
  struct Case {
    R reason;
    std::uint8_t socks;
    int status;
  };
  // Only TimedOut and NotAllowed get a status other than 502. SOCKS5 has no reply for a timeout
  // here, so it shares 0x04 with HostUnreachable. A reason unknown to this end, such as 200, gets
  // the general failure 0x01.
  const std::vector<Case> cases = {
      {R::Ended, 0x01, 502},          {R::Failed, 0x01, 502},         {R::Refused, 0x05, 502},
      {R::NetUnreachable, 0x03, 502}, {R::HostUnreachable, 0x04, 502}, {R::TimedOut, 0x04, 504},
      {R::NotAllowed, 0x02, 403},     {R::Reset, 0x01, 502},          {R::FlowViolation, 0x01, 502},
      {R{200}, 0x01, 502},
  };
  for (const Case& c : cases) {
    // As an int, the reason shows up as a number in a failure message.
    const int code = static_cast<int>(c.reason);
    EXPECT_EQ(Socks5ReplyFor(c.reason), c.socks) << code;
    EXPECT_EQ(ConnectStatusFor(c.reason), c.status) << code;
  }
}

}  // namespace
}  // namespace burrow::tunnel
