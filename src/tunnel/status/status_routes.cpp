/*
 * Connects the status page and the status document to the HTTP router. RegisterStatusRoutes opens
 * the embedded tree, builds one status handler and registers both routes, adding a second pair
 * below a base path other than "/". Page requests lose their route prefix and go through
 * LookupFile, whose answer is copied into the response; document requests go straight to the
 * status handler.
 */
#include "tunnel/status/status_routes.hpp"

#include <utility>

#include "tunnel/status/static_files.hpp"

namespace burrow::tunnel::status {

namespace {

constexpr std::string_view kEmbeddedTreeName = "default";
constexpr unsigned kStatusNotFound = 404;

}  // namespace

handleStatus NewStatusHandle(std::shared_ptr<const HubCollection> hc, bool enableHttp,
                             bool enableConnKey, std::string wsBaseUrl) {
  // The closure shares ownership of the hub collection, keeping it alive as long as any copy of
  // the handler. The pointer must not be null, as it is dereferenced on each count.
  ConnCounter count = [hc = std::move(hc)] {
    const auto [clients, proxies] = hc->GetConnCount();
    return ConnCount{clients, proxies};
  };
  return NewStatusHandle(std::move(count), enableHttp, enableConnKey, std::move(wsBaseUrl));
}

HttpHandler NewStatusPageHandler(const EmbeddedFileTree& tree, std::string_view pattern) {
  // The page's tree starts below "/status"; its final "/" stays on the path.
  std::string prefix(pattern.substr(0, pattern.size() - 1));
  // The tree is captured by reference and must outlive the handler. With "/status/" the prefix is
  // "/status", so "/status/js/a.js" is looked up as "/js/a.js".
  return [&tree, prefix = std::move(prefix)](HttpExchange& ex) -> asio::awaitable<void> {
    std::string_view path = ex.Path();
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());

    const FileAnswer a = LookupFile(tree, path, ex.Query());
    HttpResponse& res = ex.Response();
    res.status = a.status;
    if (!a.location.empty()) res.Set("Location", a.location);
    if (!a.contentType.empty()) res.Set("Content-Type", std::string(a.contentType));
    if (a.status == kStatusNotFound) res.Set("X-Content-Type-Options", "nosniff");
    // Copies the bytes, because the answer only holds a view.
    res.body.assign(a.body);
    co_return;
  };
}

HttpHandler NewStatusApiHandler(handleStatus handler) {
  // The coroutine reads `h` from the closure, so the stored handler has to stay alive until the
  // coroutine finishes.
  return [h = std::move(handler)](HttpExchange& ex) -> asio::awaitable<void> {
    h.ServeHTTP(ex.Response());
    co_return;
  };
}

Error RegisterStatusRoutes(HttpMux& mux, std::shared_ptr<const HubCollection> hc, bool enableHttp,
                           bool enableConnKey, std::string wsBaseUrl) {
  auto [tree, err] = OpenEmbeddedTree(kEmbeddedTreeName);
  if (err) return err;
  // This and the two patterns below must be computed before wsBaseUrl is moved into the handler.
  const bool belowBase = wsBaseUrl != "/";
  // Dropping the pattern's leading slash relies on the base path ending in one: "/tunnel/" and
  // "status/" give "/tunnel/status/".
  const std::string basePage = wsBaseUrl + std::string(kStatusPagePattern.substr(1));
  const std::string baseApi = wsBaseUrl + std::string(kStatusApiPattern.substr(1));
  // Both document routes get copies of this one handler, so they report the same up time.
  const handleStatus handler =
      NewStatusHandle(std::move(hc), enableHttp, enableConnKey, std::move(wsBaseUrl));

  if (Error e = mux.Handle(kStatusPagePattern, NewStatusPageHandler(*tree))) return e;
  if (Error e = mux.Handle(kStatusApiPattern, NewStatusApiHandler(handler))) return e;
  if (!belowBase) return {};
  // A base path such as "/api/" makes one of them a standard route already.
  if (basePage != kStatusApiPattern)
    if (Error e = mux.Handle(basePage, NewStatusPageHandler(*tree, basePage))) return e;
  // Needs no such check: with "/api/" this pattern is "/api/api/status/", which differs from both
  // standard routes.
  return mux.Handle(baseApi, NewStatusApiHandler(handler));
}

}  // namespace burrow::tunnel::status
