// Decodes arbitrary bytes as a tunnel message and as a "data" payload, and
// checks that the fast path for the peers' exact layout agrees with the
// general path: a blank after the leading "{" keeps the meaning of the JSON
// but always takes the general path. The same bytes are read as a version
// record too: one that decodes keeps its fields when written and read
// again (its text, unless that is not UTF-8).
#include <cstdlib>
#include <string>

#include "base/base64.hpp"
#include "base/sortable_id.hpp"
#include "base/utf8.hpp"
#include "tunnel/messages.hpp"
#include "tunnel/version.hpp"

using namespace burrow;
using namespace burrow::tunnel;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ViaGeneralPath(std::string_view text) { return "{ " + std::string(text.substr(1)); }

void SamePayload(MessageDecoder& a, std::string_view textA, MessageDecoder& b, std::string_view textB) {
  ProxyDataView pa, pb;
  const Error ea = a.DecodeProxyData(textA, pa);
  const Error eb = b.DecodeProxyData(textB, pb);
  Check(static_cast<bool>(ea) == static_cast<bool>(eb));
  if (!ea) Check(pa.Tag == pb.Tag && pa.DataBase64 == pb.DataBase64);
}

bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n)
    if ((n = DecodeUtf8(s, i, cp)) == 0) return false;
  return true;
}

bool SameRecord(const VersionNeg& a, const VersionNeg& b) {
  return a.Version == b.Version && a.CompVersion == b.CompVersion && a.VersionCode == b.VersionCode &&
         a.EnableStatusPage == b.EnableStatusPage && a.Ext == b.Ext;
}

void VersionRecordRoundTrip(std::string_view text) {
  VersionNeg v;
  if (DecodeVersionNeg(text, v)) return;
  VersionNeg w;
  Check(!DecodeVersionNeg(EncodeVersionNeg(v), w));
  // Only the text may change, once: invalid UTF-8 is written as U+FFFD.
  if (ValidUtf8(v.Version)) Check(w.Version == v.Version);
  VersionNeg x;
  Check(!DecodeVersionNeg(EncodeVersionNeg(w), x));
  Check(SameRecord(x, w));
  v.Version = w.Version;
  Check(SameRecord(w, v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MessageDecoder decoder;
  WebSocketMessageView msg;
  const Error err = decoder.DecodeEnvelope(text, msg);
  VersionRecordRoundTrip(text);
  if (!err) {
    SortableId id;
    (void)SortableId::Parse(msg.Id, id);
    ProxyDataView pd;
    if (!decoder.DecodeProxyData(msg, pd)) {
      std::string bytes;
      (void)base64::Decode(pd.DataBase64, bytes);
    }
    ProxyEstMessage est;
    (void)decoder.DecodeEst(msg.Data, est);
  }

  if (text.empty() || text[0] != '{') return 0;
  const std::string general = ViaGeneralPath(text);
  MessageDecoder other;
  WebSocketMessageView gm;
  const Error gerr = other.DecodeEnvelope(general, gm);
  Check(static_cast<bool>(err) == static_cast<bool>(gerr));
  if (!err) {
    Check(msg.Id == gm.Id && msg.Type == gm.Type);
    ProxyDataView pa, pb;
    const Error ea = decoder.DecodeProxyData(msg, pa);
    const Error eb = other.DecodeProxyData(gm, pb);
    Check(static_cast<bool>(ea) == static_cast<bool>(eb));
    if (!ea) Check(pa.Tag == pb.Tag && pa.DataBase64 == pb.DataBase64);
  }
  MessageDecoder p1, p2;
  SamePayload(p1, text, p2, general);
  return 0;
}
