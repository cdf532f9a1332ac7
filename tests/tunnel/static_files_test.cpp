/*
 * Checks how an embedded file tree answers request paths. A table of requests runs through
 * LookupFile against a small in-memory tree, and a second table checks the content type chosen for
 * a file name. The remaining tests open the tree built into the program as "default", compare its
 * bytes with the source directory, and follow the file names quoted in the page back through
 * LookupFile. No server or socket is involved, and both trees are only read.
 */
#include "tunnel/status/static_files.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "param_name.hpp"

namespace burrow::tunnel::status {
namespace {

// Character lists, unlike string literals, have no terminating zero, so sizeof kSome is 4 and is
// the exact length of the file.
constexpr unsigned char kSome[] = {'s', 'o', 'm', 'e'};
constexpr unsigned char kPage[] = {'<', 'p', '>'};
constexpr unsigned char kSub[] = {'s', 'u', 'b'};

// Sorted by name, as the generator writes them.
constexpr std::array kFixtureFiles{
    EmbeddedFile{"a.txt", kSome, sizeof kSome},
    EmbeddedFile{"dir/index.html", kSub, sizeof kSub},
    EmbeddedFile{"dir/sub/x.js", kSome, sizeof kSome},
    EmbeddedFile{"empty.css", kSome, 0},
    EmbeddedFile{"index.html", kPage, sizeof kPage},
    EmbeddedFile{"noindex/y.png", kSome, sizeof kSome},
};
// The entries cover a root index, a directory with an index and one without, a nested directory,
// and a file of length 0 whose data pointer is still valid.
constexpr EmbeddedFileTree kFixture{"fixture", kFixtureFiles};

// One request and the full answer expected for it. Empty fields are compared too, so a 200 must
// carry no location and a 301 neither content type nor body.
struct LookupCase {
  std::string path;
  std::string query;
  unsigned status;
  std::string contentType;
  std::string location;
  std::string body;
};

class LookupFileTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupFileTest, Answers) {
  const LookupCase& c = GetParam();
  const FileAnswer a = LookupFile(kFixture, c.path, c.query);
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.contentType, c.contentType);
  EXPECT_EQ(a.location, c.location);
  EXPECT_EQ(a.body, c.body);
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kNotFound = "404 page not found\n";

// A relative redirect is resolved against the last slash of the request path: "dir/" asked for at
// "/dir" leads to "/dir/", and "../a.txt" asked for at "/a.txt/" climbs back to "/a.txt".
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupFileTest,
    testing::Values(
        // The root and directories answer with their index.html.
        LookupCase{"/", "", 200, kHtml, "", "<p>"},
        LookupCase{"", "", 200, kHtml, "", "<p>"},
        LookupCase{"/dir/", "", 200, kHtml, "", "sub"},
        LookupCase{"/a.txt", "", 200, kText, "", "some"},
        LookupCase{"/dir/sub/x.js", "", 200, "text/javascript; charset=utf-8", "", "some"},
        LookupCase{"/empty.css", "", 200, "text/css; charset=utf-8", "", ""},
        // Redirects relative to the request path, query kept.
        LookupCase{"/index.html", "", 301, "", "./", ""},
        LookupCase{"/dir/index.html", "v=2", 301, "", "./?v=2", ""},
        LookupCase{"/dir", "", 301, "", "dir/", ""},
        LookupCase{"/dir/sub", "x=1", 301, "", "sub/?x=1", ""},
        LookupCase{"/a.txt/", "", 301, "", "../a.txt", ""},
        // No listing for a directory without index.html.
        LookupCase{"/noindex/", "", 404, kText, "", kNotFound},
        LookupCase{"/noindex/y.png", "", 200, "image/png", "", "some"},
        LookupCase{"/missing.js", "", 404, kText, "", kNotFound},
        // A prefix of a directory's name is not that directory.
        LookupCase{"/di", "", 404, kText, "", kNotFound},
        LookupCase{"/dir/sub/x", "", 404, kText, "", kNotFound},
        LookupCase{"/../a.txt", "", 404, kText, "", kNotFound}),
    [](const auto& info) { return ParamName(info.index, info.param.path + " " + info.param.query); });

// Only the last extension decides, so "main.js.map" is JSON and not JavaScript. Names without a
// known extension, such as "LICENSE" or "archive.tar.gz", get application/octet-stream.
TEST(ContentTypeTest, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"static/css/main.css", "text/css; charset=utf-8"},
      {"static/js/main.js", "text/javascript; charset=utf-8"},
      {"static/js/main.js.map", "application/json"},
      {"manifest.json", "application/json"},
      {"favicon.ico", "image/x-icon"},
      {"logo192.png", "image/png"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"LICENSE", "application/octet-stream"},
      {"dir.d/noext", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

TEST(EmbeddedTreeTest, OnlyKnownNamesOpen) {
  auto [tree, err] = OpenEmbeddedTree("default");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->name, "default");

  // An unknown name gives a null tree together with an error.
  auto [none, missing] = OpenEmbeddedTree("other");
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(missing);
}

// Binary mode keeps line endings as they are, which the byte comparison needs. A file that cannot
// be opened gives an empty string.
std::string readSource(std::string_view name) {
  std::ifstream in(std::string(BURROW_STATIC_FILES_DIR) + "/" + std::string(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The build must carry every file byte for byte, binary icons included.
TEST(EmbeddedTreeTest, DefaultTreeHoldsTheSourceFiles) {
  const EmbeddedFileTree* tree = OpenEmbeddedTree("default").first;
  ASSERT_NE(tree, nullptr);
  const std::set<std::string> required = {
      "index.html",  "manifest.json",     "favicon.ico",         "logo192.png",
      "logo512.png", "robots.txt",        "asset-manifest.json", "service-worker.js",
  };
  std::set<std::string> names;
  for (const EmbeddedFile& f : tree->files) {
    names.insert(std::string(f.name));
    const std::string source = readSource(f.name);
    // An empty string means an unreadable or empty source. Stopping here keeps two empty strings
    // from passing as equal contents.
    ASSERT_FALSE(source.empty()) << f.name;
    EXPECT_EQ(f.Data(), source) << f.name;
  }
  // The list is a lower bound: the tree may hold more files than these.
  for (const auto& name : required) EXPECT_TRUE(names.count(name)) << name;
  EXPECT_TRUE(std::is_sorted(tree->files.begin(), tree->files.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

// A broken link in the page shows up as a blank page or a missing icon. The
// references are relative, so that the page also works below a reverse
// proxy's path prefix.
TEST(EmbeddedTreeTest, EveryReferenceOfThePageIsRelativeAndResolves) {
  const EmbeddedFileTree* tree = OpenEmbeddedTree("default").first;
  ASSERT_NE(tree, nullptr);
  // Quoted file names; JSON keys are names, not references.
  const std::regex ref(R"re("([^"\s]+\.(?:ico|png|json|css|js|html))"(?!\s*:))re");
  int refs = 0;
  for (const char* name : {"index.html", "manifest.json", "asset-manifest.json"}) {
    const EmbeddedFile* f = tree->Find(name);
    ASSERT_NE(f, nullptr) << name;
    // A named copy, because the regex iterator and its matches point into this string during the
    // whole loop.
    const std::string text(f->Data());
    // Group 1 is the name without its quotes. In "main.js": "static/js/main.js" the first name is
    // followed by a colon and skipped, the second becomes the target.
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      EXPECT_NE(target.front(), '/') << name << " refers to " << target;
      // The failure is already recorded, and going on would build a path with two leading slashes.
      if (target.front() == '/') continue;
      // The page itself is asked for as its directory.
      const std::string path = "/" + (target == "index.html" ? std::string() : target);
      const FileAnswer a = LookupFile(*tree, path);
      EXPECT_EQ(a.status, 200u) << name << " refers to " << target;
      ++refs;
    }
  }
  // Without a lower bound the test would also pass if the pattern matched nothing at all.
  EXPECT_GT(refs, 10);
}

}  // namespace
}  // namespace burrow::tunnel::status
