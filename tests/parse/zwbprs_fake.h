// A request context for the request parsing tests and the SOAP fuzz target: the request side
// comes from fields, and everything sent to the client is collected in `sent`.
#ifndef WEBSQL_TESTS_PARSE_ZWBPRS_FAKE_H_
#define WEBSQL_TESTS_PARSE_ZWBPRS_FAKE_H_

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "http/zwbhttp.h"

class FakeServer : public WSQL_HttpServer {
 public:
  FakeServer() { setBuffer(0); }

  char* getRequestMethod() override { return method.data(); }
  char* getQueryString() override { return query.data(); }
  char* getPathInfo() override { return path.data(); }
  char* getPathTranslated() override { return path.data(); }
  char* getRequestClient() override { return client.data(); }
  const char* getRequestHeader(const char* name) override {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name) == 0) return value.c_str();
    }
    return "";
  }

  int writeHeaders(VWP1_stc_t status, VWP1_media_t media, unsigned, unsigned,
                   VWP1_sendhdr_struct*) override {
    statuses.push_back(status);
    medias.push_back(media);
    return 0;
  }
  int writeClient(void* data, unsigned long* length) override {
    sent.append(static_cast<const char*>(data), *length);
    return 0;
  }
  int writeClientUTF8(void* data, unsigned long* length) override {
    return writeClient(data, length);
  }
  int readClient(void** data, unsigned long* length) override {
    if (readStatus != 0) return readStatus;
    if (body.empty()) return 0;
    char* copy = static_cast<char*>(std::malloc(body.size() + 1));
    if (copy == nullptr) return 7;
    std::memcpy(copy, body.data(), body.size());
    copy[body.size()] = '\0';
    *data = copy;
    *length = body.size();
    return 0;
  }

  // Sets the query string and splits it as the dispatcher does.
  void setQuery(const std::string& text) {
    query = text;
    parseQueryString();
  }

  std::string method = "GET";
  std::string query;
  std::string path = "/test";
  std::string client = "10.1.2.3:5000";
  std::string body;
  std::map<std::string, std::string> headers;  // request headers, name -> value
  int readStatus = 0;
  std::string sent;
  std::vector<VWP1_stc_t> statuses;
  std::vector<VWP1_media_t> medias;
};

// The process catalog with one table APPL.TOBJ (object "Obj") of two columns: KEYCOL
// (attribute KeyAttr) and THRCOL (attribute Thr_Value). Attribute files are not loaded.
inline WSQL_Catalog* EnsureTestCatalog() {
  WSQL_Catalog* catalog = WSQL_EnsureCatalog();
  if (catalog != nullptr && catalog->GetTable("APPL.TOBJ") == nullptr) {
    auto* table = new WSQL_Table("APPL.TOBJ", "Obj", "test");
    table->AppendColumn(new WSQL_Column("KEYCOL", "KeyAttr", false));
    table->AppendColumn(new WSQL_Column("THRCOL", "Thr_Value", false));
    if (catalog->AddTable(table) != 0) delete table;
  }
  return catalog;
}

#endif  // WEBSQL_TESTS_PARSE_ZWBPRS_FAKE_H_
