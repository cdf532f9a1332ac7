#pragma once

// libcurl is opened on first use instead of being linked. It brings GnuTLS,
// Kerberos, LDAP, SSH and a dozen more libraries with it, about 4 MiB
// resident in every process that maps them, and only a server that proxies
// plain HTTP ever calls it.
//
// The functions this program uses are called through a table of pointers
// with libcurl's own signatures. A variadic one is called with the type
// that libcurl reads for the option (long, curl_off_t, a data pointer or a
// function pointer), as a direct call would pass it.

#include <curl/curl.h>

namespace burrow {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library, opened by the first call. When it cannot be opened (logged
// once), every entry fails instead: handles and lists come back null, codes
// as CURLE_FAILED_INIT or CURLM_BAD_HANDLE.
const CurlLibrary& Curl();

}  // namespace burrow
