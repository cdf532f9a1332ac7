/*
 * Looks up an environment variable under two spellings, treating an empty value like an unset one.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/ascii.hpp"

namespace burrow::env {

std::string GetEitherCase(std::string_view upperName) {
  for (const std::string& name : {std::string(upperName), ascii::ToLower(upperName)}) {
    const char* v = std::getenv(name.c_str());
    if (v && *v) return v;
  }
  return {};
}

}  // namespace burrow::env
