#pragma once

// A WebSocket server on 127.0.0.1 that answers the version exchange of its
// n-th client with records[n]; the first `dropped` tunnels are closed right
// after the answer, the others held until the client closes. Once the list
// is used up, every later client is refused at the TCP level.

#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace burrow::e2e {

class VersionServer {
 public:
  explicit VersionServer(std::vector<std::string> records, std::size_t dropped = 0)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        records_(std::move(records)),
        dropped_(dropped),
        thread_([this] { serve(); }) {}
  ~VersionServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  using tcp = boost::asio::ip::tcp;

  void serve() {
    for (std::size_t n = 0; n < records_.size(); ++n) {
      boost::system::error_code ec;
      tcp::socket sock = acceptor_.accept(ec);
      if (ec) return;
      boost::beast::websocket::stream<tcp::socket> ws(std::move(sock));
      ws.accept(ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) continue;
      ws.text(true);
      ws.write(boost::asio::buffer(records_[n]), ec);
      if (n < dropped_) {
        ws.next_layer().close(ec);
        continue;
      }
      // A refused client closes its own side.
      while (!ec) ws.read(buf, ec);
    }
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::string> records_;
  std::size_t dropped_;
  std::thread thread_;
};

}  // namespace burrow::e2e
