#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace burrow::cmds {

// A file holding a key is a line; anything larger is the wrong file.
inline constexpr std::size_t kMaxSecretFileBytes = 4096;

// The ways one secret (a connection key) can be given: an option's value,
// a file named by another option, or an environment variable. The file and
// the variable keep it out of the command lines that `ps` shows. Empty
// texts mean "not given this way".
struct SecretSources {
  std::string_view valueOption;  // "key"
  std::string value;
  std::string_view fileOption;  // "key-file"
  std::string file;
  std::string_view envName;  // "BURROW_KEY"
};

// The secret from the one way it was given ("" when none). Giving it more
// than one way is an error, and so is a file or variable that holds no key
// or a control character. A file's trailing line feed (or CR LF) is not
// part of the key.
Error ResolveSecret(const SecretSources& sources, std::string& out);

}  // namespace burrow::cmds
