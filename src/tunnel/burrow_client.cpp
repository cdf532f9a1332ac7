#include "tunnel/burrow_client.hpp"
#include "tunnel/proxy_client_https.hpp"

#include <array>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/logger.hpp"
#include "base/ws_conn.hpp"
#include "tunnel/proxy_client.hpp"
#include "tunnel/proxy_client_socks5.hpp"

namespace burrow::tunnel {

namespace {

using tcp = asio::ip::tcp;

const Error ErrNoFrontEnd = Error::New("only socks5 or http(s) proxy");

// Closes the socket of a handshake that has not ended by its deadline: its
// read or write in progress fails, and so does every later one.
struct handshakeWatch {
  std::shared_ptr<bool> fired = std::make_shared<bool>(false);
  asio::steady_timer timer;

  handshakeWatch(std::shared_ptr<RelayConn> conn, std::chrono::steady_clock::duration limit)
      : timer(conn->socket.get_executor(), limit) {
    timer.async_wait([conn, fired = fired](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      conn->Close();
    });
  }
  ~handshakeWatch() { timer.cancel(); }
};

// Runs the closing steps of one local connection on every way out.
struct connCloser {
  std::shared_ptr<RelayConn> conn;
  std::function<void()> beforeClose;
  ~connCloser() {
    if (beforeClose) beforeClose();
    conn->Close();
  }
};

}  // namespace

Client::Client(asio::any_io_executor ex) : ex_(ex), listener_(ex), wgClose_(ex) {
  frontEnds_.push_back(std::make_shared<Socks5Client>());
  httpsFrontEnd_ = std::make_shared<HttpsClient>();
}

std::shared_ptr<Client> NewClient(asio::any_io_executor ex) {
  return std::make_shared<Client>(ex);
}


std::optional<tcp::endpoint> Client::Addr() const { return listener_.Addr(); }

asio::awaitable<Error> Client::ListenAndServe(std::shared_ptr<ConnRecord> record,
                                              std::shared_ptr<TunnelSlot> tunnel,
                                              std::string address, bool enableHttp,
                                              std::function<void()> onConnected) {
  auto pool = std::make_shared<TunnelPool>(ex_, std::move(tunnel));
  co_return co_await ListenAndServe(std::move(record), std::move(pool), std::move(address),
                                    enableHttp, std::move(onConnected));
}

asio::awaitable<Error> Client::ListenAndServe(std::shared_ptr<ConnRecord> record,
                                              std::shared_ptr<TunnelPool> pool,
                                              std::string address, bool enableHttp,
                                              std::function<void()> onConnected) {
  auto self = shared_from_this();
  if (listener_.Stopped()) co_return StoppedError;
  if (Error err = co_await listener_.Listen(address)) co_return err;
  // Closed while the address was being resolved.
  if (listener_.Stopped()) co_return StoppedError;
  if (onConnected) onConnected();

  // Placed when accepted, by the lane counts of that moment.
  AcceptLoop::OnAccept serve = [self, record, pool, enableHttp](tcp::socket sock) {
    TunnelPool::Placement placed = pool->Place();
    const asio::any_io_executor ex = placed.OnLane().Ex;
    auto [moved, ec] = MoveToLoop(std::move(sock), ex);
    if (ec) {
      log::Error("tcp: handing a connection to its tunnel's loop: " + ec.message());
      return;
    }
    asio::co_spawn(ex,
                   serveConn(self, record, std::move(placed), enableHttp,
                             std::make_shared<RelayConn>(std::move(moved))),
                   asio::detached);
  };
  // Descriptors or memory running short pause the port until they are
  // free again, so that the connections already relayed live on; any other
  // failure ends it, also the one that Close causes.
  AcceptLoopOptions opts;
  opts.retryPassing = true;
  opts.logLabel = "tcp: ";
  const AcceptEnd end = co_await listener_.Run(std::move(opts), std::move(serve));
  if (end.ec) co_return Error::Wrap("tcp accept error: ", Error::FromCode(end.ec));
  co_return StoppedError;
}

void Client::onOwnExecutor(const asio::any_io_executor& from, std::function<void()> fn) {
  if (from == ex_)
    fn();
  else
    asio::post(ex_, std::move(fn));
}

asio::awaitable<void> Client::serveConn(std::shared_ptr<Client> self,
                                        std::shared_ptr<ConnRecord> record,
                                        TunnelPool::Placement placed, bool enableHttp,
                                        std::shared_ptr<RelayConn> conn) {
  const asio::any_io_executor laneEx = placed.OnLane().Ex;
  TunnelSlot& tunnel = *placed.OnLane().Slot;
  connCloser closer{conn, {}};
  boost::system::error_code ignored;
  conn->socket.set_option(tcp::no_delay(true), ignored);

  ReplyResult r;
  {
    const auto limit = self->handshakeTimeout_;
    handshakeWatch watch(conn, limit);
    r = co_await self->Reply(conn->socket, enableHttp);
    if (*watch.fired)
      r.Err = Error::New("local handshake not complete within " + DurationText(limit));
  }
  if (r.Err) {
    log::Error("reply error: " + r.Err.Text());
    co_return;
  }
  // The tunnel of the moment, kept to the relay's end. Without one the
  // connection fails as a relay on a closed tunnel does.
  const std::shared_ptr<WebSocketClient> wsc = co_await tunnel.Await();
  if (!wsc) {
    conn->TryWrite(r.FailureReply);
    log::Error("trans error: " + WsConnClosed.Text());
    co_return;
  }

  self->onOwnExecutor(laneEx, [self] { self->wgClose_.Add(1); });
  record->Update({r.Address, true, r.ProxyType});
  // Closing steps: the table, the wait group, then the connection.
  closer.beforeClose = [self, record, laneEx, address = r.Address, type = r.ProxyType] {
    record->Update({address, false, type});
    self->onOwnExecutor(laneEx, [self] { self->wgClose_.Done(); });
  };

  Error err = co_await transData(wsc, conn, std::move(r.FirstSendData), r.ProxyType, r.Address,
                                 std::move(r.HeldBack), std::move(r.FailureReply));
  if (err) log::Error("trans error: " + err.Text());
}

asio::awaitable<ReplyResult> Client::Reply(tcp::socket& conn, bool enableHttp) {
  ReplyResult out;
  std::array<std::uint8_t, kSniffSize> buf;
  std::size_t have = 0;
  std::vector<const ProxyInterface*> candidates;
  for (const auto& fe : frontEnds_) candidates.push_back(fe.get());
  if (enableHttp && httpsFrontEnd_) candidates.push_back(httpsFrontEnd_.get());

  // Reads until a front end claims the bytes or none can: a greeting or a
  // method name may come in more than one piece.
  const ProxyInterface* chosen = nullptr;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.Err = Error::FromCode(ec);
      co_return out;
    }
    have += n;
    const std::span<const std::uint8_t> sniffed(buf.data(), have);
    bool undecided = false;
    for (const ProxyInterface* fe : candidates) {
      if (fe->Trigger(sniffed)) {
        chosen = fe;
        break;
      }
      undecided = undecided || fe->MayTrigger(sniffed);
    }
    if (chosen || !undecided || have == buf.size()) break;
  }
  if (!chosen) {
    out.Err = ErrNoFrontEnd;
    co_return out;
  }
  const std::span<const std::uint8_t> header(buf.data(), have);

  ParsedHeader parsed = co_await chosen->ParseHeader(conn, header);
  if (parsed.Err) {
    out.Err = std::move(parsed.Err);
    co_return out;
  }
  auto [first, err] = chosen->EstablishData(header);
  if (err) {
    out.Err = std::move(err);
    co_return out;
  }
  out.FirstSendData = std::move(first);
  out.ProxyType = chosen->ProxyType();
  out.Address = std::move(parsed.Address);
  out.HeldBack = std::move(parsed.HeldBack);
  out.FailureReply = chosen->FailureReply(out.Address);
  co_return out;
}

asio::awaitable<Error> Client::Close(bool wait) {
  auto self = shared_from_this();
  if (closed_) co_return Error{};
  closed_ = true;
  const Error err = Error::FromCode(listener_.Stop());
  if (wait) co_await wgClose_.Wait();
  co_return err;
}

}  // namespace burrow::tunnel
