// Checks the table-driven base64 decoder against a plain quantum-by-quantum
// reading of the same rules, and that encoding round-trips.
#include <cstdlib>
#include <optional>
#include <string>

#include "base/base64.hpp"

using namespace burrow;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoded bytes, or the offset of the first offending byte.
struct Result {
  std::string bytes;
  std::optional<std::size_t> bad;
};

Result Reference(std::string_view in) {
  Result r;
  for (std::size_t q = 0; q < in.size(); q += 4) {
    if (in.size() - q < 4) {
      // A short last quantum: its first byte that is not a digit, or its start.
      for (std::size_t i = q; i < in.size(); ++i) {
        if (Value(in[i]) < 0) {
          if (in[i] != '=' || i - q < 2) return r.bad = i, r;
          // "xx=" cut short, or "xx=" followed by something else.
          if (i - q == 2 && i + 1 == in.size()) return r.bad = in.size(), r;
          return r.bad = i, r;
        }
      }
      return r.bad = q, r;
    }
    int v[4];
    std::size_t digits = 4;
    for (std::size_t j = 0; j < 4; ++j) {
      v[j] = Value(in[q + j]);
      if (v[j] >= 0) continue;
      if (in[q + j] != '=' || j < 2) return r.bad = q + j, r;
      if (j == 2 && in[q + 3] != '=') return r.bad = q + 2, r;
      if (q + 4 < in.size()) return r.bad = q + 4, r;
      digits = j;
      break;
    }
    std::uint32_t w = 0;
    for (std::size_t j = 0; j < 4; ++j) w = w << 6 | static_cast<std::uint32_t>(j < digits ? v[j] : 0);
    const char out[3] = {static_cast<char>(w >> 16), static_cast<char>(w >> 8), static_cast<char>(w)};
    r.bytes.append(out, digits - 1);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  const Error err = base64::Decode(text, out);
  const Result want = Reference(text);
  Check(static_cast<bool>(err) == want.bad.has_value());
  if (err) {
    Check(err.Text() == "illegal base64 data at input byte " + std::to_string(*want.bad));
  } else {
    Check(out == want.bytes);
  }

  const std::string encoded = base64::Encode({data, size});
  Check(encoded.size() == base64::EncodedSize(size));
  std::string back;
  Check(!base64::Decode(encoded, back));
  Check(back == text);
  return 0;
}
