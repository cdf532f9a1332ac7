#pragma once

// A file with given content in a directory of its own, removed with it.

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>

namespace burrow::testing {

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char dir[] = "/tmp/burrow-test-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/file";
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace burrow::testing
