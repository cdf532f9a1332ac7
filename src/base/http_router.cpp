#include "base/http_router.hpp"

#include <algorithm>

namespace burrow {

std::string CleanHttpPath(std::string_view path) {
  // Elements are pushed onto `out` and ".." pops the last one; `out` always
  // starts with "/" so a leading ".." has nothing to pop.
  std::string out = "/";
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the "/" after the last element
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem);
    out.push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  if (out.size() > 1 && !path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

Error HttpRouter::Add(std::string_view pattern, std::size_t& index) {
  if (pattern.empty() || pattern.front() != '/')
    return Error::New("http: invalid pattern " + std::string(pattern));
  std::string key(pattern);
  if (exact_.count(key)) return Error::New("http: multiple registrations for " + key);
  index = patterns_.size();
  patterns_.push_back(key);
  exact_.emplace(std::move(key), index);
  if (pattern.back() == '/') {
    subtrees_.push_back(index);
    std::stable_sort(subtrees_.begin(), subtrees_.end(), [this](std::size_t a, std::size_t b) {
      return patterns_[a].size() > patterns_[b].size();
    });
  }
  return {};
}

bool HttpRouter::Lookup(std::string_view path, std::size_t& index) const {
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) {
    index = it->second;
    return true;
  }
  for (std::size_t i : subtrees_) {
    if (path.starts_with(patterns_[i])) {
      index = i;
      return true;
    }
  }
  return false;
}

HttpRouter::Match HttpRouter::Find(std::string_view path) const {
  Match m;
  const std::string clean = CleanHttpPath(path);

  // "/tree" when only "/tree/" is registered: send the client to the
  // subtree, even when a shorter pattern such as "/" would match "/tree".
  if (clean.back() != '/' && !exact_.count(clean) && exact_.count(clean + "/")) {
    m.kind = Match::Kind::Redirect;
    m.location = clean + "/";
    return m;
  }
  if (clean != path) {
    m.kind = Match::Kind::Redirect;
    m.location = clean;
    return m;
  }
  if (Lookup(path, m.route)) m.kind = Match::Kind::Route;
  return m;
}

}  // namespace burrow
