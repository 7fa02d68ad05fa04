// libcurl for the SOAP client and mail, loaded on the first call that needs it (plt1lib.h):
// libcurl.so.4, or the library that ZWB_LIBCURL names.
//
// Thread-safety: safe from any thread; the table never changes once loaded.
#ifndef ZWB_FOUNDATION_PLATFORM_PLT1CURL_H_
#define ZWB_FOUNDATION_PLATFORM_PLT1CURL_H_

#include <curl/curl.h>

#include <string>

// The functions of libcurl that the system calls, each named without its curl_ prefix.
struct PLT1_CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
  decltype(&curl_mime_init) mime_init;
  decltype(&curl_mime_free) mime_free;
  decltype(&curl_mime_addpart) mime_addpart;
  decltype(&curl_mime_data) mime_data;
  decltype(&curl_mime_type) mime_type;
  decltype(&curl_mime_encoder) mime_encoder;
  decltype(&curl_mime_filename) mime_filename;
};

// Loads and starts libcurl (curl_global_init) on the first call; later calls return at once.
// The table, or null when the library cannot be loaded or did not start: then `*failure`
// (when given) tells why, and the reason was traced once as an error.
const PLT1_CurlApi* PLT1_CurlLoad(std::string* failure);

// The table; only after a PLT1_CurlLoad that returned it.
const PLT1_CurlApi& PLT1_Curl();

#endif  // ZWB_FOUNDATION_PLATFORM_PLT1CURL_H_
