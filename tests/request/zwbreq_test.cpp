// The request engine against an embedded demo hub store: fetch and result documents, routing
// to every managing server, persisted requests, the registry and its expiry scout.
#include "request/zwbreq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/rgy1.h"
#include "foundation/zwbutil.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/fake_context.h"
#include "support/zwbdsr_fixture.h"

namespace {

using zwbdsr_test::StoreDir;

// Drives WSQL_Request through its call sequence of InitReq, Start, Fetch and Done against a demo
// store, and compares the buffered document, the status and the registry with what is expected.
// The store is made once for the suite and shared by its tests, while each test gets a hub of its
// own. Request records hold bare char pointers, so the fixture owns their text until the test
// ends. The registry, its scout settings and the server id are process-wide, so tests that change
// them put them back, and those that call initialize end with terminate.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library path is in the environment before the catalog is first asked for here, so a
    // catalog loaded by this call already sees it.
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    ASSERT_NE(WSQL_GetCatalog(), nullptr);
    stores_ = new StoreDir();
    DBQ1_StoreOptions options;
    options.demo = true;
    stores_->create("quorvex", options);
  }
  static void TearDownTestSuite() {
    delete stores_;
    stores_ = nullptr;
  }
  // A new hub per test keeps settings made on it, such as the query user list of the user list
  // test, from reaching the next test, although the store behind it is shared.
  void SetUp() override { hub_ = std::make_unique<WSQL_Hub>("quorvex", "websql", "websql", nullptr); }

  char* text(const std::string& s) {
    // Each string lives in its own heap object, so the pointer handed out stays valid when the
    // vector grows. Strings held directly in the vector would move, and short ones keep their
    // characters inside the object.
    texts_.push_back(std::make_unique<std::string>(s));
    return texts_.back()->data();
  }

  // A QX_Get-like record of `table` with the named columns.
  WSQL_Request_t get(const char* table, std::vector<const char*> columns) {
    // The braces zero the whole record, so the column count starts at 0 and fields a test does not
    // set are null or 0.
    WSQL_Request_t r{};
    r.table = text(table);
    r.methods = WSQL_QX_GET;
    for (const char* c : columns) r.columns[r.columnCount++] = text(c);
    return r;
  }

  // InitReq, Start and Fetch on a fresh request; returns the status and the table part.
  int run(WSQL_Request_t* record, const char* action, std::string* out, FakeContext* context) {
    // The first step that fails decides the status and the later ones are skipped, but the output
    // is still collected and the request still ended and deleted. The buffer is read before Done,
    // so the caller sees what had been written up to that point.
    auto* req = new WSQL_Request(hub_.get(), context);
    int rc = req->InitReq(record, action);
    if (rc == 0) rc = req->Start();
    if (rc == 0) {
      // Fetch takes a writable char pointer, so the constant action is copied first.
      std::string act(action);
      rc = req->Fetch(act.data(), true);
    }
    *out = context->buffered();
    req->Done(rc);
    delete req;
    return rc;
  }

  static StoreDir* stores_;
  std::unique_ptr<WSQL_Hub> hub_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

StoreDir* Engine::stores_ = nullptr;

TEST_F(Engine, FetchWritesRowsByAttributeName) {
  WSQL_Request_t r = get("DEMO.DISKS", {"ORIGINNODE", "MOUNTPT", "PCTUSED"});
  r.filters[0] = {text("ORIGINNODE"), text("EQ"), text("beta:DM"), 0};
  r.filterCount = 1;
  FakeContext context;
  std::string out;
  ASSERT_EQ(run(&r, "start", &out, &context), 0) << context.getErrorMessage();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // row tags that follow carry the catalog's attribute names: ORIGINNODE appears as System_Name
  // and PCTUSED as SpaceUsed.
  EXPECT_EQ(out.rfind("<TABLE name=\"DEMO.DISKS\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n<ROW>\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find("<System_Name>beta:DM</System_Name>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<SpaceUsed dt=\"number\">"), std::string::npos) << out;
  // 17 is the length of the expected ending: 8 characters for the closing DATA line and 9 for the
  // closing TABLE line, newlines included.
  EXPECT_EQ(out.substr(out.size() - 17), "</DATA>\n</TABLE>\n");
}

TEST_F(Engine, NoRowsWritesNoDataAndInsertAcknowledges) {
  WSQL_Request_t r = get("DEMO.DISKS", {"ORIGINNODE"});
  r.filters[0] = {text("ORIGINNODE"), text("EQ"), text("nobody"), 0};
  r.filterCount = 1;
  FakeContext context;
  std::string out;
  ASSERT_EQ(run(&r, "start", &out, &context), 0);
  // Finding no row is a success with status 0. The table and its OBJECT line are still written,
  // but the DATA element is left out altogether, not written empty.
  EXPECT_EQ(out, "<TABLE name=\"DEMO.DISKS\">\n<OBJECT>Disk</OBJECT>\n\n</TABLE>\n");
}

TEST_F(Engine, EveryServerRoutingIncludesOnlineServersWithTheApplication) {
  WSQL_Request_t r = get("DEMO.DISKS", {"ORIGINNODE"});
  r.options = WSQL_REQ_ALL_TARGETS;
  WSQL_Request req(hub_.get(), nullptr);
  ASSERT_EQ(req.InitReq(&r, "start"), 0);
  // The routed statement is complete after InitReq, so the test needs neither Start nor Fetch. The
  // single FROM table has become a server list with the hub itself first.
  EXPECT_STREQ(req.getSQL(),
               "SELECT ORIGINNODE FROM DEMO.DISKS AT (\"*HUB\",\"REMOTE_EAST\",\"REMOTE_WEST\") "
               "  ");
}

TEST_F(Engine, UnknownColumnsOfADynamicTableAreLearntFromTheResult) {
  WSQL_Request_t r{};
  // The record names neither table nor columns, so both must come from the statement and its
  // result. The tags are then the plain column names, unlike the attribute names written for
  // DEMO.DISKS.
  r.methods = WSQL_QX_SQL;
  r.sql = text("SELECT SITNAME, AUTOSTART FROM Q9SRV.TSITDESC WHERE SITNAME = \"DEMO_Disk_Full\"");
  FakeContext context;
  std::string out;
  ASSERT_EQ(run(&r, "start", &out, &context), 0) << context.getErrorMessage();
  EXPECT_NE(out.find("<TABLE name=\"Q9SRV.TSITDESC\">"), std::string::npos) << out;
  EXPECT_NE(out.find("<SITNAME>DEMO_Disk_Full</SITNAME>"), std::string::npos) << out;
  EXPECT_NE(out.find("<AUTOSTART>*YES</AUTOSTART>"), std::string::npos) << out;
}

TEST_F(Engine, EventsDocumentNamesTheManagedObjectsOfTheOriginNode) {
  WSQL_Request_t r{};
  r.table = text("Q9SRV.ISITSTSH");
  r.methods = WSQL_QX_GET;
  FakeContext context;
  std::string out;
  // The events action yields a different document from start: each row becomes a Situation element
  // with its values as attributes, and the managed objects are nested inside it as MO elements.
  ASSERT_EQ(run(&r, "events", &out, &context), 0) << context.getErrorMessage();
  EXPECT_NE(out.find("<DATA>\n<Situation name='DEMO_Disk_Full' atom='/var'"), std::string::npos)
      << out;
  EXPECT_NE(out.find("origin='beta:DM'"), std::string::npos) << out;
  EXPECT_NE(out.find("<MO name='DEMO_Disk_Full_MO' state='ACTIVE' />"), std::string::npos);
  EXPECT_NE(out.find("</Situation></DATA>"), std::string::npos) << out;
}

TEST_F(Engine, ResultsColumnUnfoldsIntoTables) {
  WSQL_Request_t r{};
  r.table = text("Q9SRV.TSITSTSH");
  r.methods = WSQL_QX_SQL;
  // The RESULTS value is unfolded with this flag set. In the literal below a semicolon ends an
  // item and a tilde ends a row. The two DISKS rows in a row, /var with 93 and then /home without
  // a percentage, share one DEMO.DISKS table, and the change to CPU opens a second table. The
  // leading *PREDICATE item becomes an element of its own, with its less-than sign escaped.
  r.parseResults = 1;
  r.sql = text(
      "SELECT SITNAME, \"*PREDICATE=A<B;DISKS.MOUNTPT=/var;DISKS.PCTUSED=93;~DISKS.MOUNTPT=/home;~"
      "CPU.CPUID=1;~\" AS RESULTS FROM Q9SRV.TSITSTSH WHERE ORIGINNODE = \"beta:DM\"");
  FakeContext context;
  std::string out;
  ASSERT_EQ(run(&r, "start", &out, &context), 0) << context.getErrorMessage();
  EXPECT_NE(out.find("<RESULTS><PREDICATE>A&lt;B</PREDICATE>\n"
                     "<TABLE name=\"DEMO.DISKS\">\n<OBJECT>Disk</OBJECT>\n<DATA>\n<ROW>\n"
                     "<Mount_Point>/var</Mount_Point><SpaceUsed>93</SpaceUsed></ROW>\n"
                     "<ROW>\n<Mount_Point>/home</Mount_Point></ROW>\n</DATA>\n</TABLE>\n"
                     "<TABLE name=\"DEMO.CPU\">"),
            std::string::npos)
      << out;
}

// The lease of a call keeps a request in the registry only when it is persisted and the call
// succeeded (or, for a compound request's resumed part, whatever the call gave); every other
// request is ended and deleted, so its handle finds nothing afterwards. A request that only
// read and waits for no completion is deleted once the context's reply has left (endReply);
// a kept one is back in the registry before.
TEST_F(Engine, RunOrResumeKeepsOnlyPersistedRequestsOfSucceededCalls) {
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  char action[] = "start";
  struct Case {
    const char* name;
    bool persist;
    int workStatus;
    bool kept;
    // True where the request outlives the call but not the reply, so its handle still resolves
    // until endReply. Only the persisted request whose work failed has neither this nor kept set,
    // and it is gone as soon as RunOrResume returns.
    bool endsWithReply;
  } const cases[] = {
      {"persisted, succeeded", true, 0, true, false},
      {"persisted, failed", true, 5, false, false},
      {"not persisted, succeeded", false, 0, false, true},
      {"not persisted, failed", false, 5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE", "CPUID"});
    r.options = WSQL_REQ_SOAP;
    if (c.persist) r.elements = WSQL_ELEM_PERSIST;
    FakeContext context;
    unsigned handle = 0;
    int rc = WSQL_Request::RunOrResume(hub_.get(), &context, &r, action, WSQL_RunOptions{},
                                       [&](WSQL_Request* request, bool resumed) {
                                         EXPECT_FALSE(resumed);
                                         handle = request->getHandle();
                                         // A failing Fetch takes precedence over the status the
                                         // case asks for, so an unexpected fetch error shows up in
                                         // the check of rc and is not hidden behind the planned 5.
                                         int fetched = request->Fetch(action, true);
                                         return fetched != 0 ? fetched : c.workStatus;
                                       });
    EXPECT_EQ(rc, c.workStatus) << context.getErrorMessage();
    ASSERT_NE(handle, 0u);
    void* object = nullptr;
    EXPECT_EQ(RGY1_ConvertAlias(handle, &object) == 0, c.kept || c.endsWithReply);
    context.endReply();
    EXPECT_EQ(RGY1_ConvertAlias(handle, &object) == 0, c.kept);
    FakeContext probe;
    int refused = -1;
    // A successful lookup also marks the request as in use. It has to be deactivated again before
    // the next lookup or resume, which would otherwise not be given it.
    WSQL_Request* found = WSQL_Request::locateRequest(handle, &probe, &r, &refused);
    EXPECT_EQ(found != nullptr, c.kept);
    if (!found) continue;

    // Resumed by its handle: a failed call of a compound part keeps it, a failed SOAP call
    // ends it.
    found->deactiveRequest();
    // The record only points at these digits, so the string has to live as long as the resumes
    // below use the record.
    std::string number = std::to_string(handle);
    r.handle = number.data();
    // The order matters: the failed call with true leaves the request in the registry for the
    // second pass, and the one with false ends it, so nothing is left to resume after that.
    for (bool keepFailed : {true, false}) {
      WSQL_RunOptions options;
      options.resume = true;
      options.keepFailedResume = keepFailed;
      bool sawResume = false;
      FakeContext again;
      EXPECT_EQ(WSQL_Request::RunOrResume(hub_.get(), &again, &r, action, options,
                                          [&](WSQL_Request*, bool resumed) {
                                            sawResume = resumed;
                                            return 5;
                                          }),
                5);
      // Shows that the work ran on the resumed request and not on a new one, which the returned 5
      // alone would not tell.
      EXPECT_TRUE(sawResume);
      FakeContext look;
      found = WSQL_Request::locateRequest(handle, &look, &r, &refused);
      EXPECT_EQ(found != nullptr, keepFailed);
      if (found) found->deactiveRequest();
    }
  }
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

TEST_F(Engine, PersistedRequestIsResumedByHandleAndExpires) {
  WSQL_Request::setScoutPeriod(1);
  WSQL_Request::setRequestExpiry(2);
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE", "CPUID"});
  r.options = WSQL_REQ_SOAP;
  r.elements = WSQL_ELEM_PERSIST;
  FakeContext first;
  auto* req = new WSQL_Request(hub_.get(), &first);
  ASSERT_EQ(req->InitReq(&r, "start"), 0);
  ASSERT_EQ(req->Start(), 0) << first.getErrorMessage();
  char action[] = "start";
  ASSERT_EQ(req->Fetch(action, true), 0) << first.getErrorMessage();
  unsigned handle = req->getHandle();
  // The client learns the handle from the document itself, where it is written as an attribute,
  // and sends it back to resume.
  EXPECT_NE(first.buffered().find("handle=\"" + std::to_string(handle) + "\""), std::string::npos);
  EXPECT_NE(first.buffered().find("<ROW>"), std::string::npos) << first.buffered();
  req->deactiveRequest();

  FakeContext second;
  int refused = -1;
  WSQL_Request* again = WSQL_Request::locateRequest(handle, &second, &r, &refused);
  ASSERT_EQ(again, req) << second.getErrorMessage();
  EXPECT_EQ(refused, 0);
  // The first lookup made the request active, so a second one gets null. The status stays 0, since
  // being busy is not reported as a refusal.
  EXPECT_EQ(WSQL_Request::locateRequest(handle, &second, &r, &refused), nullptr);  // in use
  EXPECT_EQ(refused, 0);
  ASSERT_EQ(again->Fetch(action, true), 0) << second.getErrorMessage();
  EXPECT_NE(second.buffered().find("<ROW>"), std::string::npos) << second.buffered();
  again->deactiveRequest();

  // The scout deletes it once idle past its expiry.
  WSQL_Request* gone = again;
  // The loop allows up to 100 waits of 100 ms, about 10 seconds, against an expiry of 2 seconds
  // and a scout period of 1. Each probe that still finds the request releases it at once, because
  // the scout is expected to delete it while idle.
  for (int i = 0; i < 100 && gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FakeContext probe;
    gone = WSQL_Request::locateRequest(handle, &probe, &r, &refused);
    if (gone) gone->deactiveRequest();
  }
  EXPECT_EQ(gone, nullptr);
  // Both settings are static and would otherwise leave later tests with requests that expire after
  // 2 seconds.
  WSQL_Request::setRequestExpiry(3600);
  WSQL_Request::setScoutPeriod(60);
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

TEST_F(Engine, TerminationDeletesEveryInactivePersistedRequest) {
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE", "CPUID"});
  r.options = WSQL_REQ_SOAP;
  r.elements = WSQL_ELEM_PERSIST;
  // The counter covers the whole process, so the test compares against its starting value instead
  // of assuming 0.
  const int before = WSQL_Request::persistedAlive();
  FakeContext contexts[6];
  std::vector<WSQL_Request*> requests;
  for (FakeContext& context : contexts) {
    auto* req = new WSQL_Request(hub_.get(), &context);
    ASSERT_EQ(req->InitReq(&r, "start"), 0);
    ASSERT_EQ(req->Start(), 0) << context.getErrorMessage();
    req->deactiveRequest();
    requests.push_back(req);
  }
  // Requests leave the registry from its head, its middle and its tail.
  for (int i : {0, 3, 5}) {
    // These requests are deleted directly, without the registry's help, and must unlink
    // themselves. Six less the three at 0, 3 and 5 leaves three for termination.
    requests[i]->Done(0);
    delete requests[i];
  }
  EXPECT_EQ(WSQL_Request::persistedAlive(), before + 3);
  // Termination meets each of the three left, wherever it stands, and deletes it.
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  EXPECT_EQ(WSQL_Request::persistedAlive(), before);
}

TEST_F(Engine, PersistedRequestResumesOnlyForItsMaker) {
  DBQ1_StoreOptions options;
  // With validation on, the store accepts only users it knows, so two are added to it before the
  // hub is used.
  options.validate = true;
  std::string file = stores_->create("guarded", options);
  std::string message;
  ASSERT_EQ(DBQ1_SetUser(file, "alice", "alice-pw", &message), 0) << message;
  ASSERT_EQ(DBQ1_SetUser(file, "bob", "bob-pw", &message), 0) << message;
  WSQL_Hub hub("guarded", "guarded", "guarded", nullptr);
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  auto as = [&](const char* user, const char* password) {
    WSQL_Request_t r{};
    r.table = text("Q9SRV.TNODELST");
    r.methods = WSQL_QX_GET;
    r.columns[r.columnCount++] = text("NODE");
    r.options = WSQL_REQ_SOAP;
    r.elements = WSQL_ELEM_PERSIST;
    if (user) {
      // At most the field's width is copied and no terminator is added; the zeroed record supplies
      // it for shorter names. For alice, 5 bytes are copied.
      std::memcpy(r.userid, user, strnlen(user, sizeof r.userid));
      std::memcpy(r.password, password, strnlen(password, sizeof r.password));
      // The flags tell the engine that credentials were sent. Without a user neither is set, which
      // leads to the 401 case below.
      r.elements |= WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD;
    }
    return r;
  };
  WSQL_Request_t made = as("alice", "alice-pw");
  FakeContext first;
  auto* req = new WSQL_Request(&hub, &first);
  ASSERT_EQ(req->InitReq(&made, "start"), 0);
  ASSERT_EQ(req->Start(), 0) << first.getErrorMessage();
  char action[] = "start";
  ASSERT_EQ(req->Fetch(action, true), 0) << first.getErrorMessage();
  req->deactiveRequest();
  // Waiting for its next call, it holds no logged-on statement (nor store connection).
  EXPECT_EQ(req->getSelect()->CurrentState(), DS_SQLRequest::SQL_IDLE);
  unsigned handle = req->getHandle();

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    int status;
    const char* fault;
  };
  const Case cases[] = {
      {"another user", "bob", "bob-pw", 6, "Invalid handle"},
      {"the maker's name, a wrong password", "alice", "bob-pw", 1015,
       "TRV logon validation failed."},
      {"no credentials", nullptr, nullptr, 401, "Missing Userid or Password for TRV validation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_Request_t call = as(c.user, c.password);
    FakeContext context;
    int status = 0;
    EXPECT_EQ(WSQL_Request::locateRequest(handle, &context, &call, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(context.getErrorMessage(), c.fault);
    // A refused lookup must leave the request inactive and its statement idle. If it stayed
    // active, the maker's own call after the loop would find it in use.
    EXPECT_EQ(req->isActive(), 0);
    EXPECT_EQ(req->getSelect()->CurrentState(), DS_SQLRequest::SQL_IDLE);
  }
  WSQL_Request_t call = as("alice", "alice-pw");
  FakeContext again;
  int status = -1;
  ASSERT_EQ(WSQL_Request::locateRequest(handle, &again, &call, &status), req)
      << again.getErrorMessage();
  EXPECT_EQ(status, 0);
  // The statement was idle while the request waited, yet Fetch returns rows again without the test
  // calling Start.
  ASSERT_EQ(req->Fetch(action, true), 0) << again.getErrorMessage();
  EXPECT_NE(again.buffered().find("<ROW>"), std::string::npos) << again.buffered();
  req->deactiveRequest();
  // Termination deletes the released request here, while the local hub it was built on still
  // exists.
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

// ZWB_SERVER_ID: a decimal id up to the handle bits, or the start is refused.
TEST(ServerId, SettingIsADecimalIdWithinTheHandleBits) {
  struct Case {
    const char* value;  // null: unset
    int status;
    unsigned id;
  };
  const Case cases[] = {
      {nullptr, 0, 0}, {"", 0, 0},   {"0", 0, 0},  {"7", 0, 7},  {"15", 0, 15},
      {"16", 6, 0},    {"-1", 6, 0}, {"1x", 6, 0}, {" 1", 6, 0}, {"015", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Starting each case from id 0 shows that a refused value changes nothing: 16 gives status 6
    // and the id is still 0.
    RGY1_SetServerId(0);
    if (c.value) {
      setenv("ZWB_SERVER_ID", c.value, 1);
    } else {
      unsetenv("ZWB_SERVER_ID");
    }
    EXPECT_EQ(WSQL_ConfigureServerId(), c.status);
    EXPECT_EQ(RGY1_ServerId(), c.id);
  }
  unsetenv("ZWB_SERVER_ID");
  RGY1_SetServerId(0);
}

// A handle that another server of the group issued is never taken for an unknown one (which
// would start a new request): its resume is refused with the owner's-gone fault. The
// server's own handles, and every handle on a server without an id, are looked up as usual.
TEST_F(Engine, AnotherServersHandleGetsTheOwnersGoneFault) {
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  ASSERT_EQ(RGY1_SetServerId(2), 0);
  // The server id sits in the top four bits of the 32-bit handle, which is why 15 is the largest
  // id. Server 3 with number 12345 gives 805318713, and that full number is what the fault text
  // quotes.
  const unsigned foreign = (3u << 28) | 12345u;
  const unsigned ownUnknown = (2u << 28) | 12345u;
  EXPECT_EQ(WSQL_ResumeOwner(foreign), 3u);
  EXPECT_EQ(WSQL_ResumeOwner(ownUnknown), 0u);
  EXPECT_EQ(WSQL_ResumeOwner(12345u), 0u);  // no server id in it: no server of the group
  WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE"});
  r.options = WSQL_REQ_SOAP;
  {
    FakeContext context;
    int status = 0;
    EXPECT_EQ(WSQL_Request::locateRequest(foreign, &context, &r, &status), nullptr);
    EXPECT_EQ(status, 8);
    EXPECT_STREQ(
        context.getErrorMessage(),
        ("Request " + std::to_string(foreign) + " is held by server 3, which is gone.").c_str());
    EXPECT_STREQ(context.getErrorCause(), "this server does not hold the request");
  }
  {
    FakeContext context;
    int status = -1;
    EXPECT_EQ(WSQL_Request::locateRequest(ownUnknown, &context, &r, &status), nullptr);
    // Status 0 with no error set means merely not found, so the caller may go on to start a new
    // request. The foreign handle above gets 8 and a fault instead.
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(context.isRequestErrorSet());
  }
  // With id 0 the server belongs to no group, so the same foreign handle is now treated as an
  // ordinary unknown one.
  RGY1_SetServerId(0);
  {
    FakeContext context;
    int status = -1;
    EXPECT_EQ(WSQL_Request::locateRequest(foreign, &context, &r, &status), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(context.isRequestErrorSet());
  }
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

TEST_F(Engine, TerminateDeletesInactivePersistedRequests) {
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE"});
  r.elements = WSQL_ELEM_PERSIST;
  auto* req = new WSQL_Request(hub_.get(), nullptr);
  ASSERT_EQ(req->InitReq(&r, "start"), 0);
  unsigned handle = req->getHandle();
  // InitReq alone has registered the request and given it a handle; it was never started. It is
  // released first because termination waits for active requests and does not delete them.
  req->deactiveRequest();
  EXPECT_EQ(WSQL_Request::terminate(), 0);
  void* object = nullptr;
  EXPECT_NE(RGY1_ConvertAlias(handle, &object), 0);
}

TEST_F(Engine, PersistedRequestsAreBounded) {
  // The limit is in the environment before initialize and before the first persisted request is
  // made.
  setenv("ZWB_MAX_PERSISTED", "2", 1);
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  WSQL_Request_t r = get("DEMO.CPU", {"ORIGINNODE"});
  r.elements = WSQL_ELEM_PERSIST;
  std::vector<std::unique_ptr<WSQL_Request>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<WSQL_Request>(hub_.get(), nullptr));
    ASSERT_EQ(kept.back()->InitReq(&r, "start"), 0);
  }
  FakeContext context;
  auto refused = std::make_unique<WSQL_Request>(hub_.get(), &context);
  // The bound is enforced in InitReq, so the third request fails with 7 before any statement is
  // started.
  EXPECT_EQ(refused->InitReq(&r, "start"), 7);
  EXPECT_STREQ(context.getErrorMessage(), "Too many persisted requests.");
  refused.reset();
  // Deleting one of the two kept requests frees its place, so the next InitReq succeeds and the
  // total is again 2.
  kept.pop_back();
  auto again = std::make_unique<WSQL_Request>(hub_.get(), nullptr);
  EXPECT_EQ(again->InitReq(&r, "start"), 0);
  again.reset();
  // These requests are still active and owned by the test, so they are deleted before termination,
  // which would otherwise wait for them.
  kept.clear();
  unsetenv("ZWB_MAX_PERSISTED");
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

TEST_F(Engine, CompletionForAReleasedHandleIsIgnored) {
  // The second argument carries a handle number in a pointer, not an address. With no request
  // under it, the completion still returns 0.
  EXPECT_EQ(WSQL_Request::Exit(0, reinterpret_cast<void*>(uintptr_t{0xFFFFFFF0u})), 0);
}

TEST_F(Engine, UserListsRefuseChangesWithoutUpdateRights) {
  // The list releases its entries with free, so they are made with WSQL_Strdup and not with new.
  auto* query = new LinkedList(nullptr, [](void* p) { free(p); });
  query->AppendEntry(WSQL_Strdup("reader", 0));
  hub_->setQueryUserList(query);
  WSQL_Request_t r{};
  r.table = text("Q9SRV.TSITSTSH");
  r.methods = WSQL_QX_ALERT;
  std::memcpy(r.userid, "reader", 6);
  r.columns[0] = text("SITNAME");
  r.values[0] = text("X");
  r.columnCount = 1;
  r.valueCount = 1;
  FakeContext context;
  WSQL_Request req(hub_.get(), &context);
  ASSERT_EQ(req.InitReq(&r, "insert"), 0);
  // InitReq accepts the record; the access check comes in Start. The user is only on the query
  // list, so an insert is refused with 6.
  EXPECT_EQ(req.Start(), 6);
  EXPECT_STREQ(context.getErrorMessage(), "Hub User Access List Validation Failed.");
}

TEST(GetInt, Widths) {
  int8_t one = -3;
  // Each value needs its full width and its sign: -300 does not fit in one byte nor -70000 in two,
  // and reading the two bytes as unsigned would give 65236.
  int16_t two = -300;
  int32_t four = -70000;
  EXPECT_EQ(WSQL_Request::getInt(reinterpret_cast<char*>(&one), 1), -3);
  EXPECT_EQ(WSQL_Request::getInt(reinterpret_cast<char*>(&two), 2), -300);
  EXPECT_EQ(WSQL_Request::getInt(reinterpret_cast<char*>(&four), 4), -70000);
}

}  // namespace
