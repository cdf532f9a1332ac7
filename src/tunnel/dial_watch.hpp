#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace burrow::tunnel {

namespace asio = boost::asio;

// Sees the end of the dial on the sockets curl opens for one transfer, so
// that the TLS handshake gets a bound of its own: curl tells the connect
// time only once TLS is done too. Each socket is waited on through a
// duplicate of curl's descriptor, since the reactor already holds curl's
// own. A duplicate is closed as soon as its socket connects or fails, or
// curl lets go of the socket, so it never keeps a connection alive by
// itself.
//
// Lives on the transfer's executor; every call runs there.
class DialWatch {
 public:
  using Dialled = std::function<void()>;

  // `dialled` runs once, when the first socket has connected.
  DialWatch(const asio::any_io_executor& ex, Dialled dialled);
  ~DialWatch();

  DialWatch(const DialWatch&) = delete;
  DialWatch& operator=(const DialWatch&) = delete;

  // A socket curl has just opened. Called inside curl, before its connect;
  // the wait starts from the loop, once the connect is under way.
  void Add(curl_socket_t fd);

  // Stops watching: no call of `dialled` after this. Calling it twice is
  // harmless.
  void Close();

 private:
  struct Watched {
    Watched(const asio::any_io_executor& ex, curl_socket_t curlFd) : dup(ex), curlFd(curlFd) {}
    asio::posix::stream_descriptor dup;
    curl_socket_t curlFd;
    dev_t dev = 0;
    ino_t ino = 0;
    bool live = true;  // false once dropped: `this` may then be gone
  };

  void wait(const std::shared_ptr<Watched>& w);
  void onReady(const std::shared_ptr<Watched>& w, boost::system::error_code ec);
  // Closes the duplicates of sockets that curl has closed.
  void dropAbandoned();
  void drop(const std::shared_ptr<Watched>& w);

  asio::any_io_executor ex_;
  Dialled dialled_;
  std::vector<std::shared_ptr<Watched>> watched_;
  bool closed_ = false;
};

}  // namespace burrow::tunnel
