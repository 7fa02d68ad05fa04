// The entries with their real outward calls: SOAP and GET requests run by the engine on an
// embedded demo hub store, persisted requests resumed by handle, status rows written, and the
// browser login against a validating hub.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprs_fake.h"
#include "parse/zwbprsi.h"
#include "request/zwbreq.h"
#include "service/zwbctl.h"
#include "service/zwbssrv.h"
#include "support/hubstore_sql.h"

namespace {

// Runs whole requests and checks the answers a FakeServer records: SOAP bodies go through
// WSQL_StartSoapRequest, query strings through WSQL_ParseRequest and file paths through
// WSQL_ServeFileRequest. The suite setup makes the demo and guarded hub stores once, fills this
// path and starts the request engine, so the tests share the stores and what is written to them.
// Hub and server objects are made anew for each test or case.
std::string storeDir;

class RunTest : public hubstore_test::HubStoreTest {
 protected:
  static void SetUpTestSuite() {
    MakeSuiteStores();
    storeDir = SuiteStoreDir().path();
    // The last argument replaces a value inherited from the shell, so the tests do not depend on
    // the caller's environment.
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    setenv("ZWB_DIRECTORY", storeDir.c_str(), 1);
    MakeSuiteHub("demo");
    DBQ1_StoreOptions guarded;
    // Only the guarded hub checks users; the login and hub list tests need one that can refuse.
    guarded.validate = true;
    SuiteStoreDir().addUser(MakeSuiteHub("guarded", guarded), "op", "secret");
    // A failed assertion returns from this function, so the hooks are registered only once the
    // engine is up.
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    WSQL_RegisterParseHooks(WSQL_RequestControlHooks());
  }
  static void TearDownTestSuite() {
    // The engine is stopped before the stores it works on are dropped.
    WSQL_Request::terminate();
    DropSuiteStores();
  }
  void SetUp() override { WSQL_ResetParseHooks(); }

  // Runs one SOAP method on `hub`; returns the reply text built in the response buffer.
  std::string Soap(FakeServer& server, WSQL_Hub& on, const std::string& method,
                   int* result = nullptr) {
    std::string body = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"urn:e\"><SOAP-ENV:Body>" + method +
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    WSQL_Request_t record{};
    char* action = nullptr;
    // The return code goes out through result, and the reply text is returned whether or not the
    // call succeeded.
    int rc = WSQL_StartSoapRequest(&server, &on, body.data(), body.size(), &record, &action);
    if (result != nullptr) *result = rc;
    WSQL_ResponseBuffer* buffer = server.getBuffer();
    return std::string(buffer->getBuffer(), buffer->getLength());
  }
  static int Rows(const std::string& text) {
    int n = 0;
    // Matching the closed tag counts rows only; a longer element name that starts with ROW is not
    // taken for one.
    for (std::size_t at = text.find("<ROW>"); at != std::string::npos;
         at = text.find("<ROW>", at + 1)) {
      ++n;
    }
    return n;
  }
  // The handle of the TABLE element, or "" when it has none.
  static std::string Handle(const std::string& text) {
    std::size_t at = text.find("handle=\"");
    if (at == std::string::npos) return "";
    // Skips the 8 characters of handle=" so that handle="17" yields 17.
    at += 8;
    return text.substr(at, text.find('"', at) - at);
  }
  static std::string Error(const FakeServer& server) {
    return server.getErrorMessage() != nullptr ? server.getErrorMessage() : "";
  }

  // The test framework builds a new fixture for each test, so this hub object is shared by the
  // requests of one test but not between tests.
  WSQL_Hub demo{"demo", "svc", "demo", nullptr};
};

TEST_F(RunTest, SoapGetOfADemoObjectAnswersRows) {
  FakeServer server;
  int result = -1;
  std::string reply =
      Soap(server, demo,
           "<QX_Get><object>CPU</object><attribute>CPU.System_Name</attribute>"
           "<attribute>User_Percent</attribute><afilter>CPU_ID;EQ;-1</afilter></QX_Get>",
           &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(server.isRequestErrorSet()) << Error(server);
  EXPECT_EQ(Rows(reply), 5) << reply;
  // The CPU. prefix of the requested attribute is not part of the element name in the reply.
  EXPECT_NE(reply.find("<System_Name>alpha:DM</System_Name>"), std::string::npos);
  EXPECT_NE(demo.getServerPath(), nullptr);
}

TEST_F(RunTest, PersistedRequestIsResumedByHandle) {
  FakeServer first;
  std::string reply = Soap(
      first, demo,
      "<QX_Get persist=\"yes\"><object>CPU</object><attribute>System_Name</attribute></QX_Get>");
  std::string handle = Handle(reply);
  // An empty handle would turn the second request into a different test, so stop here.
  ASSERT_FALSE(handle.empty()) << reply;
  int rows = Rows(reply);
  // Rules out a match of zero rows with zero rows further down.
  EXPECT_GT(rows, 0);

  FakeServer again;
  // The second request names no attributes; the equal row count has to come from what was
  // persisted under the handle.
  reply = Soap(again, demo, "<QX_Get handle=\"" + handle + "\"><object>CPU</object></QX_Get>");
  EXPECT_FALSE(again.isRequestErrorSet()) << Error(again);
  EXPECT_EQ(Rows(reply), rows);
}

TEST_F(RunTest, ResumeWithMarkersNeedsNewValues) {
  FakeServer first;
  std::string reply = Soap(first, demo,
                           "<QX_Get persist=\"yes\"><object>CPU</object><attribute>System_Name"
                           "</attribute><afilter>CPU_ID;EQ;-1</afilter></QX_Get>");
  std::string handle = Handle(reply);
  ASSERT_FALSE(handle.empty()) << reply;
  EXPECT_EQ(Rows(reply), 5);

  FakeServer bare;
  // The persisted filter has a value to be replaced, so a resume that brings no filter is refused.
  Soap(bare, demo, "<QX_Get handle=\"" + handle + "\"><object>CPU</object></QX_Get>");
  EXPECT_EQ(Error(bare), "Invalid or missing updates to resume request.");

  FakeServer values;
  reply = Soap(values, demo,
               "<QX_Get handle=\"" + handle +
                   "\"><object>CPU</object><afilter>CPU_ID;EQ;0</afilter></QX_Get>");
  EXPECT_FALSE(values.isRequestErrorSet()) << Error(values);
  EXPECT_EQ(Rows(reply), 5);
}

TEST_F(RunTest, StatusMethodWritesAHistoryRow) {
  FakeServer alert;
  int result = -1;
  // The data holds a double quote, so the write is also tried with that character in a value.
  Soap(alert, demo,
       "<QX_Alert><name>RunSit</name><source>alpha:DM</source><data>d\"1</data></QX_Alert>",
       &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(alert.isRequestErrorSet()) << Error(alert);

  FakeServer reset;
  Soap(reset, demo, "<QX_Reset><name>RunSit</name></QX_Reset>", &result);
  EXPECT_EQ(result, 0);

  FakeServer get;
  std::string reply =
      Soap(get, demo,
           "<QX_Get><table>Q9SRV.TSITSTSH</table><column>DELTASTAT</column>"
           "<column>ORIGINNODE</column><filter>SITNAME;EQ;RunSit</filter></QX_Get>");
  // One row comes from the alert and one from the reset. The count relies on no other test writing
  // status for RunSit.
  EXPECT_EQ(Rows(reply), 2) << reply;
  EXPECT_NE(reply.find("<DELTASTAT>N</DELTASTAT>\n<ORIGINNODE>alpha:DM</ORIGINNODE>"),
            std::string::npos)
      << reply;
}

TEST_F(RunTest, GetActionAnswersRows) {
  FakeServer server;
  // The query form names a table and its columns, where the SOAP test names an object and
  // attributes, and its answer is read from sent instead of the response buffer.
  server.query = "action=start&table=DEMO.CPU&column=ORIGINNODE&filter=CPUID;EQ;-1";
  EXPECT_EQ(WSQL_ParseRequest(&server, &demo), 0);
  EXPECT_EQ(Rows(server.sent), 5) << server.sent;
}

TEST_F(RunTest, LoginChecksTheUser) {
  struct Case {
    const char* query;
    bool ok;
  };
  // An unknown user gets the same message as a wrong password.
  const Case cases[] = {
      {"action=login&userid=op&password=secret", true},
      {"action=login&userid=op&password=wrong", false},
      {"action=login&userid=nobody&password=secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A new hub object for each case keeps an accepted login from affecting the next one.
    WSQL_Hub guarded("guarded", "svc", "guarded", nullptr);
    FakeServer server;
    server.query = c.query;
    int status = WSQL_ParseRequest(&server, &guarded);
    if (c.ok) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(server.sent.find("Invalid user ID or password."), std::string::npos);
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(server.sent.find("Invalid user ID or password."), std::string::npos);
    }
  }
}

// Plain file requests reach the file server through the gate: the hub list file goes to a
// loopback client, and to no other without hub administrator credentials.
TEST_F(RunTest, HubListFileNeedsAHubAdministrator) {
  WSQL_SetFileDirectory(storeDir.c_str());
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // requested.
  std::ofstream(storeDir + "/zwbxhubs.xml") << "<ENTERPRISE><HUB>listed</HUB></ENTERPRISE>";
  std::ofstream(storeDir + "/page.htm") << "page";
  WSQL_Hub guarded("guarded", "svc", "guarded", nullptr);
  struct Case {
    const char* client;
    const char* path;
    VWP1_stc_t status;
    const char* body;  // null: the file must not be in the answer
  };
  // The same remote client is refused the hub list but gets page.htm, so the refusal depends on
  // the file and not on the client alone.
  const Case cases[] = {
      {"127.0.0.1:4000", "/svc/zwbxhubs.xml", VWP1_OK,
       "<ENTERPRISE><HUB>listed</HUB></ENTERPRISE>"},
      {"10.1.2.3:5000", "/svc/zwbxhubs.xml", VWP1_UNAUTHORIZED, nullptr},
      {"10.1.2.3:5000", "/svc/page.htm", VWP1_OK, "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + c.path);
    FakeServer server;
    server.client = c.client;
    server.path = c.path;
    // A refused file still returns 0; the outcome is in the status sent to the client.
    EXPECT_EQ(WSQL_ServeFileRequest(&server, &guarded), 0);
    ASSERT_EQ(server.statuses.size(), 1u);
    EXPECT_EQ(server.statuses[0], c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(server.sent, c.body);
    } else {
      // The word listed occurs in the hub list file, so finding it would mean that its content
      // went out.
      EXPECT_EQ(server.sent.find("listed"), std::string::npos) << server.sent;
    }
  }
}

}  // namespace
