// Start and stop: test mode, hosted mode through a host service table, start parameters, the
// stop wait (shortened) and restarts.
#include "service/zwbstrt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/trx1.h"
#include "foundation/zwbevt.h"
#include "foundation/platform/vwp1.h"
#include "foundation/zwblst.h"
#include "hub/zwbhub.h"
#include "support/zwbhttp_curl.h"

namespace {

// Starts and stops the service inside the test process, with a fake host behind the service table
// that hosted mode uses. A typical test runs zwbstart on its own thread, waits until a port is
// open and the console page answers, then calls zwbstop and joins the thread. Results are read
// from the anchor, the global hub list and the collected trace lines. The fake host and the trace
// collector are shared with the service threads, and SetUp renews both for each test.
struct FakeHost {
  int attachResult = 0;
  const char* validate = nullptr;  // value of VALIDATE, or null for neither
  int attachCalls = 0;
  WSQL_HubInfo info{};
};
FakeHost host;

int fakeAttach(uint64_t* handle, WSQL_HubInfo** info, int) {
  // Refused attempts are counted too; the handle and the info pointer are stored only on success.
  ++host.attachCalls;
  if (host.attachResult != 0) return host.attachResult;
  *handle = 42;
  *info = &host.info;
  return 0;
}

// Returns 0 for a match, as strcmp does. With no value set, both YES and NO fail to match, which
// stands for a host without the parameter.
int fakeParmEquals(char const* name, char const* value) {
  if (std::strcmp(name, "VALIDATE") != 0 || !host.validate) return 1;
  return std::strcmp(host.validate, value) == 0 ? 0 : 1;
}

WSQL_HostServiceTable fakeTable{fakeAttach, fakeParmEquals};

}  // namespace

// The host's exported table, as a hub process would define it.
extern "C" {
// Defined outside the unnamed namespace, since a name inside it would have internal linkage and
// could not be reached from other source files.
WSQL_HostServiceTable* zwbHostServiceTable = &fakeTable;
}

namespace {

std::mutex traceMutex;
std::vector<std::string>* traceLines = nullptr;

// Called on whichever thread writes the trace, hence the mutex. A line that arrives while no
// collector is set is dropped.
void collect(void*, const char* line) {
  std::lock_guard<std::mutex> guard(traceMutex);
  if (traceLines) traceLines->push_back(line);
}

// Needs the collector to be set, so it may be called only between SetUp and TearDown.
bool traced(const std::string& text) {
  std::lock_guard<std::mutex> guard(traceMutex);
  for (const std::string& line : *traceLines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class StartStopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    char pattern[] = "/tmp/zwbstrt_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/zwbhsoap.htm") << "console page";
    setenv("ZWB_DIRECTORY", dir_.c_str(), 1);
    setenv("VWP_LISTEN", "127.0.0.1:0", 1);
    // The first value is the number of seconds that zwbstop waits for the main routine.
    WSQL_SetServiceTimings(5, 0);
    host = FakeHost{};
    std::strcpy(host.info.nodeName, "NODE1");
    host.info.nodeNameLength = 5;
    host.info.trvNameCount = 1;
    std::strcpy(host.info.trvNames[0].name, "ip:local");
    {
      std::lock_guard<std::mutex> guard(traceMutex);
      traceLines = &lines_;
    }
    TRX1_SetMask(TRX1_ERROR | TRX1_STATE);
    TRX1_SetSink(collect, nullptr);
  }
  void TearDown() override {
    // The sink is removed before the collector pointer is cleared, because the vector it points to
    // dies with the fixture.
    TRX1_SetSink(nullptr, nullptr);
    TRX1_SetMask(TRX1_ERROR);
    {
      std::lock_guard<std::mutex> guard(traceMutex);
      traceLines = nullptr;
    }
    unsetenv("ZWB_DIRECTORY");
    unsetenv("VWP_LISTEN");
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  static WSQL_Anchor makeAnchor(const char* parm, uint32_t flags = 0) {
    WSQL_Anchor anchor{};
    anchor.flags = flags;
    if (parm) {
      anchor.parmCount = 1;
      // Copies at most one byte less than the field; the anchor was zeroed, so a cut parameter
      // still ends in a NUL.
      std::strncpy(anchor.parm[0], parm, sizeof(anchor.parm[0]) - 1);
    }
    return anchor;
  }

  // Runs zwbstart on its own thread until the hub `service` answers.
  std::thread startService(WSQL_Anchor* anchor, const std::string& service) {
    // The thread keeps a pointer to the caller's anchor, so the anchor must live until the
    // returned thread is joined.
    std::thread main([anchor] { zwbstart(anchor); });
    // The port stays 0 until a listener is open. 400 rounds of 25 ms give the start about 10
    // seconds.
    for (int i = 0; i < 400 && VWP1_LocalPort(0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    base_ = "http://127.0.0.1:" + std::to_string(VWP1_LocalPort(0));
    EXPECT_TRUE(waitForServer(base_ + "/" + service + "/zwbhsoap.htm"));
    return main;
  }

  std::string dir_;
  std::string base_;
  std::vector<std::string> lines_;
};

TEST_F(StartStopTest, TestModeStartsStopsAndRestarts) {
  // Three runs in one process: the parameter is matched regardless of case, and leaving it out
  // also means test mode.
  const char* parms[] = {"test", nullptr, "TeSt"};  // nullptr: no parameter at all
  for (const char* parm : parms) {
    SCOPED_TRACE(parm ? parm : "(none)");
    WSQL_Anchor anchor = makeAnchor(parm);
    std::thread main = startService(&anchor, "websql");
    EXPECT_EQ(gAnchor, &anchor);
    // Data requests reach the request parsers.
    HttpReply soap = httpFetch(base_ + "/websql", "POST", "<x/>");
    // "<x/>" is well-formed XML but no SOAP envelope, so the answer is a fault blamed on the
    // client.
    EXPECT_NE(soap.body.find("<SOAP-ENV:Fault>\n<faultcode>SOAP-ENV:Client</faultcode>"),
              std::string::npos)
        << soap.body;
    HttpReply action = httpFetch(base_ + "/websql?action=bogus");
    EXPECT_NE(action.body.find("Invalid or missing action in query string."), std::string::npos)
        << action.body;

    EXPECT_EQ(zwbstop(&anchor), 0);
    main.join();
    EXPECT_TRUE(traced("main thread is terminating"));
    // After the stop the anchor is back to no flags, and the hub list still exists but is empty,
    // ready for the next round.
    EXPECT_EQ(anchor.flags, 0u);
    ASSERT_NE(gHubList, nullptr);
    EXPECT_EQ(gHubList->NumEntries(), 0);
    EXPECT_EQ(searchHubList("websql"), nullptr);
  }
}

TEST_F(StartStopTest, HostedModeAttachesValidatesAndWaits) {
  struct Case {
    const char* validate;
    uint32_t initialFlags;
    bool validateBit;
  };
  // An explicit YES or NO from the host overrides the validate bit already in the anchor. When
  // neither matches, the bit stays as it was.
  const Case cases[] = {
      {"YES", 0, true},
      {"NO", WSQL_ANCHOR_VALIDATE, false},
      {nullptr, WSQL_ANCHOR_VALIDATE, true},
      {nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.validate ? c.validate : "neither");
    host.validate = c.validate;
    WSQL_Anchor anchor = makeAnchor("start", c.initialFlags | 0x1);
    std::thread main = startService(&anchor, "soap");
    EXPECT_EQ(host.attachCalls, 1);
    host.attachCalls = 0;
    EXPECT_EQ(anchor.hostHandle, 42u);
    EXPECT_NE(anchor.flags & WSQL_ANCHOR_HOSTED, 0u);
    EXPECT_EQ((anchor.flags & WSQL_ANCHOR_VALIDATE) != 0, c.validateBit);
    EXPECT_NE(anchor.flags & 0x1, 0u);  // the host's own bits stay
    WSQL_Hub* local = searchHubList("node1");
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local->getTRVName(), "ip:local");
    // The hub takes its validate setting from the anchor flag: 3 when it is set, 1 when it is not.
    EXPECT_EQ(local->getValidate(), c.validateBit ? 3 : 1);

    EXPECT_EQ(zwbstop(&anchor), 0);
    EXPECT_TRUE(traced("Wait Complete for Server main thread rc = 0"));
    main.join();
    // Cleared after the join, so that the next round has to produce its own "Wait Complete" line.
    lines_.clear();
  }
}

TEST_F(StartStopTest, RefusedStarts) {
  host.attachResult = 3;
  WSQL_Anchor refused = makeAnchor("START");
  // A refused attach still returns 0; what shows it is that the hosted bit was not left in the
  // flags.
  EXPECT_EQ(zwbstart(&refused), 0);
  EXPECT_EQ(refused.flags, 0u);
  EXPECT_EQ(host.attachCalls, 1);

  WSQL_Anchor bogus = makeAnchor("bogus");
  EXPECT_EQ(zwbstart(&bogus), 0);
  EXPECT_TRUE(traced("*** Error *** Unsupported parm 'bogus'"));
}

TEST_F(StartStopTest, HostedServiceWhoseHubsAllFailEndsAtOnce) {
  setenv("VWP_LISTEN", "badaddress", 1);  // no listener can be opened
  WSQL_Anchor anchor = makeAnchor("START");
  EXPECT_EQ(zwbstart(&anchor), 0);  // returns by itself
  EXPECT_TRUE(traced("Thread for hub NODE1 is exiting with status"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(zwbstop(&anchor), 0);  // the post is already waiting
  // The wait limit is 5 seconds, so finishing within 3 shows that the stop found the event already
  // posted and did not run into the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_TRUE(traced("Wait Complete for Server main thread rc = 0"));
}

TEST_F(StartStopTest, StopWaitEndsWhenTheMainRoutineDoesNot) {
  // A hosted anchor whose main routine never posts.
  WSQL_Anchor anchor = makeAnchor("START", WSQL_ANCHOR_HOSTED);
  // zwbstart is not called here, so the event that zwbstop waits on has to be initialized by hand.
  zwbEventInit(&anchor.mainDone);
  WSQL_SetServiceTimings(1, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(zwbstop(&anchor), 0);
  auto waited = std::chrono::steady_clock::now() - begin;
  // The lower bound is a little under the 1 second limit to allow for timer differences.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // 110 is ETIMEDOUT on Linux: the wait ended by its limit, not by a post.
  EXPECT_TRUE(traced("Wait Complete for Server main thread rc = 110"));
  WSQL_SetServiceTimings(5, 0);
  // No main routine ran: the stop leaves no mark behind.
  WSQL_LockHubList();
  EXPECT_FALSE(WSQL_HubListStopping());
  WSQL_UnlockHubList();
}

// A stop that comes after the service has ended by itself finds nothing to stop; the next
// start in the same process listens and answers, and stops as usual.
TEST_F(StartStopTest, StartAfterALateStopListensAndAnswers) {
  {
    setenv("VWP_LISTEN", "badaddress", 1);  // the first run ends at once
    WSQL_Anchor first = makeAnchor("test");
    EXPECT_EQ(zwbstart(&first), 0);
    // The service has already ended by itself, so this stop must not leave the stopping mark set;
    // the next start would otherwise take no hubs.
    EXPECT_EQ(zwbstop(&first), 0);
  }
  WSQL_LockHubList();
  EXPECT_FALSE(WSQL_HubListStopping());
  WSQL_UnlockHubList();

  setenv("VWP_LISTEN", "127.0.0.1:0", 1);
  WSQL_Anchor second = makeAnchor("test");
  std::thread main = startService(&second, "websql");
  HttpReply page = httpFetch(base_ + "/websql/zwbhsoap.htm");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, "console page");
  EXPECT_EQ(zwbstop(&second), 0);
  main.join();
}

}  // namespace
