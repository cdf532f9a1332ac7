/*
 * Finds the one secret a user gave by option, file or environment variable. ResolveSecret first
 * collects the ways that are not empty and refuses more than one, then takes the key from the one
 * left; out is written only on success.
 */
#include "cmds/secret_source.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmds/bounded_file.hpp"

namespace burrow::cmds {

namespace {

Error readSecretFile(const std::string& path, std::string& out) {
  if (Error err = ReadBoundedFile(path, kMaxSecretFileBytes, out)) return err;
  // At most one line ending goes: k CR LF becomes k, but after k LF LF one line feed remains and
  // checkKeyText refuses the key.
  if (out.ends_with('\n')) out.pop_back();
  if (out.ends_with('\r')) out.pop_back();
  return {};
}

// A key travels in an HTTP header: a line break would end it early.
Error checkKeyText(std::string_view source, std::string_view key) {
  if (key.empty()) return Error::New(fmt::format("{}: holds no key", source));
  for (const char c : key) {
    // Where char is signed, a byte from 0x80 up would be negative and count as a control character
    // without the cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return Error::New(
          fmt::format("{}: the key holds a line break or another control character", source));
  }
  return {};
}

}  // namespace

Error ResolveSecret(const SecretSources& s, std::string& out) {
  const char* env = s.envName.empty() ? nullptr : std::getenv(std::string(s.envName).c_str());
  // A variable that is set but empty counts as not given.
  const std::string envValue = env ? env : "";
  std::vector<std::string> given;
  if (!s.value.empty()) given.push_back("--" + std::string(s.valueOption));
  if (!s.file.empty()) given.push_back("--" + std::string(s.fileOption));
  if (!envValue.empty()) given.push_back(std::string(s.envName));
  if (given.size() > 1)
    return Error::New(fmt::format("the key is given more than one way ({}); give it one way only",
                                  fmt::join(given, ", ")));

  if (!s.file.empty()) {
    const std::string source = fmt::format("--{} {}", s.fileOption, s.file);
    std::string key;
    if (Error err = readSecretFile(s.file, key))
      return Error::New(fmt::format("--{}: {}", s.fileOption, err.Text()));
    if (Error err = checkKeyText(source, key)) return err;
    out = std::move(key);
    return {};
  }
  if (!envValue.empty()) {
    if (Error err = checkKeyText(s.envName, envValue)) return err;
    out = envValue;
    return {};
  }
  // Also reached when nothing was given, value then being empty.
  out = s.value;
  return {};
}

}  // namespace burrow::cmds
