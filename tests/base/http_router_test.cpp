/*
 * Registers patterns in a router, looks paths up and checks which of three results comes back: a
 * route, a redirect or nothing. Add() hands out an index, Find() returns that index for a route,
 * and Pattern() turns it back into text, so the table can name patterns instead of numbers.
 * Separate tests cover refused registrations and the path cleaning by itself.
 */
#include "base/http_router.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "param_name.hpp"

namespace burrow {
namespace {

using Kind = HttpRouter::Match::Kind;

struct RouteCase {
  // Registered in this order. The rows with "/a/" and "/a/b/" list them both ways round, since the
  // longest match must not depend on the order.
  std::vector<std::string> patterns;
  std::string path;
  Kind kind;
  // Not looked at when kind is NotFound.
  std::string want;  // the matched pattern, or the redirect location
};

class HttpRouterRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(HttpRouterRoutes, FindsPatternOrRedirect) {
  const RouteCase& c = GetParam();
  HttpRouter r;
  for (const auto& p : c.patterns) {
    std::size_t index = 0;
    ASSERT_FALSE(r.Add(p, index)) << p;
  }
  const auto m = r.Find(c.path);
  // Fatal on a mismatch, because route and location are read below according to the kind.
  ASSERT_EQ(m.kind, c.kind) << c.path;
  if (m.kind == Kind::Route) {
    EXPECT_EQ(r.Pattern(m.route), c.want);
  } else if (m.kind == Kind::Redirect) {
    EXPECT_EQ(m.location, c.want);
  }
}

// With "/" registered, a clean path that no longer pattern covers ends there. kBaseWs lacks it, so
// its other paths are not found.
const std::vector<std::string> kServerRoutes = {"/", "/status/", "/api/status/"};
const std::vector<std::string> kBaseWs = {"/ws/"};

// A subtree matches whole segments: "/a/bc" does not begin with "/a/b/", so it falls back to
// "/a/". Test names must be unique and the path "/" occurs three times, so the index goes into the
// name as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRouterRoutes,
    ::testing::Values(
        // Subtrees and the longest match.
        RouteCase{kServerRoutes, "/", Kind::Route, "/"},
        RouteCase{kServerRoutes, "/anything/else", Kind::Route, "/"},
        RouteCase{kServerRoutes, "/status/", Kind::Route, "/status/"},
        RouteCase{kServerRoutes, "/status/static/js/main.js", Kind::Route, "/status/"},
        RouteCase{kServerRoutes, "/api/status/", Kind::Route, "/api/status/"},
        RouteCase{kServerRoutes, "/api/status/more", Kind::Route, "/api/status/"},
        RouteCase{kServerRoutes, "/api/", Kind::Route, "/"},
        RouteCase{kServerRoutes, "/statusx", Kind::Route, "/"},
        RouteCase{{"/a/", "/a/b/"}, "/a/b/c", Kind::Route, "/a/b/"},
        RouteCase{{"/a/b/", "/a/"}, "/a/bc", Kind::Route, "/a/"},
        // A subtree root without its "/" is sent to it, even though "/"
        // would match it.
        RouteCase{kServerRoutes, "/status", Kind::Redirect, "/status/"},
        RouteCase{kServerRoutes, "/api/status", Kind::Redirect, "/api/status/"},
        RouteCase{kBaseWs, "/ws", Kind::Redirect, "/ws/"},
        // An exact pattern is not a subtree, and wins over the redirect.
        RouteCase{{"/exact", "/exact/"}, "/exact", Kind::Route, "/exact"},
        RouteCase{{"/exact"}, "/exact/more", Kind::NotFound, ""},
        RouteCase{{"/exact"}, "/exact/", Kind::NotFound, ""},
        // Nothing matches.
        RouteCase{kBaseWs, "/", Kind::NotFound, ""},
        RouteCase{kBaseWs, "/wsx", Kind::NotFound, ""},
        RouteCase{{}, "/", Kind::NotFound, ""},
        // Unclean paths go to their clean form first.
        RouteCase{kServerRoutes, "//status/", Kind::Redirect, "/status/"},
        RouteCase{kServerRoutes, "/ws/../status/x", Kind::Redirect, "/status/x"},
        RouteCase{kServerRoutes, "/status/./x", Kind::Redirect, "/status/x"},
        RouteCase{kServerRoutes, "/../..", Kind::Redirect, "/"},
        RouteCase{kServerRoutes, "", Kind::Redirect, "/"}),
    [](const auto& info) { return ParamName(info.index, info.param.path); });

TEST(HttpRouter, RefusesSecondRegistrationAndBadPatterns) {
  HttpRouter r;
  // 99 is neither of the expected indexes, so the checks below prove that Add() wrote them.
  std::size_t a = 99, b = 99;
  ASSERT_FALSE(r.Add("/", a));
  ASSERT_FALSE(r.Add("/status/", b));
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);

  std::size_t unused = 0;
  const Error dup = r.Add("/status/", unused);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "http: multiple registrations for /status/");
  EXPECT_TRUE(r.Add("", unused));
  // A pattern must begin with "/"; the empty one is refused as well.
  EXPECT_TRUE(r.Add("status/", unused));
  // The refused registrations changed nothing.
  EXPECT_EQ(r.Size(), 2u);
  EXPECT_EQ(r.Pattern(r.Find("/status/x").route), "/status/");
}

TEST(CleanHttpPath, Forms) {
  // A trailing "/" survives only where the input ends in one: "/a/b/.." gives "/a", but "/a/b/../"
  // gives "/a/". Going up from the root stays at the root, and "..." is an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},         {"a", "/a"},        {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"/a//b", "/a/b"},  {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"/..", "/"},      {"/../a/", "/a/"},
      {"/./", "/"},       {"///", "/"},       {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanHttpPath(in), want) << in;
}

}  // namespace
}  // namespace burrow
