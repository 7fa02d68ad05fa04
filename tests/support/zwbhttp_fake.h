// A request context without a network: the request side comes from fields the test sets, and
// everything the context writes (headers, body bytes) is captured for inspection.
#ifndef ZWB_TESTS_SUPPORT_ZWBHTTP_FAKE_H_
#define ZWB_TESTS_SUPPORT_ZWBHTTP_FAKE_H_

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/zwbhttp.h"

// Serves the virtual request and reply calls of WSQL_HttpServer from public members: a test fills
// in the request, runs code against the object, then reads what was recorded. The request getters
// return pointers into those strings, so a string must stay unchanged while such a pointer is in
// use. Headers and body bytes pile up over repeated calls, while status, media and length hold the
// last call's values.
class FakeHttpServer : public WSQL_HttpServer {
 public:
  struct Header {
    VWP1_hdr_t code;
    std::string value;
  };

  FakeHttpServer() { setBuffer(0); }

  std::string method = "GET";
  std::string query;
  std::string path;
  std::string client = "127.0.0.1:5000";
  std::string body;
  bool hasBody = false;
  std::map<std::string, std::string> requestHeaders;  // name -> value

  // What the context wrote.
  int headerCalls = 0;
  VWP1_stc_t status = 0;
  VWP1_media_t media = 0;
  unsigned length = 0;
  std::vector<Header> headers;
  std::string written;
  int failWritesAfter = -1;  // writeClient fails once this many writes succeeded
  int writes = 0;

  char* getRequestMethod() override { return method.data(); }
  char* getQueryString() override { return query.data(); }
  char* getPathInfo() override { return path.data(); }
  char* getPathTranslated() override { return path.data(); }
  char* getRequestClient() override { return client.data(); }
  const char* getRequestHeader(const char* name) override {
    for (const auto& [key, value] : requestHeaders) {
      if (strcasecmp(key.c_str(), name) == 0) return value.c_str();
    }
    // An absent header gives an empty string, so callers need no null check.
    return "";
  }

  int writeHeaders(VWP1_stc_t s, VWP1_media_t m, unsigned l, unsigned count,
                   VWP1_sendhdr_struct* list) override {
    ++headerCalls;
    status = s;
    media = m;
    length = l;
    // Each value is copied by its length, so it need not be terminated.
    for (unsigned i = 0; i < count; ++i)
      headers.push_back({list[i].code, std::string(list[i].value, list[i].length)});
    return 0;
  }
  int writeClient(void* data, unsigned long* n) override {
    // With failWritesAfter = 2 the third write returns 8; a failed write is neither counted nor
    // captured.
    if (failWritesAfter >= 0 && writes >= failWritesAfter) return 8;
    ++writes;
    written.append(static_cast<char*>(data), *n);
    return 0;
  }
  int writeClientUTF8(void* data, unsigned long* n) override { return writeClient(data, n); }
  int readClient(void** data, unsigned long* n) override {
    if (!hasBody) return 0;
    // The object keeps no pointer to this malloc copy, so freeing it falls to the caller. The
    // extra byte holds the terminator and is not counted in *n.
    char* copy = static_cast<char*>(std::malloc(body.size() + 1));
    std::memcpy(copy, body.c_str(), body.size() + 1);
    *data = copy;
    *n = body.size();
    return 0;
  }
};

#endif  // ZWB_TESTS_SUPPORT_ZWBHTTP_FAKE_H_
