/*
 * Answers requests for static files from trees embedded in the program. LookupFile turns the
 * request path into a name relative to the tree, tries it as a file with Find and then as a
 * directory with IsDir, and ends in file bytes, a redirect or a 404. Both searches are binary, so
 * they depend on the tree's files being sorted by name. File bodies are views into the embedded
 * bytes, not copies.
 */
#include "tunnel/status/static_files.hpp"

#include <algorithm>
#include <array>

namespace burrow::tunnel::status {

namespace detail {
// Written by cmake/embed_files.cmake.
std::span<const EmbeddedFileTree> EmbeddedTrees();
}  // namespace detail

namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kIndexPath = "/index.html";
constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr unsigned kStatusOK = 200;
constexpr unsigned kStatusMovedPermanently = 301;
constexpr unsigned kStatusNotFound = 404;

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Scanned in order and compared byte for byte, so an upper-case ".CSS" finds no entry and gets the
// fallback type.
constexpr std::array kContentTypes{
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".ico", "image/x-icon"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".map", "application/json"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".txt", kTextPlain},
    ExtensionType{".webmanifest", "application/manifest+json"},
};

bool lessByName(const EmbeddedFile& f, std::string_view name) { return f.name < name; }

// Trailing slashes are dropped first: "static/js/" gives "js". A lone "/" keeps its slash in the
// loop and then yields an empty name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

FileAnswer redirect(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  return {kStatusMovedPermanently, {}, std::move(location), {}};
}

FileAnswer serve(const EmbeddedFile& f) { return {kStatusOK, ContentTypeFor(f.name), {}, f.Data()}; }

}  // namespace

const EmbeddedFile* EmbeddedFileTree::Find(std::string_view want) const {
  const auto it = std::lower_bound(files.begin(), files.end(), want, lessByName);
  return it != files.end() && it->name == want ? &*it : nullptr;
}

bool EmbeddedFileTree::IsDir(std::string_view dir) const {
  if (dir.empty()) return true;
  // The added "/" keeps "static" from matching a file such as "static.txt". The first name not
  // less than "static/" lies below that directory if anything does, so one probe is enough.
  const std::string prefix = std::string(dir) + '/';
  const auto it = std::lower_bound(files.begin(), files.end(), prefix, lessByName);
  return it != files.end() && it->name.starts_with(prefix);
}

std::pair<const EmbeddedFileTree*, Error> OpenEmbeddedTree(std::string_view name) {
  for (const EmbeddedFileTree& tree : detail::EmbeddedTrees()) {
    if (tree.name == name) return {&tree, {}};
  }
  return {nullptr, Error::New("embedded file tree not found: " + std::string(name))};
}

std::string_view ContentTypeFor(std::string_view name) {
  const std::string_view base = baseName(name);
  // Looking only at the last element ignores dots in directory names. The last dot decides:
  // "main.js.map" is looked up as ".map".
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot);
    for (const auto& ct : kContentTypes) {
      if (ct.extension == ext) return ct.type;
    }
  }
  return "application/octet-stream";
}

FileAnswer LookupFile(const EmbeddedFileTree& tree, std::string_view path,
                      std::string_view rawQuery) {
  if (path.empty()) path = "/";
  // Decided before any lookup, so the redirect is sent even when the directory has no index page.
  // From "/docs/index.html" the target "./" resolves to "/docs/".
  if (path.ends_with(kIndexPath)) return redirect("./", rawQuery);

  const bool slash = path.ends_with('/');
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Takes off one final slash: "/static/js/" becomes "static/js". For "/" the loop has already
  // emptied the name, which then means the root.
  if (slash && !name.empty()) name.remove_suffix(1);

  if (const EmbeddedFile* f = tree.Find(name)) {
    // The browser treats "/static/app.js/" as a directory, so "../app.js" leads back to
    // "/static/app.js".
    if (slash) return redirect("../" + std::string(baseName(name)), rawQuery);
    return serve(*f);
  }
  if (tree.IsDir(name)) {
    if (!slash) return redirect(std::string(baseName(name)) + "/", rawQuery);
    const std::string index = name.empty() ? std::string(kIndexPage)
                                           : std::string(name) + "/" + std::string(kIndexPage);
    // A directory without an index page falls through to the 404; its contents are not listed.
    if (const EmbeddedFile* f = tree.Find(index)) return serve(*f);
  }
  return {kStatusNotFound, kTextPlain, {}, kNotFoundBody};
}

}  // namespace burrow::tunnel::status
