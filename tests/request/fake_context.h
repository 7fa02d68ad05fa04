// A request context that keeps everything written to the client in memory.
#ifndef ZWB_TESTS_REQUEST_FAKE_CONTEXT_H_
#define ZWB_TESTS_REQUEST_FAKE_CONTEXT_H_

#include <string>

#include "http/zwbhttp.h"

// Gives the request engine fixed request details and captures what it produces. Text still in the
// response buffer is read through buffered(), while bytes passed to writeClient or writeClientUTF8
// collect in sent. Headers are dropped, and a read from the client returns 0 without touching its
// arguments.
class FakeContext : public WSQL_HttpServer {
 public:
  explicit FakeContext(std::string query = "") : query_(std::move(query)) {
    setBuffer(0);
    // query_ is already set here, and a virtual call made from this constructor body reaches this
    // class's getQueryString.
    parseQueryString();
  }

  char* getRequestMethod() override { return method_.data(); }
  char* getQueryString() override { return query_.data(); }
  char* getPathInfo() override { return empty_.data(); }
  char* getPathTranslated() override { return empty_.data(); }
  char* getRequestClient() override { return client_.data(); }
  int writeHeaders(VWP1_stc_t, VWP1_media_t, unsigned, unsigned, VWP1_sendhdr_struct*) override {
    return 0;
  }
  int writeClient(void* data, unsigned long* length) override {
    sent.append(static_cast<const char*>(data), *length);
    return 0;
  }
  int readClient(void**, unsigned long*) override { return 0; }
  int writeClientUTF8(void* data, unsigned long* length) override {
    return writeClient(data, length);
  }

  // What is in the response buffer now.
  std::string buffered() {
    WSQL_ResponseBuffer* b = getBuffer();
    return std::string(b->getBuffer(), b->getLength());
  }

  std::string sent;

 private:
  std::string query_;
  std::string method_ = "GET";
  std::string empty_;
  std::string client_ = "127.0.0.1:5000";
};

#endif  // ZWB_TESTS_REQUEST_FAKE_CONTEXT_H_
