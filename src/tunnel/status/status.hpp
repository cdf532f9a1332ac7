#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace burrow::tunnel::status {

// A snapshot of the server's load.
struct ConnCount {
  std::int64_t clients = 0;  // WebSocket clients past version negotiation
  std::int64_t proxies = 0;  // proxy connections in all hubs' pools
};

// Takes the snapshot; called once per status request, from any thread.
using ConnCounter = std::function<ConnCount()>;

using StatusClock = std::chrono::steady_clock;

struct VersionInfo {
  std::string VersionStr;
  std::uint64_t VersionCode = 0;
  std::uint64_t ComVersion = 0;
};

struct Info {
  VersionInfo Version;
  std::string ServerBaseUrl;
  bool Socks5Enable = true;
  std::string Socks5DisableReason;
  bool HttpsEnable = false;
  std::string HttpsDisableReason;
  bool SSLEnable = false;
  std::string SSLDisableReason;
  bool ConnKeyEnable = false;
  std::string ConnKeyDisableReason;
};

struct Statistics {
  std::int64_t UpTime = 0;  // whole seconds
  std::int64_t Clients = 0;
  std::int64_t Proxies = 0;
};

// The status document.
struct Status {
  Info info;
  Statistics statistics;
};

// Compact JSON with the keys in declaration order, "<" ">" "&" escaped, and
// one final line feed. Fails only when memory runs out.
Error EncodeStatus(const Status& status, std::string& out);

// The handler of the status API. Its fields never change after it is made,
// so one instance serves any number of requests at once.
class handleStatus {
 public:
  handleStatus(ConnCounter counter, bool enableHttp, bool enableConnKey, std::string serverBaseUrl,
               StatusClock::time_point setupTime,
               std::function<StatusClock::time_point()> now = &StatusClock::now);

  // The document as of now.
  Status Snapshot() const;

  // Answers any request, whatever its method, path, headers or body.
  void ServeHTTP(HttpResponse& response) const;

 private:
  bool enableHttp_;
  bool enableConnKey_;
  ConnCounter hc_;
  StatusClock::time_point setupTime_;
  std::string serverBaseUrl_;
  std::function<StatusClock::time_point()> now_;
};

// Made with the current time as its setup time.
handleStatus NewStatusHandle(ConnCounter hc, bool enableHttp, bool enableConnKey,
                             std::string wsBaseUrl);

}  // namespace burrow::tunnel::status
