// The TLS work per tunnel message, apart from the kernel: one engine
// encrypts a message into its ring, the bytes move to the other engine's
// ring as a socket would carry them, and that engine decrypts them. Figures
// are bytes of plaintext per second through both ends on one core.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ssl/context.hpp>

#include "base/test_cert.hpp"
#include "base/tls_engine.hpp"

namespace {

using namespace burrow;
namespace ssl = boost::asio::ssl;

// Moves what `from` wrote into `to`'s ring; false when nothing moved.
bool Carry(TlsEngine& from, TlsEngine& to) {
  bool moved = false;
  for (auto out = from.Output(); !out.empty(); out = from.Output()) {
    const auto space = to.InputSpace();
    const std::size_t n = std::min(out.size(), space.size());
    if (n == 0) break;
    std::memcpy(space.data(), out.data(), n);
    to.CommitInput(n);
    from.ConsumeOutput(n);
    moved = true;
  }
  return moved;
}

ssl::context ServerContext(const testing::TestCert& cert) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx.use_private_key(boost::asio::buffer(cert.key_pem), ssl::context::pem);
  return ctx;
}

struct EnginePair {
  EnginePair() {
    bool client_done = false, server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
      const auto c = client.Handshake(ssl::stream_base::client);
      const auto s = server.Handshake(ssl::stream_base::server);
      if (c.ec || s.ec) throw std::runtime_error("handshake failed: " + (c.ec ? c.ec : s.ec).message());
      client_done = c.want == TlsEngine::Want::kNothing;
      server_done = s.want == TlsEngine::Want::kNothing;
      Carry(client, server);
      Carry(server, client);
    }
    if (!client_done || !server_done) throw std::runtime_error("handshake did not finish");
  }
  testing::TestCert cert = testing::MakeSelfSignedCert("DNS:localhost");
  ssl::context server_ctx = ServerContext(cert);
  ssl::context client_ctx{ssl::context::tls_client};
  TlsEngine client{client_ctx};
  TlsEngine server{server_ctx};
};

// range(0): bytes per message; a tunnel data message is about 44 KiB.
void BM_TlsEngineMessage(benchmark::State& state) {
  EnginePair pair;
  const std::vector<char> message(static_cast<std::size_t>(state.range(0)), 'A');
  std::vector<char> received(message.size());
  for (auto _ : state) {
    std::size_t sent = 0;
    std::size_t got = 0;
    while (got < message.size()) {
      if (sent < message.size()) {
        const auto w = pair.server.Write(boost::asio::buffer(message.data() + sent, message.size() - sent));
        if (w.ec) throw std::runtime_error("write failed");
        sent += w.bytes;
      }
      Carry(pair.server, pair.client);
      const auto r = pair.client.Read(boost::asio::buffer(received.data() + got, received.size() - got));
      if (r.ec) throw std::runtime_error("read failed");
      got += r.bytes;
    }
    benchmark::DoNotOptimize(received.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TlsEngineMessage)->Arg(512)->Arg(45000);

}  // namespace
