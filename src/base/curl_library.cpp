// libcurl is opened on first use instead of being linked. It brings GnuTLS,
// Kerberos, LDAP, SSH and a dozen more libraries with it, about 4 MiB
// resident in every process that maps them, and only a server that proxies
// plain HTTP ever calls it. The functions below are the ones this program
// uses, with libcurl's own names and signatures, each forwarding to the
// library once it is open.

// The checking macros would shadow the definitions below.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "base/logger.hpp"

namespace {

// The library's soname: the ABI these declarations belong to.
constexpr const char* kCurlSoname = "libcurl.so.4";

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

  bool loaded = false;
};

template <class F>
bool Bind(void* lib, const char* name, F& to) {
  to = reinterpret_cast<F>(dlsym(lib, name));
  return to != nullptr;
}

CurlLibrary Open() {
  CurlLibrary c;
  void* lib = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    burrow::log::Error(std::string("libcurl: ") + (why ? why : "cannot be opened"));
    return c;
  }
  // Never closed: handles and callbacks of it may live until the exit.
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
    burrow::log::Error(std::string("libcurl: ") + kCurlSoname + " lacks a function this program uses");
    return CurlLibrary{};
  }
  c.loaded = true;
  return c;
}

const CurlLibrary& Curl() {
  static const CurlLibrary lib = Open();
  return lib;
}

// Every option and information value this program passes is an integer, a
// pointer or a function pointer, which the calling convention passes alike;
// libcurl reads it back by the option's type.
void* OneArgument(va_list& args) { return va_arg(args, void*); }

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().loaded ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) { return Curl().loaded ? Curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl) {
  if (Curl().loaded) Curl().easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  void* value = OneArgument(args);
  va_end(args);
  return Curl().easy_setopt(curl, option, value);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  if (!Curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = OneArgument(args);
  va_end(args);
  return Curl().easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return Curl().loaded ? Curl().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().loaded ? Curl().easy_strerror(code) : "libcurl is not available";
}

CURLM* curl_multi_init(void) { return Curl().loaded ? Curl().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().loaded ? Curl().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!Curl().loaded) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  void* value = OneArgument(args);
  va_end(args);
  return Curl().multi_setopt(multi, option, value);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return Curl().loaded ? Curl().multi_add_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return Curl().loaded ? Curl().multi_remove_handle(multi, easy) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask,
                                   int* running_handles) {
  return Curl().loaded ? Curl().multi_socket_action(multi, s, ev_bitmask, running_handles)
                       : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  return Curl().loaded ? Curl().multi_info_read(multi, msgs_in_queue) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Curl().loaded ? Curl().multi_strerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  return Curl().loaded ? Curl().slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Curl().loaded) Curl().slist_free_all(list);
}

}  // extern "C"
