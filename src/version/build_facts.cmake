# Writes the build facts source (OUTPUT) for the checkout at SOURCE_DIR.
# Runs on every build; the file is rewritten only when the commit or the
# tool chain changed, so a build with nothing new recompiles nothing. The
# build time is taken when the facts are written.
#
# Inputs: SOURCE_DIR, OUTPUT, BUILD_BY.

set(commit "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
    OUTPUT_VARIABLE head
    RESULT_VARIABLE status
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
  endif()
endif()

# The facts that decide whether the file is stale.
set(key "// facts: ${commit} ${BUILD_BY}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()

# The form `date` prints in the C locale, in UTC: "Tue Dec  1 03:25:04 UTC 2026".
string(TIMESTAMP build_time "%a %b %d %H:%M:%S UTC %Y" UTC)
string(REGEX REPLACE "^([A-Za-z]+ [A-Za-z]+ )0" "\\1 " build_time "${build_time}")

function(c_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
c_literal(commit_lit "${commit}")
c_literal(time_lit "${build_time}")
c_literal(by_lit "${BUILD_BY}")

file(WRITE "${OUTPUT}.tmp" "${key}
// Generated at build time; do not edit.
#include \"version/build_facts.hpp\"

namespace burrow::version {

std::string_view BuildCommit() { return ${commit_lit}; }
std::string_view BuildTime() { return ${time_lit}; }
std::string_view BuildBy() { return ${by_lit}; }

}  // namespace burrow::version
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
