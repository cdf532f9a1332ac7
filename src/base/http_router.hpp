#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace burrow {

// Path matching of the HTTP server, without any I/O. A pattern that ends in
// "/" names a whole subtree ("/status/" matches "/status/x/y"); any other
// pattern names one path. The longest matching pattern wins. Routes are
// numbered in the order they were added; the caller keeps the handlers.
class HttpRouter {
 public:
  struct Match {
    enum class Kind { Route, Redirect, NotFound };
    Kind kind = Kind::NotFound;
    std::size_t route = 0;  // Kind::Route: index of the matched pattern
    std::string location;   // Kind::Redirect: the path to redirect to (query not included)
  };

  // Refuses an empty pattern, one that does not begin with "/", and a
  // second registration of the same pattern. Returns the route's index in
  // `index` on success.
  Error Add(std::string_view pattern, std::size_t& index);

  // `path` is the decoded request path. A registered subtree root asked for
  // without its final "/" is redirected to it, and so is a path that is not
  // in clean form (repeated "/", "." or ".." elements) to its clean form.
  Match Find(std::string_view path) const;

  const std::string& Pattern(std::size_t index) const { return patterns_[index]; }
  std::size_t Size() const { return patterns_.size(); }

 private:
  // Exact lookup, then the longest subtree pattern that is a prefix.
  bool Lookup(std::string_view path, std::size_t& index) const;

  std::vector<std::string> patterns_;
  std::unordered_map<std::string, std::size_t> exact_;
  // Indexes of the subtree patterns, longest first.
  std::vector<std::size_t> subtrees_;
};

// The clean form of a request path: rooted, no repeated "/", no "." or ".."
// elements, a final "/" kept when the input had one.
std::string CleanHttpPath(std::string_view path);

}  // namespace burrow
