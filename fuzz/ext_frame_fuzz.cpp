// Decodes arbitrary bytes as a binary extension frame. A frame that decodes
// must lie within the message, and encoding it again with its kind's
// encoder must give a frame that decodes to the same fields: the same bytes
// for the fixed kinds (up to their length; a PING or PONG is written with
// an all-zero id), for OPEN the same fields but the flags this release
// knows, and no first bytes without kOpenWithData.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel/ext_frame.hpp"

using namespace burrow;
using namespace burrow::tunnel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view Text(std::span<const std::uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

bool Within(std::span<const std::uint8_t> message, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return n == 0 || (b >= message.data() && b + n <= message.data() + message.size());
}

bool SameFields(const FrameView& a, const FrameView& b) {
  return a.kind == b.kind && a.id == b.id && a.tag == b.tag && a.flags == b.flags && a.addr == b.addr &&
         Text(a.payload) == Text(b.payload) && a.value == b.value && a.reason == b.reason;
}

// The bytes a fixed-size kind takes, behind the kind and the id.
std::size_t FieldBytes(FrameKind kind) {
  switch (kind) {
    case FrameKind::Credit: return 4;
    case FrameKind::Finish: return 1;
    case FrameKind::Ping:
    case FrameKind::Pong: return 8;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);
  FrameView f;
  if (DecodeFrame(message, f)) return 0;
  Check(size >= kFrameHeadBytes && data[0] == static_cast<std::uint8_t>(f.kind));
  Check(std::memcmp(f.id.bytes.data(), data + 1, SortableId::kSize) == 0);
  Check(Within(message, f.addr.data(), f.addr.size()));
  Check(Within(message, f.payload.data(), f.payload.size()));

  std::string out = "left over from before";
  FrameView g;
  FrameView want = f;
  switch (f.kind) {
    case FrameKind::Data: {
      EncodeDataFrame(out, f.id, f.tag, f.payload);
      Check(out == Text(message));
      std::array<std::uint8_t, kDataHeadBytes> head{};
      EncodeDataHead(head.data(), f.id, f.tag);
      Check(std::equal(head.begin(), head.end(), data));
      break;
    }
    case FrameKind::Open: {
      Check(f.addr.data() == reinterpret_cast<const char*>(data) + kFrameHeadBytes + 4);
      const bool withData = (f.flags & kOpenWithData) != 0;
      Check(withData || f.payload.empty());
      // With the flag the first bytes are the rest of the message.
      if (withData) Check(f.payload.data() + f.payload.size() == data + size);
      const std::string first(Text(f.payload));
      EncodeOpenFrame(out, f.id, f.tag, (f.flags & kOpenEarly) != 0, f.addr, withData ? &first : nullptr);
      want.flags = f.flags & (kOpenEarly | kOpenWithData);
      break;
    }
    case FrameKind::Credit:
      Check(f.value <= 0xFFFFFFFFu);
      EncodeCreditFrame(out, f.id, static_cast<std::uint32_t>(f.value));
      break;
    case FrameKind::Finish:
      EncodeFinishFrame(out, f.id, f.reason);
      break;
    case FrameKind::Ping:
    case FrameKind::Pong:
      EncodePingFrame(out, f.kind, f.value);
      want.id = SortableId{};
      break;
  }
  if (const std::size_t fields = FieldBytes(f.kind); fields != 0) {
    const std::size_t whole = kFrameHeadBytes + fields;
    Check(out.size() == whole && static_cast<std::uint8_t>(out[0]) == data[0]);
    Check(std::memcmp(out.data() + kFrameHeadBytes, data + kFrameHeadBytes, fields) == 0);
    Check(std::memcmp(out.data() + 1, want.id.bytes.data(), SortableId::kSize) == 0);
  }
  Check(!DecodeFrame(out, g));
  // Decoding the original frame again must not depend on what came before.
  FrameView again;
  Check(!DecodeFrame(message, again) && SameFields(again, f));
  Check(SameFields(g, want));
  return 0;
}
