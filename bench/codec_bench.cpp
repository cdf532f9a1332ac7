// Throughput of the tunnel's per-message work: every chunk of a proxied
// stream is base64-encoded into one JSON "data" message and decoded on the
// other end. Figures are bytes of payload per second.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/base64.hpp"
#include "base/sortable_id.hpp"
#include "tunnel/messages.hpp"

namespace {

using namespace burrow;

// The generator has a fixed seed, so a given size yields the same bytes in every run and figures
// stay comparable. Each draw gives 32 bits, of which the cast keeps the low 8.
std::vector<std::uint8_t> Payload(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Counts payload bytes, not the longer base64 or JSON text, so encoding and decoding figures share
// one unit: 1000 iterations at Arg(512) report 512000 bytes. Call it after the loop, when the
// iteration count is final.
void SetPayloadBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Base64Encode(benchmark::State& state) {
  const auto in = Payload(static_cast<std::size_t>(state.range(0)));
  // Encode writes through a bare pointer, so the string must already have its full encoded size.
  // Allocating it here also keeps that cost out of the timed loop.
  std::string out(base64::EncodedSize(in.size()), '\0');
  for (auto _ : state) {
    base64::Encode(in, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPayloadBytes(state);
}
BENCHMARK(BM_Base64Encode)->Arg(512)->Arg(32768);

void BM_Base64Decode(benchmark::State& state) {
  const std::string in = base64::Encode(Payload(static_cast<std::size_t>(state.range(0))));
  // Declared outside the loop so that capacity gained in one iteration can serve the next.
  std::string out;
  for (auto _ : state) {
    Error err = base64::Decode(in, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPayloadBytes(state);
}
BENCHMARK(BM_Base64Decode)->Arg(512)->Arg(32768);

void BM_EncodeDataMessage(benchmark::State& state) {
  const auto in = Payload(static_cast<std::size_t>(state.range(0)));
  const SortableId id = SortableId::New();
  std::string out;
  for (auto _ : state) {
    tunnel::EncodeDataMessage(out, id, tunnel::TagPayload, in);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  SetPayloadBytes(state);
}
BENCHMARK(BM_EncodeDataMessage)->Arg(512)->Arg(32768);

// What a reader does for one "data" message: envelope, id, payload, bytes.
void DecodeDataMessage(benchmark::State& state, const std::string& text) {
  // The decoder and the output live across iterations, as they would for a reader handling a
  // stream of messages; the views are made anew for each message.
  tunnel::MessageDecoder decoder;
  tunnel::ServerData data;
  for (auto _ : state) {
    tunnel::WebSocketMessageView msg;
    tunnel::ProxyDataView pd;
    SortableId id;
    // Each operand is true on failure, and the chain stops at the first one. The order matters:
    // DecodeEnvelope fills msg, which the id, type and payload steps read, and DecodeProxyData
    // fills pd before its base64 text is decoded.
    if (decoder.DecodeEnvelope(text, msg) || SortableId::Parse(msg.Id, id) || msg.Type != tunnel::TypeData ||
        decoder.DecodeProxyData(msg, pd) || base64::Decode(pd.DataBase64, data.Data)) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("decode failed");
      break;
    }
    data.Tag = pd.Tag;
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(data.Data.data());
    benchmark::ClobberMemory();
  }
  SetPayloadBytes(state);
}

void BM_DecodeDataMessage(benchmark::State& state) {
  std::string text;
  tunnel::EncodeDataMessage(text, SortableId::New(), tunnel::TagPayload,
                            Payload(static_cast<std::size_t>(state.range(0))));
  DecodeDataMessage(state, text);
}
BENCHMARK(BM_DecodeDataMessage)->Arg(512)->Arg(32768);

// A message laid out differently from what the peers write (one blank) takes
// the general Boost.JSON path.
void BM_DecodeDataMessageGeneralPath(benchmark::State& state) {
  std::string text;
  tunnel::EncodeDataMessage(text, SortableId::New(), tunnel::TagPayload,
                            Payload(static_cast<std::size_t>(state.range(0))));
  // The blank goes in after the first character, between two JSON tokens, so the layout changes
  // but the decoded values do not.
  text.insert(text.begin() + 1, ' ');
  DecodeDataMessage(state, text);
}
BENCHMARK(BM_DecodeDataMessageGeneralPath)->Arg(512)->Arg(32768);

// Sets no byte count, so the result is time per id rather than throughput.
void BM_SortableIdEncode(benchmark::State& state) {
  const SortableId id = SortableId::New();
  char text[SortableId::kTextSize];
  for (auto _ : state) {
    id.EncodeTo(text);
    benchmark::DoNotOptimize(text);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SortableIdEncode);

void BM_SortableIdDecode(benchmark::State& state) {
  const std::string text = SortableId::New().String();
  for (auto _ : state) {
    auto id = SortableId::Parse(text);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_SortableIdDecode);

}  // namespace

BENCHMARK_MAIN();
