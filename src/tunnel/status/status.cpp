#include "tunnel/status/status.hpp"

#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "tunnel/version.hpp"

namespace burrow::tunnel::status {

namespace {

constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kSSLNotSupported = "not support";
constexpr unsigned kStatusEncodeFailed = 500;

// Room for the document with short texts, so that one allocation is enough.
constexpr std::size_t kDocumentReserve = 512;

void appendKey(std::string& out, std::string_view key) {
  AppendJsonString(out, key);
  out += ':';
}

void appendString(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  AppendJsonString(out, value);
}

void appendBool(std::string& out, std::string_view key, bool value) {
  appendKey(out, key);
  out += value ? "true" : "false";
}

template <typename Int>
void appendInt(std::string& out, std::string_view key, Int value) {
  appendKey(out, key);
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void encodeStatus(const Status& s, std::string& out) {
  const Info& i = s.info;
  out += "{\"info\":{\"version\":{";
  appendString(out, "version_str", i.Version.VersionStr);
  out += ',';
  appendInt(out, "version_code", i.Version.VersionCode);
  out += ',';
  appendInt(out, "compatible_version", i.Version.ComVersion);
  out += "},";
  appendString(out, "server_base_url", i.ServerBaseUrl);
  out += ',';
  appendBool(out, "socks5_enabled", i.Socks5Enable);
  out += ',';
  appendString(out, "socks5_disabled_reason", i.Socks5DisableReason);
  out += ',';
  appendBool(out, "http_enabled", i.HttpsEnable);
  out += ',';
  appendString(out, "http_disabled_reason", i.HttpsDisableReason);
  out += ',';
  appendBool(out, "ssl_enabled", i.SSLEnable);
  out += ',';
  appendString(out, "ssl_disabled_reason", i.SSLDisableReason);
  out += ',';
  appendBool(out, "conn_key_enable", i.ConnKeyEnable);
  out += ',';
  appendString(out, "conn_key_disabled_reason", i.ConnKeyDisableReason);
  out += "},\"statistics\":{";
  appendInt(out, "up_time", s.statistics.UpTime);
  out += ',';
  appendInt(out, "clients", s.statistics.Clients);
  out += ',';
  appendInt(out, "proxies", s.statistics.Proxies);
  out += "}}\n";
}

}  // namespace

Error EncodeStatus(const Status& status, std::string& out) {
  std::string body;
  // Appending to a string is the only step that can fail; turn that into a
  // value so the handler can answer 500 instead of unwinding into the server.
  try {
    body.reserve(kDocumentReserve);
    encodeStatus(status, body);
  } catch (const std::bad_alloc&) {
    return Error::New("status: out of memory while encoding");
  } catch (const std::length_error&) {
    return Error::New("status: document too long");
  }
  out = std::move(body);
  return {};
}

handleStatus::handleStatus(ConnCounter counter, bool enableHttp, bool enableConnKey,
                           std::string serverBaseUrl, StatusClock::time_point setupTime,
                           std::function<StatusClock::time_point()> now)
    : enableHttp_(enableHttp),
      enableConnKey_(enableConnKey),
      hc_(std::move(counter)),
      setupTime_(setupTime),
      serverBaseUrl_(std::move(serverBaseUrl)),
      now_(std::move(now)) {}

Status handleStatus::Snapshot() const {
  const ConnCount count = hc_ ? hc_() : ConnCount{};
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now_() - setupTime_).count();
  if (up < 0) up = 0;  // an injected clock may lag the setup time

  Status s;
  Info& i = s.info;
  i.Version = {std::string(kReleaseText), kProtocolVersionCode, kCompatibleVersionCode};
  i.ServerBaseUrl = serverBaseUrl_;
  i.Socks5Enable = true;
  i.HttpsEnable = enableHttp_;
  i.HttpsDisableReason = enableHttp_ ? "" : kDisabled;
  // Off even when the server serves HTTPS: the page picks wss from the
  // scheme it was loaded with.
  i.SSLEnable = false;
  i.SSLDisableReason = kSSLNotSupported;
  i.ConnKeyEnable = enableConnKey_;
  i.ConnKeyDisableReason = enableConnKey_ ? "" : kDisabled;
  s.statistics = {up, count.clients, count.proxies};
  return s;
}

void handleStatus::ServeHTTP(HttpResponse& response) const {
  response.Set("Access-Control-Allow-Origin", "*");
  response.Add("Access-Control-Allow-Headers", "Content-Type");
  response.Set("Content-Type", "application/json");

  std::string body;
  if (EncodeStatus(Snapshot(), body)) {
    response.status = kStatusEncodeFailed;
    response.body.clear();
    return;
  }
  response.status = 200;
  response.body = std::move(body);
}

handleStatus NewStatusHandle(ConnCounter hc, bool enableHttp, bool enableConnKey,
                             std::string wsBaseUrl) {
  return handleStatus(std::move(hc), enableHttp, enableConnKey, std::move(wsBaseUrl),
                      StatusClock::now());
}

}  // namespace burrow::tunnel::status
