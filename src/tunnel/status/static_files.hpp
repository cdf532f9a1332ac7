#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace burrow::tunnel::status {

// One file compiled into the program. `name` is relative to the tree's root
// and uses "/" between elements ("static/js/main.js").
struct EmbeddedFile {
  std::string_view name;
  const unsigned char* bytes;
  std::size_t size;

  std::string_view Data() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

// A read-only file tree; its files are sorted by name. Directories exist
// only as prefixes of file names.
struct EmbeddedFileTree {
  std::string_view name;
  std::span<const EmbeddedFile> files;

  const EmbeddedFile* Find(std::string_view name) const;
  bool IsDir(std::string_view name) const;  // "" is the root
};

// The trees built into the program by name; the status page is "default".
std::pair<const EmbeddedFileTree*, Error> OpenEmbeddedTree(std::string_view name);

// The content type the file server sends for a file name, by extension.
std::string_view ContentTypeFor(std::string_view name);

// What the file server answers for one request.
struct FileAnswer {
  unsigned status = 0;
  std::string_view contentType;  // empty for a redirect
  std::string location;          // a 301's target, relative to the request path
  std::string_view body;         // points into the tree or a constant
};

// The file server over `tree`, for a request path with the route's prefix
// already removed ("/" is the root) and the raw query (without "?"):
// a file's bytes; a directory's index.html; 301 to "./" for a request of
// .../index.html, to "name/" for a directory asked for without its final
// "/", and to "../name" for a file asked for with one (the query is kept);
// otherwise 404.
FileAnswer LookupFile(const EmbeddedFileTree& tree, std::string_view path,
                      std::string_view rawQuery = {});

}  // namespace burrow::tunnel::status
