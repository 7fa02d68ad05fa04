// Running requests against an embedded demo hub store: the status methods' secondary
// statement, cancellation of a persisted request blocked in its wait, and termination of the
// registry with and without active requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalog/zwbcat.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/rgy1.h"
#include "foundation/platform/trx1.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "request/fake_context.h"
#include "request/zwbreq.h"
#include "support/gcc_warnings.h"
#include "support/hubstore_sql.h"
#include "support/zwbdsr_fixture.h"

namespace {

using hubstore_test::Connection;
using zwbdsr_test::TraceLines;
using Clock = std::chrono::steady_clock;

class EngineRun : public hubstore_test::HubStoreTest {
 protected:
  static void SetUpTestSuite() {
    setenv("QX_ATTRLIB", WEBSQL_SOURCE_DIR "/data/attrlib", 1);
    ASSERT_NE(WSQL_GetCatalog(), nullptr);
  }
  // A fresh demo store per test: the tests write into it.
  void SetUp() override {
    HubStoreTest::SetUp();
    file_ = makeHub("quorvex");
    hub_ = std::make_unique<WSQL_Hub>("quorvex", "websql", "websql", nullptr);
  }
  void TearDown() override {
    hub_.reset();
    HubStoreTest::TearDown();
    WSQL_Request::setScoutPeriod(60);
    WSQL_Request::setRequestExpiry(3600);
  }

  char* text(const std::string& s) {
    texts_.push_back(std::make_unique<std::string>(s));
    return texts_.back()->data();
  }
  void column(WSQL_Request_t* r, const char* name, const char* value) {
    r->columns[r->columnCount++] = text(name);
    r->values[r->valueCount++] = text(value);
  }

  std::string file_;
  std::unique_ptr<WSQL_Hub> hub_;
  std::vector<std::unique_ptr<std::string>> texts_;
};

// A QX_Reset as the method defaults leave it: the empty ORIGINNODE, ATOMIZE and TYPE are
// taken from each row of the secondary statement, which looks for the open events.
TEST_F(EngineRun, StatusMethodInsertsOneRowPerSecondaryRow) {
  // A third open event of the situation, on another system and file system.
  Connection store(file_);
  store.exec(
      "INSERT INTO \"Q9SRV.TSITSTSH\" (SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, "
      "LCLTMSTMP, GBLTMSTMP, LOCFLAG, NODE) VALUES ('DEMO_Disk_Full', 'gamma:DM', '/', '0', 'Y', "
      "'DEMO.DISKS.PCTUSED=91~', '1261222102000000', '1261222102000000', '  ', 'HUB_QUORVEX')");
  struct Case {
    const char* name;
    const char* situation;
    std::vector<std::string> inserted;  // ORIGINNODE|ATOMIZE|TYPE of the new rows
  };
  const Case cases[] = {
      {"three open events", "DEMO_Disk_Full",
       {"beta:DM|/var|0", "delta:DM|/home|0", "gamma:DM|/|0"}},
      {"no open event", "DEMO_Zombie_Process", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WSQL_Request_t r{};
    r.table = text("Q9SRV.TSITSTSH");
    r.methods = WSQL_QX_RESET;
    r.options = WSQL_OPT_SOAP | WSQL_OPT_SUBSQL | WSQL_OPT_MARKERS;
    std::memcpy(r.userid, "tester", 6);
    column(&r, "SITNAME", c.situation);
    column(&r, "ORIGINNODE", "");
    column(&r, "ATOMIZE", "");
    column(&r, "TYPE", "");
    column(&r, "DELTASTAT", "N");
    column(&r, "RESULTS", "USR=tester~");
    column(&r, "LCLTMSTMP", "1261222300000000");
    column(&r, "GBLTMSTMP", "1261222300000000");
    column(&r, "LOCFLAG", "  ");
    column(&r, "NODE", "HUB_QUORVEX");
    r.subSql = text(std::string("SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM "
                                "Q9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"") +
                    c.situation + "\" AND DELTASTAT = \"Y\"");
    FakeContext context;
    auto req = std::make_unique<WSQL_Request>(hub_.get(), &context);
    ASSERT_EQ(req->InitReq(&r, "insert"), 0) << context.getErrorMessage();
    ASSERT_EQ(req->Start(), 0) << context.getErrorMessage();
    char action[] = "insert";
    EXPECT_EQ(req->Fetch(action, true), 0) << context.getErrorMessage();
    EXPECT_EQ(context.buffered(),
              "<TABLE name=\"Q9SRV.TSITSTSH\">\n<OBJECT>Situation_Status_History</OBJECT>\n"
              "<DATA>\n<ROW>\n<RC>0</RC></ROW>\n</DATA>\n\n</TABLE>\n");
    req->Done(0);
    req.reset();
    WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
    EXPECT_EQ(store.rows(std::string("SELECT rtrim(ORIGINNODE), rtrim(ATOMIZE), rtrim(TYPE) "
                                     "FROM \"Q9SRV.TSITSTSH\" WHERE SITNAME = '") +
                         c.situation + "' AND DELTASTAT = 'N' ORDER BY 1"),
              c.inserted);
    WEBSQL_RESTRICT_FALSE_POSITIVE_END
  }
}

// An expired persisted request blocked waiting for its asynchronous insert (the store is
// locked by another writer) is cancelled by the scout, and a completion that arrives after
// the request is gone is only traced.
TEST_F(EngineRun, ScoutCancelsAnExpiredRequestBlockedInItsWait) {
  WSQL_Request::setScoutPeriod(1);
  WSQL_Request::setRequestExpiry(1);
  ASSERT_EQ(WSQL_Request::initialize(), 0);
  TraceLines trace(TRX1_ERROR | TRX1_STATE);

  WSQL_Request_t r{};
  r.table = text("Q9SRV.TSITSTSH");
  r.methods = WSQL_QX_SQL;
  r.options = WSQL_OPT_SOAP;
  r.elements = WSQL_ELEM_PERSIST;
  column(&r, "SITNAME", "Cancelled_Sit");
  column(&r, "ORIGINNODE", "alpha:DM");
  FakeContext context;
  auto* req = new WSQL_Request(hub_.get(), &context);
  ASSERT_EQ(req->InitReq(&r, "insert"), 0) << context.getErrorMessage();
  ASSERT_EQ(req->Start(), 0) << context.getErrorMessage();
  ASSERT_TRUE(req->isPersisted());
  // Locked once the statement is prepared: the server locks a statement's tables already when
  // it prepares it.
  Connection writer(file_);
  writer.exec(hubstore_test::OnServer()
                  ? "BEGIN; LOCK TABLE \"zwb_base.Q9SRV.TSITSTSH\" IN EXCLUSIVE MODE"
                  : "BEGIN IMMEDIATE");
  char action[] = "insert";
  EXPECT_EQ(req->Fetch(action, true), WSQL_CANCELLED);
  EXPECT_STREQ(context.getErrorMessage(), "Request has been cancelled");
  EXPECT_FALSE(req->isPersisted());
  EXPECT_TRUE(trace.any("Signal Cancel Persist Request status=>1009"));
  std::string out = context.buffered();
  EXPECT_EQ(out.rfind("<TABLE name=\"Q9SRV.TSITSTSH\" handle=", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 10), "\n</TABLE>\n") << out;
  unsigned handle = req->getHandle();
  req->Done(WSQL_CANCELLED);
  // Its statement waits for the store while the insert holds it, so the request ends on a
  // thread of its own; once its handle is released the store is freed, the insert completes
  // and its exit finds no request under the handle.
  std::thread ender([req] { delete req; });
  void* object = nullptr;
  for (int i = 0; i < 500 && RGY1_ConvertAlias(handle, &object) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.exec("ROLLBACK");
  ender.join();
  for (int i = 0; i < 100 && !trace.any("Request Exit alias"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(trace.any("Request Exit alias"));
  EXPECT_EQ(WSQL_Request::terminate(), 0);
}

// A clock that moves a tenth of a second each time it is read (see the client's own tests).
std::atomic<long> clockReads{0};
void steppingClock(PLT1_Time* now) {
  long n = clockReads.fetch_add(1);
  now->seconds = 1000000 + n / 10;
  now->nanoseconds = (n % 10) * 100000000;
}

// A context whose client can leave.
class LeavingContext : public FakeContext {
 public:
  bool clientGone() override { return gone; }
  std::atomic<bool> gone{false};
};

// A free statement whose run or result passes a limit ends with a fault that names the limit,
// on the open or among its rows; a partial result is never answered as the whole one.
// On a server store the time limit is the server's own (the test clock does not move it).
TEST_F(EngineRun, RunsAndResultsPastTheirLimitsEndWithAFault) {
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT ";
  struct Case {
    const char* name;
    std::string sql;
    unsigned timeout;
    unsigned long maxBytes;
    bool leaves;
    const char* fault;
    bool embeddedOnly;
  };
  const Case cases[] = {
      {"time limit, no row", endless + "COUNT(*) AS N FROM c", 3, 0, false,
       "Statement ended after ZWB_STATEMENT_TIMEOUT (3 s).", true},
      {"time limit among the rows", endless + "x AS N FROM c", 3, 0, false,
       "Statement ended after ZWB_STATEMENT_TIMEOUT (3 s).", true},
      {"result size", endless + "x AS N FROM c", 0, 4096, false,
       "Result ended at ZWB_MAX_RESULT_BYTES (4096 bytes).", false},
      {"client gone", endless + "COUNT(*) AS N FROM c", 0, 0, true, "Request has been cancelled",
       false},
  };
  PLT1_SetTestClock(steppingClock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.embeddedOnly && hubstore_test::OnServer()) continue;
    DBQ1_SetStatementTimeout(c.timeout);
    WSQL_Request::setMaxResultBytes(c.maxBytes);
    WSQL_Request_t r{};
    r.methods = WSQL_QX_SQL;
    r.options = WSQL_OPT_SOAP;
    r.sql = text(c.sql);
    LeavingContext context;
    context.gone = c.leaves;
    auto req = std::make_unique<WSQL_Request>(hub_.get(), &context);
    ASSERT_EQ(req->InitReq(&r, nullptr), 0) << context.getErrorMessage();
    ASSERT_EQ(req->Start(), 0) << context.getErrorMessage();
    char action[] = "";
    req->Fetch(action, true);
    EXPECT_STREQ(context.getErrorMessage(), c.fault);
    if (c.maxBytes) {
      // The rows end with the one that took the result past the limit.
      const std::string rows = context.buffered();
      const std::size_t last = rows.rfind("<ROW>");
      const std::size_t end = rows.find("</ROW>\n", last);
      ASSERT_NE(end, std::string::npos) << rows;
      EXPECT_LE(last, c.maxBytes);
      EXPECT_GT(end + 7, c.maxBytes);
    }
    req->Done(0);
  }
  PLT1_SetTestClock(nullptr);
  DBQ1_SetStatementTimeout(0);
  WSQL_Request::setMaxResultBytes(256ul << 20);
}

// Termination waits for an active request (and then keeps the registry for it), and returns
// at once when there is none.
TEST_F(EngineRun, TerminateWaitsOnlyForActiveRequests) {
  struct Case {
    const char* name;
    bool active;
    const char* traced;
  };
  const Case cases[] = {
      {"no request", false, "Yielding requestList"},
      {"active non-persisted request", true,
       "Waiting 10 seconds for Active Request(s) to complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    TraceLines trace(TRX1_STATE | TRX1_DETAIL);
    std::unique_ptr<WSQL_Request> req;
    if (c.active) req = std::make_unique<WSQL_Request>(hub_.get(), nullptr);
    auto start = Clock::now();
    EXPECT_EQ(WSQL_Request::terminate(), 0);
    auto waited = Clock::now() - start;
    EXPECT_TRUE(trace.any(c.traced));
    if (c.active) {
      EXPECT_GE(waited, std::chrono::milliseconds(9500));
      EXPECT_TRUE(trace.any("Skipping Active Request"));
      // Still on the kept list after the wait.
      EXPECT_EQ(trace.count("Active Request detected"), 1);
      EXPECT_TRUE(trace.any(" a=1 p=0"));
    } else {
      EXPECT_LT(waited, std::chrono::seconds(5));
      EXPECT_FALSE(trace.any("Active Request detected"));
    }
    // The survivor leaves the kept list when it ends.
    req.reset();
  }
}

}  // namespace
