// The HTTP server's waits on its peers: a peer that stalls or drips bytes
// is cut off at each deadline, with a log line, while a slow but complete
// one is served; and connections beyond the limit of handshakes at once
// are closed at accept.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "base/logger.hpp"
#include "e2e/client_e2e_rig.hpp"
#include "test_cert.hpp"

namespace burrow {
namespace {

using namespace std::chrono_literals;
using e2e::Dial;
using e2e::Fd;
using e2e::RecvN;
using e2e::SendAll;
using Clock = std::chrono::steady_clock;

// Short for the test, long against a loaded machine's scheduling.
constexpr std::chrono::milliseconds kDeadline = 1500ms;
// Far beyond every deadline: a wait of the test that ends here failed.
constexpr auto kGiveUp = 10s;

class LogLines final : public log::Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    changed_.notify_all();
  }
  bool IsTerminal() const override { return false; }
  std::size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return countLocked(needle);
  }
  // Count once it reached `want`, or at kGiveUp: the server logs a close on
  // its own loop, just after the peer saw it.
  std::size_t WaitCount(std::string_view needle, std::size_t want) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kGiveUp, [&] { return countLocked(needle) >= want; });
    return countLocked(needle);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::size_t countLocked(std::string_view needle) const {
    std::size_t n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

class ScopedLog {
 public:
  // At trace level, as the program runs.
  ScopedLog() : lines(std::make_shared<LogLines>()), level_(log::GetLevel()) {
    log::ResetFormatForTest();
    log::SetLevel(log::Level::Trace);
    previous_ = log::SetOutput(lines);
  }
  ~ScopedLog() {
    log::SetOutput(previous_);
    log::SetLevel(level_);
    log::ResetFormatForTest();
  }
  std::shared_ptr<LogLines> lines;

 private:
  std::shared_ptr<log::Output> previous_;
  log::Level level_;
};

// Certificate and key of a TLS server, in files as the server reads them.
class CertFiles {
 public:
  CertFiles() {
    char tmpl[] = "/tmp/burrow-deadline-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const testing::TestCert cert = testing::MakeSelfSignedCert("IP:127.0.0.1");
    Write(Cert(), cert.cert_pem);
    Write(Key(), cert.key_pem);
  }
  ~CertFiles() {
    std::remove(Cert().c_str());
    std::remove(Key().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Cert() const { return dir_ + "/cert.pem"; }
  std::string Key() const { return dir_ + "/key.pem"; }

 private:
  static void Write(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

HttpDeadlines Short() {
  return HttpDeadlines{.tlsHandshake = kDeadline, .requestHead = kDeadline, .requestBody = kDeadline,
                       .keepAliveIdle = kDeadline, .responseWrite = kDeadline};
}

// A server whose every path answers 200 "ok".
class Server {
 public:
  Server(bool tls, HttpDeadlines deadlines, std::size_t maxHandshakes = kMaxHandshakes) {
    auto mux = std::make_shared<HttpMux>();
    EXPECT_FALSE(mux->Handle("/", [](HttpExchange& ex) -> asio::awaitable<void> {
      ex.Response().body = "ok";
      co_return;
    }));
    HttpServerConfig config{.address = "127.0.0.1:0", .tls = tls, .cert_file = files_.Cert(),
                            .key_file = files_.Key(), .threads = 2, .deadlines = deadlines,
                            .maxHandshakes = maxHandshakes};
    auto [s, err] = HttpServer::Listen(config, mux);
    EXPECT_FALSE(err) << err.Text();
    server_ = std::move(s);
    if (server_) server_->Start();
  }
  ~Server() {
    if (server_) server_->Stop();
  }
  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }

 private:
  CertFiles files_;
  std::unique_ptr<HttpServer> server_;
};

// Whether the peer has closed `fd` (end of stream or reset) by `until`.
bool ClosedBy(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
  }
}

// Sends `bytes` one at a time, 100 ms apart, until the peer closes or
// `until`; the time the peer closed, or none.
std::optional<Clock::time_point> DripUntilClosed(int fd, std::string_view bytes, Clock::time_point until) {
  for (std::size_t i = 0; Clock::now() < until; ++i) {
    if (i < bytes.size() && !SendAll(fd, bytes.substr(i, 1))) return Clock::now();
    if (ClosedBy(fd, Clock::now() + 100ms)) return Clock::now();
  }
  return std::nullopt;
}

// Sends `bytes` in `pieces` parts, 50 ms apart.
bool SendSlowly(int fd, std::string_view bytes, std::size_t pieces = 10) {
  const std::size_t step = std::max<std::size_t>(1, bytes.size() / pieces);
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    if (!SendAll(fd, bytes.substr(at, step))) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: a\r\nUser-Agent: drip\r\n\r\n";
// What the server answers kGet with.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A TLS client driven by hand over a plain socket: OpenSSL works on memory
// buffers, and the test decides how the ciphertext travels.
class TlsClient {
 public:
  explicit TlsClient(int fd) : fd_(fd), ctx_(::SSL_CTX_new(TLS_client_method())) {
    ssl_ = ::SSL_new(ctx_);
    in_ = ::BIO_new(BIO_s_mem());
    out_ = ::BIO_new(BIO_s_mem());
    ::SSL_set_bio(ssl_, in_, out_);
    ::SSL_set_connect_state(ssl_);
  }
  ~TlsClient() {
    ::SSL_free(ssl_);
    ::SSL_CTX_free(ctx_);
  }

  // The first flight (the ClientHello), not sent.
  std::string Hello() {
    ::SSL_do_handshake(ssl_);
    return Pending();
  }

  // The whole handshake, each flight sent in pieces 50 ms apart.
  bool HandshakeSlowly() {
    for (;;) {
      const int r = ::SSL_do_handshake(ssl_);
      if (!SendSlowly(fd_, Pending(), 5)) return false;
      if (r == 1) return true;
      if (::SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Feed()) return false;
    }
  }

  bool Write(std::string_view text) {
    ::SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    return SendAll(fd_, Pending());
  }

  // Plaintext until `n` bytes came or the stream ends.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const int r = ::SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (::SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Feed()) break;
    }
    return out;
  }

 private:
  std::string Pending() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = ::BIO_read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // One read of ciphertext from the socket (its receive timeout bounds it).
  bool Feed() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    ::BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

struct DripCase {
  std::string name;
  bool tls;
  // What the peer sends whole before it starts to drip or stall, and
  // whether that is a request the server answers first.
  std::string whole;
  bool answered;
  // What it then drips, a byte every 100 ms (empty: it stays silent).
  std::string drip;
  std::string logged;
};

void PrintTo(const DripCase& c, std::ostream* os) { *os << c.name; }

class HttpServerDeadline : public ::testing::TestWithParam<DripCase> {};

TEST_P(HttpServerDeadline, ClosesAPeerThatStallsOrDrips) {
  const DripCase& c = GetParam();
  ScopedLog log;
  Server server(c.tls, Short());
  Fd fd = Dial(server.Port());
  ASSERT_TRUE(fd);
  const auto start = Clock::now();
  std::string drip = c.drip;
  if (c.tls) drip = TlsClient(fd.get()).Hello();
  ASSERT_TRUE(SendAll(fd.get(), c.whole));
  if (c.answered) {
    EXPECT_EQ(RecvN(fd.get(), kOk.size()), kOk);
  }
  const auto closed = DripUntilClosed(fd.get(), drip, start + kGiveUp);
  ASSERT_TRUE(closed) << "still open after " << kGiveUp.count() << " s";
  EXPECT_GE(*closed - start, kDeadline - 100ms);
  EXPECT_EQ(log.lines->WaitCount(c.logged, 1), 1u) << log.lines->Text();
  EXPECT_EQ(log.lines->WaitCount("after=1500ms remote=\"127.0.0.1:", 1), 1u) << log.lines->Text();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, HttpServerDeadline,
    ::testing::Values(
        DripCase{"TlsHandshake", true, "", false, "",
                 "http: TLS handshake timed out, connection closed"},
        DripCase{"RequestHead", false, "", false, kGet,
                 "http: request head timed out, connection closed"},
        DripCase{"RequestBody", false, "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n",
                 false, std::string(100, 'x'), "http: request body timed out, connection closed"},
        DripCase{"KeepAliveIdle", false, kGet, true, "", "http: idle keep-alive connection closed"}),
    [](const auto& info) { return info.param.name; });

// Pieces 50 ms apart, the whole well within each deadline.
TEST(HttpServerDeadline, SlowButCompleteExchangesAreServed) {
  ScopedLog log;
  {
    Server plain(false, Short());
    Fd fd = Dial(plain.Port());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(SendSlowly(fd.get(), kGet));
    EXPECT_EQ(RecvN(fd.get(), kOk.size()), kOk);
    // The next head's deadline starts with its first byte: idle time and
    // head together take longer than either deadline.
    std::this_thread::sleep_for(kDeadline * 2 / 3);
    ASSERT_TRUE(SendSlowly(fd.get(), kGet, 15));
    EXPECT_EQ(RecvN(fd.get(), kOk.size()), kOk);
  }
  {
    Server tls(true, Short());
    Fd fd = Dial(tls.Port());
    ASSERT_TRUE(fd);
    TlsClient client(fd.get());
    ASSERT_TRUE(client.HandshakeSlowly());
    ASSERT_TRUE(client.Write(kGet));
    EXPECT_EQ(client.Read(kOk.size()), kOk);
  }
  EXPECT_EQ(log.lines->Count("timed out"), 0u) << log.lines->Text();
}

// Connections in handshake hold the slots; those beyond are closed at once
// and share one log line; a connection that has been served holds none,
// also while it is kept alive.
TEST(HttpServerHandshakeLimit, ClosesTheExcessAtAcceptAndGivesSlotsBack) {
  constexpr std::size_t kMax = 3;
  ScopedLog log;
  HttpDeadlines patient;  // the defaults: no deadline passes during the test
  Server server(false, patient, kMax);

  std::vector<Fd> silent;
  for (std::size_t i = 0; i < kMax; ++i) silent.push_back(Dial(server.Port()));
  // Accepted in order, after the silent ones.
  for (int i = 0; i < 5; ++i) {
    Fd excess = Dial(server.Port());
    ASSERT_TRUE(excess);
    ASSERT_TRUE(ClosedBy(excess.get(), Clock::now() + 2s)) << "excess connection " << i << " kept";
  }
  EXPECT_EQ(log.lines->WaitCount("http: too many connections in handshake, new ones closed", 1), 1u)
      << log.lines->Text();
  EXPECT_EQ(log.lines->WaitCount("closed=1 limit=3", 1), 1u) << log.lines->Text();

  silent.clear();
  // Served and kept alive: more than the limit of them at once. The first
  // tries may come before the server saw the silent ones go.
  const auto until = Clock::now() + kGiveUp;
  std::vector<Fd> served;
  while (served.size() < kMax + 2 && Clock::now() < until) {
    Fd fd = Dial(server.Port());
    if (fd && SendAll(fd.get(), kGet) && RecvN(fd.get(), kOk.size()) == kOk)
      served.push_back(std::move(fd));
  }
  EXPECT_EQ(served.size(), kMax + 2);
}

}  // namespace
}  // namespace burrow
