/*
 * Produces the status document and answers HTTP requests with it. ServeHTTP takes a Snapshot,
 * which combines the settings fixed at construction with fresh connection counts and the elapsed
 * time, and passes it to EncodeStatus for conversion to JSON text. The encoder writes into a local
 * string and hands it over only when complete, so a failure becomes a 500 with an empty body
 * rather than a truncated document. Request handling changes no member of the handler.
 */
#include "tunnel/status/status.hpp"

#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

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

// One member of a JSON object: the status document is written as a table
// of these, object by object.
struct Member {
  // Text is held as a view, so a Member must not outlive the Status it was built from; the tables
  // below last only for the call that takes them.
  std::string_view key;
  std::variant<std::string_view, bool, std::int64_t, std::uint64_t> value;
};

// Writes the members without the surrounding braces, which lets a caller put a nested object
// before them. The comma goes in front of each member except the first, recognised by its address,
// so none trails at the end.
void appendMembers(std::string& out, std::initializer_list<Member> members) {
  for (const Member& m : members) {
    if (&m != members.begin()) out += ',';
    AppendJsonString(out, m.key);
    out += ':';
    std::visit(
        [&out](auto value) {
          using Value = decltype(value);
          // Text is quoted and escaped by AppendJsonString, while booleans and integers go out
          // bare.
          if constexpr (std::is_same_v<Value, std::string_view>)
            AppendJsonString(out, value);
          else if constexpr (std::is_same_v<Value, bool>)
            out += value ? "true" : "false";
          else
            fmt::format_to(std::back_inserter(out), "{}", value);
        },
        m.value);
  }
}

// The literals here carry the braces and the commas between objects, so they must stay in step
// with the tables. The JSON keys are part of the output format and don't always follow the field
// names: HttpsEnable is written as "http_enabled".
void encodeStatus(const Status& s, std::string& out) {
  const Info& i = s.info;
  out += "{\"info\":{\"version\":{";
  appendMembers(out, {{"version_str", i.Version.VersionStr},
                      {"version_code", i.Version.VersionCode},
                      {"compatible_version", i.Version.ComVersion}});
  // Closes the version object; the comma is needed because appendMembers puts none before its
  // first member.
  out += "},";
  appendMembers(out, {{"server_base_url", i.ServerBaseUrl},
                      {"socks5_enabled", i.Socks5Enable},
                      {"socks5_disabled_reason", i.Socks5DisableReason},
                      {"http_enabled", i.HttpsEnable},
                      {"http_disabled_reason", i.HttpsDisableReason},
                      {"ssl_enabled", i.SSLEnable},
                      {"ssl_disabled_reason", i.SSLDisableReason},
                      {"conn_key_enable", i.ConnKeyEnable},
                      {"conn_key_disabled_reason", i.ConnKeyDisableReason}});
  out += "},\"statistics\":{";
  appendMembers(out, {{"up_time", s.statistics.UpTime},
                      {"clients", s.statistics.Clients},
                      {"proxies", s.statistics.Proxies}});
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
  // Reached only after complete encoding, so on an error the caller's string keeps its former
  // content.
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
  // An empty counter reports zeros, since calling an empty std::function would throw.
  const ConnCount count = hc_ ? hc_() : ConnCount{};
  // The cast drops fractions: 59.9 seconds count as 59. The clock function is called without a
  // check, so it must not be empty.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(now_() - setupTime_).count();
  if (up < 0) up = 0;  // an injected clock may lag the setup time

  Status s;
  Info& i = s.info;
  i.Version = {std::string(kReleaseText), kProtocolVersionCode, kCompatibleVersionCode};
  i.ServerBaseUrl = serverBaseUrl_;
  i.Socks5Enable = true;
  i.HttpsEnable = enableHttp_;
  // The reason is empty exactly when the feature is on; the connection key below follows the same
  // rule.
  i.HttpsDisableReason = enableHttp_ ? "" : kDisabled;
  // Off even when the server serves HTTPS: the page picks wss from the
  // scheme it was loaded with.
  i.SSLEnable = false;
  i.SSLDisableReason = kSSLNotSupported;
  i.ConnKeyEnable = enableConnKey_;
  i.ConnKeyDisableReason = enableConnKey_ ? "" : kDisabled;
  // Filled by position, so the order must match the declaration of Statistics: clients and proxies
  // have the same type, and a swap would compile.
  s.statistics = {up, count.clients, count.proxies};
  return s;
}

void handleStatus::ServeHTTP(HttpResponse& response) const {
  response.Set("Access-Control-Allow-Origin", "*");
  response.Add("Access-Control-Allow-Headers", "Content-Type");
  response.Set("Content-Type", "application/json");

  std::string body;
  // An Error converts to true when it holds a failure. The headers are already set by then, so the
  // 500 carries them too.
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
  // The clock is read once here, and up time counts from that moment. It is a steady clock, so
  // adjusting the system time doesn't shift the result.
  return handleStatus(std::move(hc), enableHttp, enableConnKey, std::move(wsBaseUrl),
                      StatusClock::now());
}

}  // namespace burrow::tunnel::status
