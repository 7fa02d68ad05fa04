// libcurl loaded on first use.
#include "foundation/platform/plt1curl.h"

#include "foundation/platform/plt1lib.h"
#include "foundation/platform/trx1.h"

namespace {

struct Loaded {
  PLT1_CurlApi api{};
  std::string failure;
};

const Loaded& load() {
  // The static's initialiser runs once, and threads arriving meanwhile wait for it. A failure is
  // kept like a success, so loading is not tried again.
  static const Loaded loaded = [] {
    ZWB_TRACE_FUNC("plt1curl");
    Loaded l;
    PLT1_Library lib("ZWB_LIBCURL", "libcurl.so.4");
    PLT1_CurlApi& a = l.api;
// The member name gives both slot and symbol: easy_init fills a.easy_init from "curl_easy_init".
#define ZWB_BIND(f) lib.Bind(&a.f, "curl_" #f)
    ZWB_BIND(global_init);
    ZWB_BIND(easy_init);
    ZWB_BIND(easy_cleanup);
    ZWB_BIND(easy_setopt);
    ZWB_BIND(easy_perform);
    ZWB_BIND(easy_getinfo);
    ZWB_BIND(easy_strerror);
    ZWB_BIND(slist_append);
    ZWB_BIND(slist_free_all);
    ZWB_BIND(url);
    ZWB_BIND(url_cleanup);
    ZWB_BIND(url_set);
    ZWB_BIND(url_get);
    ZWB_BIND(free);
    ZWB_BIND(mime_init);
    ZWB_BIND(mime_free);
    ZWB_BIND(mime_addpart);
    ZWB_BIND(mime_data);
    ZWB_BIND(mime_type);
    ZWB_BIND(mime_encoder);
    ZWB_BIND(mime_filename);
#undef ZWB_BIND
    // Tested before global_init is called, since a function that was not found leaves a null
    // pointer in the table.
    if (!lib.ok()) {
      l.failure = lib.failure();
    } else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      l.failure = "libcurl did not start";
    } else {
      // Without this, lib's destructor would close the library on return and leave the table's
      // pointers dangling.
      lib.Keep();
    }
    if (!l.failure.empty()) {
      ZWB_TRACE(TRX1_ERROR, "No SOAP client or mail: %s", l.failure.c_str());
    }
    return l;
  }();
  return loaded;
}

}  // namespace

const PLT1_CurlApi* PLT1_CurlLoad(std::string* failure) {
  const Loaded& l = load();
  // The pointer leads into the static result and so stays valid for callers to hold.
  if (l.failure.empty()) return &l.api;
  if (failure != nullptr) *failure = l.failure;
  return nullptr;
}

const PLT1_CurlApi& PLT1_Curl() { return load().api; }
