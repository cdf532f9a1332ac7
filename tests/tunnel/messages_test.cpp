/*
 * Checks that tunnel messages, JSON envelopes with an id, a type and a payload, are written byte
 * for byte as agreed and read back correctly. Most decoding tests go through ReadMessage, which
 * runs the decoder in a fixed order: envelope, id, payload, base64. It stops at the first failure
 * and records that step, so the tables of tolerated and refused texts can tell where a message was
 * turned down as well as why. The later tests compare the fast and general decoding paths, and
 * check buffer reuse, view lifetimes and repeated use of one decoder.
 */
#include "tunnel/messages.hpp"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace burrow::tunnel {
namespace {

// A valid id of 27 base62 characters. It is fixed, so the expected messages can be spelled out in
// full.
constexpr const char* kIdText = "1nYz7gAACOWDKnY3vjztg4IXkiN";

// Dereferences the parse result unchecked, so kIdText has to remain a valid id.
SortableId ExampleId() { return *SortableId::Parse(kIdText); }

// Listed in the order in which ReadMessage takes the steps. None means that the whole message was
// read.
enum class Stage { None, Envelope, Id, Payload, Base64 };

const char* StageName(Stage s) {
  switch (s) {
    case Stage::None: return "none";
    case Stage::Envelope: return "envelope";
    case Stage::Id: return "id";
    case Stage::Payload: return "payload";
    case Stage::Base64: return "base64";
  }
  // Reached only by a value outside the enum. With no default label above, compilers can warn when
  // a new stage is left out of the switch.
  return "?";
}

// What a reader gets out of one message, step by step as both ends decode.
struct Read {
  Stage failed = Stage::None;
  std::string error;
  // The id text as received, kept apart from the parsed id so that it can be compared even when
  // parsing fails.
  std::string rawId;
  SortableId id;
  std::string type;
  std::string data;
  // Starts at -1 to mark a tag that was not read, because a payload without a tag decodes to 0.
  std::int64_t tag = -1;
  // Decoded payload bytes, filled from a data message or from the first bytes carried by an est
  // message.
  std::string bytes;
  ProxyEstMessage est;
};

// Everything is copied out of the views into strings, so the result stays valid after the text and
// the local decoder are gone.
Read ReadMessage(std::string_view text) {
  MessageDecoder decoder;
  Read r;
  // Returns a copy of what has been read so far together with the failed step. Fields of later
  // steps keep their defaults.
  auto fail = [&](Stage s, const Error& err) {
    r.failed = s;
    r.error = err.Text();
    return r;
  };
  WebSocketMessageView msg;
  if (Error err = decoder.DecodeEnvelope(text, msg)) return fail(Stage::Envelope, err);
  // Stored before the id is checked, so a message with a bad id still shows its raw id, type and
  // data.
  r.rawId = msg.Id;
  r.type = msg.Type;
  r.data = msg.Data;
  if (Error err = SortableId::Parse(msg.Id, r.id)) return fail(Stage::Id, err);
  // Only data and est payloads are decoded. Another type, even an unknown one, succeeds here with
  // its payload left as raw JSON text.
  if (msg.Type == TypeData) {
    ProxyDataView pd;
    if (Error err = decoder.DecodeProxyData(msg, pd)) return fail(Stage::Payload, err);
    r.tag = pd.Tag;
    if (Error err = base64::Decode(pd.DataBase64, r.bytes)) return fail(Stage::Base64, err);
  } else if (msg.Type == TypeEst) {
    if (Error err = decoder.DecodeEst(msg.Data, r.est)) return fail(Stage::Payload, err);
    // The base64 field counts only when with_data is set. With false, even the invalid text "!!"
    // goes unnoticed.
    if (r.est.WithData)
      if (Error err = base64::Decode(r.est.DataBase64, r.bytes)) return fail(Stage::Base64, err);
  }
  return r;
}

// Builds a data message in a fresh string, which gives the buffer reuse test a reference to
// compare with.
std::string DataMessage(std::int64_t tag, std::string_view bytes, const SortableId& id = ExampleId()) {
  std::string out;
  EncodeDataMessage(out, id, tag, AsBytes(bytes));
  return out;
}

// Peers depend on this exact layout, so key order, the absence of blanks and the closing line feed
// are all pinned. The bytes abc become YWJj, and a message without a payload carries null. A
// heartbeat uses the zero id, written as 27 zeros.
TEST(Messages, EncodeTheWireExamplesByteForByte) {
  EXPECT_EQ(EncodeEst(ExampleId(), ProxyEstMessage{ProxyTypeSocks5, "192.0.2.1:80", false, ""}),
            "{\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":\"est\",\"data\":{\"proxy_type\":0,"
            "\"addr\":\"192.0.2.1:80\",\"with_data\":false,\"base64\":\"\"}}\n");
  EXPECT_EQ(DataMessage(TagPayload, "abc"),
            "{\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":\"data\",\"data\":{\"tag\":0,\"base64\":\"YWJj\"}}\n");
  EXPECT_EQ(EncodeFinish(ExampleId()),
            "{\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":\"finish\",\"data\":null}\n");
  EXPECT_EQ(EncodeHeartBeat(), "{\"id\":\"000000000000000000000000000\",\"type\":\"heart_beat\",\"data\":null}\n");
}

TEST(Messages, WireExamplesDecodeBack) {
  const Read est = ReadMessage(EncodeEst(ExampleId(), ProxyEstMessage{ProxyTypeSocks5, "192.0.2.1:80", false, ""}));
  ASSERT_EQ(est.failed, Stage::None) << est.error;
  EXPECT_EQ(est.id, ExampleId());
  EXPECT_EQ(est.type, "est");
  EXPECT_EQ(est.est.Type, ProxyTypeSocks5);
  EXPECT_EQ(est.est.Addr, "192.0.2.1:80");
  EXPECT_FALSE(est.est.WithData);
  EXPECT_EQ(est.est.DataBase64, "");

  const Read data = ReadMessage(DataMessage(TagPayload, "abc"));
  ASSERT_EQ(data.failed, Stage::None) << data.error;
  EXPECT_EQ(data.id, ExampleId());
  EXPECT_EQ(data.type, "data");
  // The envelope step hands over the payload as unparsed JSON, braces included.
  EXPECT_EQ(data.data, "{\"tag\":0,\"base64\":\"YWJj\"}");
  EXPECT_EQ(data.tag, TagPayload);
  EXPECT_EQ(data.bytes, "abc");

  const Read finish = ReadMessage(EncodeFinish(ExampleId()));
  ASSERT_EQ(finish.failed, Stage::None) << finish.error;
  EXPECT_EQ(finish.id, ExampleId());
  EXPECT_EQ(finish.type, "finish");
  // An explicit null stays the four-letter text, unlike a payload that was left out, which reads
  // as an empty string.
  EXPECT_EQ(finish.data, "null");

  const Read beat = ReadMessage(EncodeHeartBeat());
  ASSERT_EQ(beat.failed, Stage::None) << beat.error;
  EXPECT_TRUE(beat.id.IsZero());
  EXPECT_EQ(beat.type, "heart_beat");
}

TEST(Messages, EstWithFirstBytesAndEscapedAddressRoundTrips) {
  const std::string request = "GET / HTTP/1.1\r\nHost: <x>\r\n\r\n";
  const ProxyEstMessage sent{ProxyTypeHttp, "<a>&b:80", true, base64::Encode(AsBytes(request))};
  const std::string text = EncodeEst(ExampleId(), sent);
  EXPECT_NE(text.find("\"addr\":\"\\u003ca\\u003e\\u0026b:80\""), std::string::npos) << text;

  const Read r = ReadMessage(text);
  ASSERT_EQ(r.failed, Stage::None) << r.error;
  EXPECT_EQ(r.est.Type, ProxyTypeHttp);
  EXPECT_EQ(r.est.Addr, "<a>&b:80");
  EXPECT_TRUE(r.est.WithData);
  EXPECT_EQ(r.bytes, request);
}

// An empty first chunk is not the same as no chunk. The bytes are empty either way, so only
// WithData tells them apart.
TEST(Messages, EstWithDataAndEmptyBase64CarriesAnEmptyChunk) {
  const Read r = ReadMessage(EncodeEst(ExampleId(), ProxyEstMessage{ProxyTypeHttp, "h:80", true, ""}));
  ASSERT_EQ(r.failed, Stage::None) << r.error;
  EXPECT_TRUE(r.est.WithData);
  EXPECT_EQ(r.bytes, "");
}

TEST(Messages, DataMessagesRoundTripAnyPayloadAndTag) {
  // A fixed seed makes the random payload the same on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string big(32768, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  // Payloads of one, two and three bytes cover the base64 endings: x gives eA==, yz gives eXo= and
  // xyz gives eHl6. The two limits test the ends of the tag range. The string with a zero byte
  // needs its explicit length, because otherwise it would end at that byte and be empty.
  const struct {
    std::int64_t tag;
    std::string bytes;
  } cases[] = {
      {TagPayload, big},
      {TagPayload, ""},
      {TagRequestAccepted, ""},
      {TagBodyEnd, std::string("\0\xff", 2)},
      {-7, "x"},
      {std::numeric_limits<std::int64_t>::max(), "yz"},
      {std::numeric_limits<std::int64_t>::min(), "xyz"},
  };
  const SortableId id = SortableId::New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string text = DataMessage(c.tag, c.bytes, id);
    const Read r = ReadMessage(text);
    ASSERT_EQ(r.failed, Stage::None) << r.error;
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.type, "data");
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.bytes, c.bytes);
  }
}

TEST(Messages, EncodeDataMessageReplacesTheBufferAndReusesIt) {
  // Far longer than the message to come, so any leftover z would show up in the comparison.
  std::string out(200000, 'z');
  EncodeDataMessage(out, ExampleId(), TagPayload, AsBytes("abc"));
  EXPECT_EQ(out, DataMessage(TagPayload, "abc"));

  const std::string payload(32768, 'p');
  EncodeDataMessage(out, ExampleId(), TagPayload, AsBytes(payload));
  // Taken after a full-size message has been written. The next two calls need no more room, so the
  // text has to stay at the same address.
  const char* storage = out.data();
  EncodeDataMessage(out, ExampleId(), TagPayload, AsBytes(payload.substr(1)));
  EncodeDataMessage(out, ExampleId(), TagPayload, AsBytes(payload));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(ReadMessage(out).bytes, payload);
}

TEST(Messages, ReaderViewsPointIntoTheMessage) {
  // Contains no escapes, so the decoder can point into it instead of building new strings. The
  // text must outlive the views.
  const std::string text = DataMessage(TagPayload, std::string(3000, 'a'));
  MessageDecoder decoder;
  WebSocketMessageView msg;
  ASSERT_FALSE(decoder.DecodeEnvelope(text, msg));
  ProxyDataView pd;
  ASSERT_FALSE(decoder.DecodeProxyData(msg, pd));
  // The end of a view may equal the end of the text, hence the inclusive comparison.
  const auto inside = [&](std::string_view v) {
    return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
  };
  EXPECT_TRUE(inside(msg.Id));
  EXPECT_TRUE(inside(msg.Data));
  EXPECT_TRUE(inside(pd.DataBase64));
  // Base64 turns three bytes into four characters, so 3000 bytes give 4000.
  EXPECT_EQ(pd.DataBase64.size(), 4000u);
}

// Inserts its arguments unescaped, so tests can plant broken JSON or escapes of their own. The
// layout matches the encoders' except that no line feed follows.
std::string Envelope(std::string_view type, std::string_view data, std::string_view id = kIdText) {
  return "{\"id\":\"" + std::string(id) + "\",\"type\":\"" + std::string(type) + "\",\"data\":" + std::string(data) +
         "}";
}

struct Tolerated {
  // Becomes part of the test name, so it has to be unique within the table and use only characters
  // GoogleTest accepts there.
  const char* name;
  std::string text;
  std::string type;
  // Tag and bytes are compared only for the type data. Other rows fill them with 0 and an empty
  // string.
  std::int64_t tag;
  std::string bytes;
};

class TolerantDecoding : public testing::TestWithParam<Tolerated> {};

TEST_P(TolerantDecoding, Decodes) {
  const Tolerated& c = GetParam();
  const Read r = ReadMessage(c.text);
  ASSERT_EQ(r.failed, Stage::None) << StageName(r.failed) << ": " << r.error;
  EXPECT_EQ(r.id, ExampleId());
  EXPECT_EQ(r.type, c.type);
  // The match is exact, so the row with type Data skips the payload checks.
  if (r.type == "data") {
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.bytes, c.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TolerantDecoding,
    testing::Values(
        Tolerated{"NullData", Envelope("data", "null"), "data", 0, ""},
        Tolerated{"MissingData", "{\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":\"data\"}", "data", 0, ""},
        Tolerated{"MissingTag", Envelope("data", "{\"base64\":\"YWJj\"}"), "data", 0, "abc"},
        Tolerated{"MissingBase64", Envelope("data", "{\"tag\":2}"), "data", 2, ""},
        Tolerated{"NullFields", Envelope("data", "{\"tag\":null,\"base64\":null}"), "data", 0, ""},
        Tolerated{"EmptyPayloadObject", Envelope("data", "{}"), "data", 0, ""},
        Tolerated{"UnknownKeys",
                  "{\"x\":[1,{\"y\":null}],\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":\"data\",\"data\":"
                  "{\"z\":1.5,\"tag\":1,\"base64\":\"YWJj\",\"w\":\"q\"},\"v\":true}",
                  "data", 1, "abc"},
        Tolerated{"KeysInAnyOrderWithBlanks",
                  " {\r\n \"data\" : { \"base64\" : \"YWJj\" , \"tag\" : 3 } , \"type\" : \"data\" , \"id\" : "
                  "\"1nYz7gAACOWDKnY3vjztg4IXkiN\" } \n",
                  "data", 3, "abc"},
        Tolerated{"EscapedBase64", Envelope("data", "{\"tag\":0,\"base64\":\"YW\\u004aj\"}"), "data", 0, "abc"},
        Tolerated{"EscapedSlashInBase64", Envelope("data", "{\"tag\":0,\"base64\":\"\\/w==\"}"), "data", 0, "\xff"},
        Tolerated{"EscapedId", Envelope("data", "{\"tag\":0,\"base64\":\"\"}", "\\u0031nYz7gAACOWDKnY3vjztg4IXkiN"),
                  "data", 0, ""},
        Tolerated{"DuplicateKeysLastWins", Envelope("data", "{\"tag\":1,\"base64\":\"eA==\",\"tag\":2,\"base64\":\"YWJj\"}"),
                  "data", 2, "abc"},
        Tolerated{"LongTag", Envelope("data", "{\"tag\":-1234567890123456789,\"base64\":\"\"}"), "data",
                  -1234567890123456789, ""},
        Tolerated{"NegativeZeroTag", Envelope("data", "{\"tag\":-0,\"base64\":\"\"}"), "data", 0, ""},
        Tolerated{"TrailingLineBreaks", Envelope("data", "{\"tag\":0,\"base64\":\"YWJj\"}") + "\r\n\n", "data", 0, "abc"},
        Tolerated{"UnknownTypeIsKept", Envelope("Data", "{\"tag\":\"not looked at\"}"), "Data", 0, ""},
        Tolerated{"TypeNotLookedAtBeyondEnvelope", Envelope("bogus", "[1,2,3]"), "bogus", 0, ""},
        Tolerated{"FinishWithPayload", Envelope("finish", "{\"tag\":0,\"base64\":\"\"}"), "finish", 0, ""},
        Tolerated{"EstWithoutDataIgnoresBase64",
                  Envelope("est", "{\"proxy_type\":2,\"addr\":\"h:443\",\"with_data\":false,\"base64\":\"!!\"}"), "est",
                  0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string text;
  // The step expected to refuse the text. A fault noticed earlier or later fails the test even if
  // the message matches.
  Stage stage;
  const char* error;  // the error text, or a part of it
};

class FailingDecoding : public testing::TestWithParam<Refused> {};

TEST_P(FailingDecoding, FailsAtItsStepWithAClearError) {
  const Refused& c = GetParam();
  const Read r = ReadMessage(c.text);
  // One side is made a std::string because comparing two char pointers would compare addresses.
  // Names also print better than enum numbers.
  EXPECT_EQ(StageName(r.failed), std::string(StageName(c.stage)));
  EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
}

// A valid payload, so that rows using it fail because of their id or the text after the message.
const std::string kDataOk = "{\"tag\":0,\"base64\":\"YWJj\"}";

// Broken JSON inside the payload already fails at the envelope, which checks the syntax of the
// whole text. Wrong types are valid JSON and surface only at the payload step. A tag must be
// written as a plain integer, so even 1e2 is refused, and 9223372036854775808 is one above the
// int64 maximum. In base64 errors, a short group is reported at its start, byte 0 for YWJ, and a
// bad character at its own place, byte 2 for YW*j.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingDecoding,
    testing::Values(
        Refused{"NotJson", "hello", Stage::Envelope, "json: syntax error at input byte 0"},
        Refused{"Empty", "", Stage::Envelope, "json: incomplete JSON at input byte 0"},
        Refused{"Truncated", DataMessage(0, "abc").substr(0, 40), Stage::Envelope, "json: incomplete JSON"},
        Refused{"TrailingGarbage", Envelope("data", kDataOk) + "x", Stage::Envelope, "json: extra data"},
        Refused{"TwoMessages", Envelope("data", kDataOk) + Envelope("data", kDataOk), Stage::Envelope,
                "json: extra data"},
        Refused{"Array", "[1,2]", Stage::Envelope, "json: cannot unmarshal array into WebSocketMessage"},
        Refused{"String", "\"est\"", Stage::Envelope, "json: cannot unmarshal string into WebSocketMessage"},
        Refused{"Null", "null", Stage::Envelope, "json: cannot unmarshal null into WebSocketMessage"},
        Refused{"IdNumber", "{\"id\":5,\"type\":\"data\",\"data\":null}", Stage::Envelope,
                "json: cannot unmarshal number into WebSocketMessage.id of type string"},
        Refused{"TypeBool", "{\"id\":\"1nYz7gAACOWDKnY3vjztg4IXkiN\",\"type\":true,\"data\":null}", Stage::Envelope,
                "json: cannot unmarshal bool into WebSocketMessage.type of type string"},
        Refused{"ControlCharacterInBase64", Envelope("data", "{\"tag\":0,\"base64\":\"YW\nJj\"}"), Stage::Envelope,
                "json: syntax error"},
        Refused{"InvalidUtf8InType", Envelope("d\xff", "null"), Stage::Envelope, "json: syntax error"},
        Refused{"BadEscape", Envelope("data", "{\"tag\":0,\"base64\":\"YW\\qJj\"}"), Stage::Envelope,
                "json: syntax error"},
        Refused{"MissingId", "{\"type\":\"data\",\"data\":null}", Stage::Id, "invalid id: length 0, want 27"},
        Refused{"ShortId", Envelope("finish", "null", "abc"), Stage::Id, "invalid id: length 3, want 27"},
        Refused{"IdTooLarge", Envelope("finish", "null", std::string(27, 'z')), Stage::Id, "more than 160 bits"},
        Refused{"IdOutsideAlphabet", Envelope("data", kDataOk, "1nYz7gAACOWDKnY3vjztg4IXki+"), Stage::Id,
                "not base62"},
        Refused{"DataNumber", Envelope("data", "5"), Stage::Payload, "json: cannot unmarshal number into ProxyData"},
        Refused{"DataArray", Envelope("data", "[]"), Stage::Payload, "json: cannot unmarshal array into ProxyData"},
        Refused{"TagString", Envelope("data", "{\"tag\":\"1\",\"base64\":\"\"}"), Stage::Payload,
                "json: cannot unmarshal string into ProxyData.tag of type int64"},
        Refused{"TagFraction", Envelope("data", "{\"tag\":1.5,\"base64\":\"\"}"), Stage::Payload,
                "json: cannot unmarshal number 1.5 into ProxyData.tag of type int64"},
        Refused{"TagExponent", Envelope("data", "{\"tag\":1e2,\"base64\":\"\"}"), Stage::Payload,
                "json: cannot unmarshal number 100 into ProxyData.tag of type int64"},
        Refused{"TagBeyondInt64", Envelope("data", "{\"tag\":9223372036854775808,\"base64\":\"\"}"), Stage::Payload,
                "json: cannot unmarshal number 9223372036854775808 into ProxyData.tag of type int64"},
        Refused{"Base64Number", Envelope("data", "{\"tag\":0,\"base64\":7}"), Stage::Payload,
                "json: cannot unmarshal number into ProxyData.base64 of type string"},
        Refused{"BadBase64", Envelope("data", "{\"tag\":0,\"base64\":\"YWJ\"}"), Stage::Base64,
                "illegal base64 data at input byte 0"},
        Refused{"BadBase64Character", Envelope("data", "{\"tag\":0,\"base64\":\"YW*j\"}"), Stage::Base64,
                "illegal base64 data at input byte 2"},
        Refused{"EstProxyTypeString", Envelope("est", "{\"proxy_type\":\"0\",\"addr\":\"h:1\"}"), Stage::Payload,
                "json: cannot unmarshal string into ProxyEstMessage.proxy_type of type int64"},
        Refused{"EstAddrNumber", Envelope("est", "{\"proxy_type\":0,\"addr\":80}"), Stage::Payload,
                "json: cannot unmarshal number into ProxyEstMessage.addr of type string"},
        Refused{"EstWithDataString", Envelope("est", "{\"with_data\":\"true\"}"), Stage::Payload,
                "json: cannot unmarshal string into ProxyEstMessage.with_data of type bool"},
        Refused{"EstBadBase64", Envelope("est", "{\"proxy_type\":1,\"addr\":\"h:80\",\"with_data\":true,\"base64\":\"Y\"}"),
                Stage::Base64, "illegal base64 data at input byte 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact layout our peers write is decoded on a fast path. Inserting a
// blank after the first brace keeps the meaning but forces the general
// path, so both must agree on every input, good or bad.
TEST(Messages, FastAndGeneralPathsAgree) {
  // Valid and damaged payloads are mixed, since the two paths have to agree on refusals as well.
  // With 5 ids and 5 tails, the 16 payloads make 400 pairs.
  const std::string payloads[] = {
      "{\"tag\":0,\"base64\":\"YWJj\"}",
      "{\"tag\":123456789012345678,\"base64\":\"\"}",
      "{\"tag\":-5,\"base64\":\"eA==\"}",
      "{\"tag\":0,\"base64\":\"YW\\u004aj\"}",
      "{\"tag\":0,\"base64\":\"YW\x01Jj\"}",
      "{\"tag\":0,\"base64\":\"YW\xc3\xa9Jj\"}",
      "{\"tag\":0,\"base64\":\"YW\xc3Jj\"}",
      "{\"tag\":0,\"base64\":\"YWJ\"}",
      "{\"tag\":0,\"base64\":\"YWJj}",
      "{\"tag\":01,\"base64\":\"\"}",
      "{\"tag\":-,\"base64\":\"\"}",
      "{\"tag\":1.0,\"base64\":\"\"}",
      "{\"tag\":0,\"base64\":\"\"} ",
      "{\"tag\":0,\"base64\":\"\"",
      "null",
      "nul",
  };
  // Besides the good id there is one that is a character short, a DEL byte, an escaped quote that
  // must not end the string, and a raw tab, which JSON forbids inside strings.
  const std::string ids[] = {kIdText, "1nYz7gAACOWDKnY3vjztg4IXki", "\x7f", "1nYz7gAACOWDKnY3vjztg4IXki\\\"",
                             "a\tb"};
  // The closing brace is not always garbage. After the payload that lacks its own brace, it
  // completes the message and makes it valid.
  const std::string tails[] = {"", "\n", " \r\n\t", "x", "}"};
  for (const auto& id : ids) {
    for (const auto& payload : payloads) {
      for (const auto& tail : tails) {
        const std::string fast = Envelope("data", payload, id) + tail;
        // Drops the first brace and puts it back with a blank behind it; the rest is identical.
        const std::string general = "{ " + fast.substr(1);
        SCOPED_TRACE(fast);
        const Read a = ReadMessage(fast);
        const Read b = ReadMessage(general);
        EXPECT_EQ(StageName(a.failed), std::string(StageName(b.failed)));
        // Compared after failures too. If the envelope was refused, both sides hold the empty
        // default.
        EXPECT_EQ(a.rawId, b.rawId);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.tag, b.tag);
        EXPECT_EQ(a.bytes, b.bytes);
        // Offsets differ by the inserted blank; the kind of failure does not.
        if (a.failed != Stage::Envelope) {
          EXPECT_EQ(a.error, b.error);
        }
      }
    }
  }
}

// The wide scans skip long runs of plain bytes; a byte that ends the plain
// run anywhere in a long string must still reach the general path.
TEST(Messages, FastAndGeneralPathsAgreeOnLongStrings) {
  const std::string plain(200, 'Q');
  // The escape stands for another Q, which makes 201 characters, not a multiple of four, so both
  // paths must fail at base64. The control byte and the bare quote break the JSON. The two-byte
  // character and DEL are legal in JSON but not in base64.
  const std::string stops[] = {"\\u0051", "\x01", "\xc3\xa9", "\"", "\x7f"};
  // The upper bound is included, so the last round puts the stop right before the closing quote.
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    for (const auto& stop : stops) {
      std::string base64 = plain;
      base64.insert(at, stop);
      const std::string fast =
          Envelope("data", "{\"tag\":0,\"base64\":\"" + base64 + "\"}", kIdText);
      const std::string general = "{ " + fast.substr(1);
      SCOPED_TRACE(fast);
      const Read a = ReadMessage(fast);
      const Read b = ReadMessage(general);
      EXPECT_EQ(StageName(a.failed), std::string(StageName(b.failed)));
      EXPECT_EQ(a.bytes, b.bytes);
    }
  }
}

TEST(Messages, OwningDecodersMatchTheViews) {
  WebSocketMessage msg;
  // The encoded text is a temporary that is gone after this line, so the fields checked below must
  // be owned by msg.
  ASSERT_FALSE(DecodeMessage(DataMessage(TagBodyEnd, "abc"), msg));
  EXPECT_EQ(msg.Id, kIdText);
  EXPECT_EQ(msg.Type, "data");
  ProxyData pd;
  ASSERT_FALSE(DecodeProxyData(msg.Data, pd));
  EXPECT_EQ(pd.Tag, TagBodyEnd);
  EXPECT_EQ(pd.DataBase64, "YWJj");

  WebSocketMessage missing;
  ASSERT_FALSE(DecodeMessage("{}", missing));
  EXPECT_EQ(missing.Data, "");
  // Reuses pd, which still holds the values from above. Empty data must reset both fields, not
  // leave them as they were.
  ASSERT_FALSE(DecodeProxyData(missing.Data, pd));
  EXPECT_EQ(pd.Tag, 0);
  EXPECT_EQ(pd.DataBase64, "");
}

TEST(Messages, ADecoderIsReusableAcrossMessagesOfBothPaths) {
  // One decoder serves all the texts, so nothing kept from a message, including the refused one,
  // may leak into the next.
  MessageDecoder decoder;
  const std::string texts[] = {
      DataMessage(1, "one"),
      Envelope("data", "{ \"tag\":2,\"base64\":\"dHdv\"}"),
      "not json",
      DataMessage(3, "three"),
      Envelope("data", "{\"base64\":\"Zm91cg==\",\"tag\":4}"),
  };
  // A null entry marks the text that has to be refused. The tag 0 in the same place below is never
  // compared.
  const char* want[] = {"one", "two", nullptr, "three", "four"};
  const std::int64_t wantTag[] = {1, 2, 0, 3, 4};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    WebSocketMessageView msg;
    const Error err = decoder.DecodeEnvelope(texts[i], msg);
    if (!want[i]) {
      EXPECT_TRUE(err);
      // Skips the payload step, because a failed envelope leaves no message to decode.
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    ProxyDataView pd;
    ASSERT_FALSE(decoder.DecodeProxyData(msg, pd));
    std::string bytes;
    ASSERT_FALSE(base64::Decode(pd.DataBase64, bytes));
    EXPECT_EQ(pd.Tag, wantTag[i]);
    EXPECT_EQ(bytes, want[i]);
  }
}

}  // namespace
}  // namespace burrow::tunnel
