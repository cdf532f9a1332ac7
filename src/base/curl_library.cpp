/*
 * Loads libcurl at run time, on the first call of Curl(), and hands out a table of its functions.
 * Open() fills the table by symbol name through Bind(); if the library or one of the symbols is
 * missing, it logs that and returns kMissing instead. Callers use the table the same way in both
 * cases: without libcurl, the init calls return null and the others report ordinary curl errors.
 */
#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <string>

#include "base/logger.hpp"

namespace burrow {

namespace {

// The library's soname: the ABI of the declarations in curl.h.
constexpr const char* kCurlSoname = "libcurl.so.4";

constexpr const char* kUnavailable = "libcurl is not available";

// The variadic ones are functions: g++ does not turn a variadic lambda into
// a function pointer.
CURLcode NoEasySetopt(CURL*, CURLoption, ...) { return CURLE_FAILED_INIT; }
CURLcode NoEasyGetinfo(CURL*, CURLINFO, ...) { return CURLE_FAILED_INIT; }
CURLMcode NoMultiSetopt(CURLM*, CURLMoption, ...) { return CURLM_BAD_HANDLE; }

// What every entry does while libcurl cannot be opened.
constexpr CurlLibrary kMissing{
    .global_init = [](long) { return CURLE_FAILED_INIT; },
    .easy_init = []() -> CURL* { return nullptr; },
    .easy_cleanup = [](CURL*) {},
    .easy_setopt = NoEasySetopt,
    .easy_getinfo = NoEasyGetinfo,
    .easy_pause = [](CURL*, int) { return CURLE_FAILED_INIT; },
    .easy_strerror = [](CURLcode) { return kUnavailable; },
    .multi_init = []() -> CURLM* { return nullptr; },
    .multi_cleanup = [](CURLM*) { return CURLM_BAD_HANDLE; },
    .multi_setopt = NoMultiSetopt,
    .multi_add_handle = [](CURLM*, CURL*) { return CURLM_BAD_HANDLE; },
    .multi_remove_handle = [](CURLM*, CURL*) { return CURLM_BAD_HANDLE; },
    .multi_socket_action = [](CURLM*, curl_socket_t, int, int*) { return CURLM_BAD_HANDLE; },
    .multi_info_read = [](CURLM*, int*) -> CURLMsg* { return nullptr; },
    .multi_strerror = [](CURLMcode) { return kUnavailable; },
    .slist_append = [](curl_slist*, const char*) -> curl_slist* { return nullptr; },
    .slist_free_all = [](curl_slist*) {},
};

// F is deduced from the table member, so the symbol is cast to the type declared there. dlsym
// matches the name alone and cannot check that type.
template <class F>
bool Bind(void* lib, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(lib, name));
  return to != nullptr;
}

CurlLibrary Open() {
  // RTLD_NOW resolves the library's undefined functions here, so an unusable one fails at this
  // call and not in the middle of a transfer. RTLD_LOCAL keeps its symbols out of the lookup of
  // libraries loaded later.
  void* lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    log::Error(std::string("libcurl: ") + (why ? why : "cannot be opened"));
    return kMissing;
  }
  // Never closed: handles and callbacks of it may live until the exit.
  CurlLibrary c;
  // The chain stops at the first missing symbol and leaves the later members unassigned, so a
  // partly filled table must be dropped whole.
  const bool all = Bind(lib, "curl_global_init", c.global_init) &&
                   Bind(lib, "curl_easy_init", c.easy_init) &&
                   Bind(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                   Bind(lib, "curl_easy_setopt", c.easy_setopt) &&
                   Bind(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                   Bind(lib, "curl_easy_pause", c.easy_pause) &&
                   Bind(lib, "curl_easy_strerror", c.easy_strerror) &&
                   Bind(lib, "curl_multi_init", c.multi_init) &&
                   Bind(lib, "curl_multi_cleanup", c.multi_cleanup) &&
                   Bind(lib, "curl_multi_setopt", c.multi_setopt) &&
                   Bind(lib, "curl_multi_add_handle", c.multi_add_handle) &&
                   Bind(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
                   Bind(lib, "curl_multi_socket_action", c.multi_socket_action) &&
                   Bind(lib, "curl_multi_info_read", c.multi_info_read) &&
                   Bind(lib, "curl_multi_strerror", c.multi_strerror) &&
                   Bind(lib, "curl_slist_append", c.slist_append) &&
                   Bind(lib, "curl_slist_free_all", c.slist_free_all);
  if (!all) {
    log::Error(std::string("libcurl: ") + kCurlSoname + " lacks a function this program uses");
    return kMissing;
  }
  return c;
}

}  // namespace

// The static runs Open() once, even with concurrent first callers. A failure is kept too: libcurl
// installed later is noticed only after a restart.
const CurlLibrary& Curl() {
  static const CurlLibrary lib = Open();
  return lib;
}

}  // namespace burrow
