// Shared set-up of the compound request tests: a demo hub store (on SQLite or PostgreSQL by
// ZWB_TEST_STORE) and a file directory in a temporary directory, the request registry, and a
// SOAP runner over a fake request context.
#ifndef WEBSQL_TESTS_COMPOUND_ZWBC_FIXTURE_H_
#define WEBSQL_TESTS_COMPOUND_ZWBC_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/platform/dbq1store.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/zwbreq.h"
#include "service/zwbctl.h"
#include "service/zwbssrv.h"
#include "support/dbq1store_dir.h"
#include "support/zwbhttp_fake.h"

namespace zwbc_test {

// The demo get used throughout: one row per demo disk.
inline const char kDiskGet[] =
    "<QX_Get><object>Disk</object><attribute>Mount_Point</attribute></QX_Get>";

class CompoundTest : public ::testing::Test {
 protected:
  static std::string& Root() {
    static std::string root;
    return root;
  }
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zwbc_XXXXXX";
    char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    Root() = made;
    std::filesystem::create_directories(Root() + "/www");
    std::filesystem::create_directories(Root() + "/stores");
    setenv("ZWB_HUB_STORES", (Root() + "/stores").c_str(), 1);
    setenv("ZWB_HUBSTORE_DATA", WEBSQL_SOURCE_DIR "/data/hubstore", 1);
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    unsetenv("ZWB_EXPORT_DIRECTORY");
    WSQL_SetFileDirectory((Root() + "/www").c_str());
    DBQ1_StoreOptions demo;
    demo.demo = true;
    dbq1store_test::CreateStore(Root() + "/stores", "demo", demo, &Setting());
    if (::testing::Test::HasFailure()) return;
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    WSQL_RegisterParseHooks(WSQL_RequestControlHooks());
  }
  static void TearDownTestSuite() {
    WSQL_Request::terminate();
    if (!Setting().empty()) unsetenv(Setting().c_str());
    std::error_code ignored;
    std::filesystem::remove_all(Root(), ignored);
  }

  // The setting that names the demo hub's database on PostgreSQL.
  static std::string& Setting() {
    static std::string setting;
    return setting;
  }
  static std::string Www() { return Root() + "/www"; }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  // Runs one SOAP method (the element text) on the demo hub; returns the reply buffer.
  std::string Soap(FakeHttpServer& server, const std::string& method, int* result = nullptr) {
    std::string body = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>" + method +
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    WSQL_Request_t record{};
    char* action = nullptr;
    int rc = WSQL_StartSoapRequest(&server, &demo, body.data(), body.size(), &record, &action);
    if (result != nullptr) *result = rc;
    WSQL_ResponseBuffer* buffer = server.getBuffer();
    return std::string(buffer->getBuffer(), buffer->getLength());
  }
  static std::string Error(const FakeHttpServer& server) {
    return server.getErrorMessage() != nullptr ? server.getErrorMessage() : "";
  }
  static std::string Detail(const FakeHttpServer& server) {
    return server.getErrorDetail() != nullptr ? server.getErrorDetail() : "";
  }

  WSQL_Hub demo{"demo", "svc", "demo", nullptr};
};

}  // namespace zwbc_test

#endif  // WEBSQL_TESTS_COMPOUND_ZWBC_FIXTURE_H_
