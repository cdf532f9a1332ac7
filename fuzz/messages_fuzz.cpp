// Decodes arbitrary bytes as a tunnel message and as a "data" payload, and
// checks that the fast path for the peers' exact layout agrees with the
// general path: a blank after the leading "{" keeps the meaning of the JSON
// but always takes the general path.
#include <cstdlib>
#include <string>

#include "base/base64.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/messages.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MessageDecoder decoder;
  WebSocketMessageView msg;
  const Error err = decoder.DecodeEnvelope(text, msg);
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
