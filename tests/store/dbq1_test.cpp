// SQL client over embedded hub stores: lookup, paths and logons, handles, descriptors and
// type conversions, routing and the hub's behaviour behind its tables, asynchronous opens,
// communication failures.
#include "foundation/platform/dbq1.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/platform/dbq1int.h"
#include "foundation/platform/dbq1pg.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "store/store_fixture.h"
#include "support/gcc_warnings.h"

namespace {

using store_test::Client;
using store_test::Identity;
using store_test::Rows;
using store_test::StoreDir;

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_.Demo("quorvex"); }
  void TearDown() override {
    DBQ1_ClearFaults();
    DBQ1_SetLocalStore(nullptr);
    DBQ1_SetLogonClock(nullptr);
    DBQ1_ResetLogonState();
  }
  // The address the lookup gives for the demo hub: its file, or its name on PostgreSQL.
  std::string Address() const { return pgserver_test::OnServer() ? "quorvex" : file_; }
  StoreDir dir_;
  std::string file_;
};

// ---------------------------------------------------------------------------------------
// Lookup, paths, attributes, logons.

TEST_F(StoreTest, LookupResolvesHubNames) {
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{"quorvex", true},
                        {"ip:quorvex", true},
                        {"quorvex[1918]", true},
                        {"ip.pipe:quorvex[1918]", true},
                        {"nosuch", false},
                        {"../quorvex", false},
                        {"", false},
                        {"a/quorvex", false},
                        {".quorvex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* node = nullptr;
    const char* address = nullptr;
    int count = 1;
    DBQ1_Lookup* lookup = nullptr;
    int rc = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, c.name, 0, 0, 0, 0, &node, &address, &count, &lookup);
    if (c.found) {
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(count, 1);
      EXPECT_STREQ(node, "HUB_QUORVEX");
      EXPECT_EQ(std::string(address), Address());
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(DBQ1_DestroyLbLookup(lookup), 0);
  }
}

// Connections kept between paths read the store's metadata again only when a commit may have
// happened since; a commit by another connection or process, which a WAL store takes into its
// WAL file alone, must still be seen by the next path.
TEST_F(StoreTest, ACommitElsewhereIsSeenByTheNextPath) {
  if (pgserver_test::OnServer()) GTEST_SKIP() << "embedded stores only";
  // Runs `sql` on a connection of its own that leaves the commit in the WAL file (no
  // checkpoint when it closes), in this process or in a child process.
  auto commit = [this](const std::string& sql, bool otherProcess) {
    auto run = [&] {
      sqlite3* db = nullptr;
      int rc = sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      sqlite3_close(db);
      return rc;
    };
    if (!otherProcess) return run();
    pid_t child = fork();
    if (child == 0) _exit(run() == SQLITE_OK ? 0 : 1);
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return SQLITE_ERROR;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SQLITE_OK : SQLITE_ERROR;
  };
  auto nodeName = [] {
    const char* node = nullptr;
    const char* address = nullptr;
    int count = 0;
    DBQ1_Lookup* lookup = nullptr;
    int rc =
        DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, "quorvex", 0, 0, 0, 0, &node, &address, &count, &lookup);
    std::string name = rc == 0 && count == 1 ? node : "(not found)";
    DBQ1_DestroyLbLookup(lookup);
    return name;
  };
  DBQ1_LogonIdentity mallory = Identity("mallory", "x");
  for (bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process" : "another connection");
    const std::string renamed = otherProcess ? "HUB_ELSEWHERE" : "HUB_BESIDE";
    // Taken twice, so that the kept connection has read the store and waits for the next one.
    nodeName();
    ASSERT_NE(nodeName(), renamed);
    ASSERT_EQ(commit("UPDATE zwb_meta SET NODENAME = '" + renamed + "'", otherProcess), SQLITE_OK);
    EXPECT_EQ(nodeName(), renamed);
    EXPECT_EQ(nodeName(), renamed);

    // A hub that starts to validate logons refuses the next unknown user at once.
    DBQ1_Handle path{};
    ASSERT_EQ(Client::Connect("quorvex", &mallory, &path), 0);
    DBQ1_PathRelease(&path);
    ASSERT_EQ(commit("UPDATE zwb_meta SET VALIDATE = 1", otherProcess), SQLITE_OK);
    EXPECT_EQ(Client::Connect("quorvex", &mallory, &path), 1015);
    DBQ1_PathRelease(&path);
    ASSERT_EQ(commit("UPDATE zwb_meta SET VALIDATE = 0", otherProcess), SQLITE_OK);
    EXPECT_EQ(Client::Connect("quorvex", &mallory, &path), 0);
    DBQ1_PathRelease(&path);
  }
}

// Opened ahead while a server starts: the connections stay open (the store's write-ahead log
// is kept while one is), and a change made to the store after that is seen through them.
TEST_F(StoreTest, WarmedStoreIsOpenAndFollowsLaterChanges) {
  EXPECT_EQ(DBQ1_WarmStore("../quorvex", 2), 5);  // names no store file
  if (pgserver_test::OnServer()) {
    EXPECT_EQ(DBQ1_WarmStore("quorvex", 2), 0);  // a database server's store is left alone
    return;
  }
  EXPECT_EQ(DBQ1_WarmStore("nosuch", 2), DBQ1_COMM_CANT_OPEN);
  const std::string wal = file_ + "-wal";
  ASSERT_NE(::access(wal.c_str(), F_OK), 0);
  ASSERT_EQ(DBQ1_WarmStore("ip:quorvex", 2), 0);
  EXPECT_EQ(::access(wal.c_str(), F_OK), 0);

  dir_.ExtendDemo("quorvex",
                  "CREATE TABLE \"DEMO.LATE\" (NAME TEXT);"
                  "INSERT INTO \"DEMO.LATE\" VALUES ('one')");
  Client c("quorvex");
  EXPECT_EQ(c.Column("SELECT NAME FROM DEMO.LATE"), std::vector<std::string>{"one"});
  EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
}

TEST_F(StoreTest, PathFormsAndAttributes) {
  DBQ1_Handle path{};
  const std::string remote =
      "NCS:{SOCKET=" + Address() + "} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
  ASSERT_EQ(dbq1cpth(remote.c_str(), dbq1cpli(), &path), 0);

  DBQ1_AttrList<4> level;
  level.pair[0] = {100, -1};
  level.pair[1] = {110, -1};
  level.pair[2] = {103, -1};
  level.pair[3] = {111, -1};
  int32_t word = -1;
  ASSERT_EQ(DBQ1_PathGetAttributes(&path, level.words(), &word), 0);
  EXPECT_EQ(level.pair[0].value, 630);
  EXPECT_EQ(level.pair[1].value, 1);
  EXPECT_EQ(level.pair[2].value, 630);
  DBQ1_AttrList<4> nls;
  nls.pair[0] = {112, -1};
  nls.pair[1] = {108, -1};
  nls.pair[2] = {11, -1};
  nls.pair[3] = {12, -1};
  ASSERT_EQ(DBQ1_PathGetAttributes(&path, nls.words(), &word), 0);
  EXPECT_EQ(nls.pair[0].value, 0);  // this hub does not validate
  EXPECT_EQ(nls.pair[2].value, 1);
  EXPECT_EQ(nls.pair[3].value, 1);
  DBQ1_AttrList<2> codePage;
  codePage.pair[0] = {9, 1208};
  codePage.pair[1] = {10, 0x03480001};
  EXPECT_EQ(DBQ1_PathSetAttributes(&path, codePage.words()), 0);
  DBQ1_AttrList<1> unknown;
  unknown.pair[0] = {999, 0};
  EXPECT_EQ(DBQ1_PathGetAttributes(&path, unknown.words(), &word), 5);
  EXPECT_EQ(word, 999);
  EXPECT_EQ(DBQ1_PathSetAttributes(&path, unknown.words()), 5);
  EXPECT_EQ(DBQ1_PathRelease(&path), 0);

  // The hosting process's own store: only once the host has named it.
  const char* local = "QX/DS:{SERVER=SRVR01 USER=ZWB}";
  EXPECT_EQ(dbq1cpth(local, dbq1cpli(), &path), 151);
  DBQ1_SetLocalStore(file_.c_str());
  ASSERT_EQ(dbq1cpth(local, dbq1cpli(), &path), 0);
  EXPECT_EQ(DBQ1_PathRelease(&path), 0);
  EXPECT_EQ(dbq1cpth("garbage", dbq1cpli(), &path), 5);
}

TEST_F(StoreTest, ValidatingHubChecksEveryLogon) {
  DBQ1_StoreOptions options;
  options.validate = true;
  const std::string file = dir_.Create("guarded", options);
  std::string message;
  ASSERT_EQ(DBQ1_SetUser(file, "alice", "s3cret pass", &message), 0) << message;
  EXPECT_NE(DBQ1_SetUser(file, "bob", "", &message), 0);
  EXPECT_NE(DBQ1_SetUser(file, "bob", "seventeen chars!!", &message), 0);

  struct Case {
    const char* name;
    const char* user;
    const char* password;
    int status;
  };
  const Case cases[] = {{"right password", "alice", "s3cret pass", 0},
                        {"wrong password", "alice", "s3cret", 1015},
                        {"unknown user", "mallory", "s3cret pass", 1015},
                        {"empty password", "alice", "", 1015},
                        {"blank-padded user id", "alice     ", "s3cret pass", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBQ1_LogonIdentity id = Identity(c.user, c.password);
    DBQ1_Handle path{};
    EXPECT_EQ(Client::Connect("guarded", &id, &path), c.status);
    DBQ1_PathRelease(&path);
  }
  // The server's own identity is not a client logon.
  Client own("guarded");
  EXPECT_EQ(own.status(), 0);
  DBQ1_AttrList<1> mode;
  mode.pair[0] = {112, -1};
  int32_t word = 0;
  ASSERT_EQ(DBQ1_PathGetAttributes(own.path(), mode.words(), &word), 0);
  EXPECT_EQ(mode.pair[0].value, 1);
  // Users and their hashes stay out of reach of client statements.
  Rows rows;
  EXPECT_NE(own.Run("SELECT NAME, HASH FROM zwb_users", &rows), 0);
  EXPECT_TRUE(rows.empty());

  // A hub that does not validate takes any identity.
  DBQ1_LogonIdentity anyone = Identity("mallory", "x");
  Client open("quorvex", &anyone);
  EXPECT_EQ(open.status(), 0);
}

TEST_F(StoreTest, PasswordsNeverReachTheTraceOrTheStore) {
  DBQ1_StoreOptions options;
  options.validate = true;
  const std::string file = dir_.Create("guarded", options);
  std::string message;
  ASSERT_EQ(DBQ1_SetUser(file, "alice", "Tr4ceMe!", &message), 0);
  static std::vector<std::string> lines;
  lines.clear();
  TRX1_SetSink([](void*, const char* line) { lines.emplace_back(line); }, nullptr);
  unsigned mask = TRX1_GetMask();
  TRX1_SetMask(TRX1_ALL);
  DBQ1_LogonIdentity bad = Identity("alice", "Tr4ceMe?");
  DBQ1_Handle path{};
  EXPECT_EQ(Client::Connect("guarded", &bad, &path), 1015);
  TRX1_SetMask(mask);
  TRX1_SetSink(nullptr, nullptr);
  for (const std::string& l : lines) EXPECT_EQ(l.find("Tr4ce"), std::string::npos) << l;

  if (pgserver_test::OnServer()) return;  // the rest reads the store file
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("Tr4ceMe!"), std::string::npos);
}

// The logon throttle and cache run on a clock the tests move.
std::chrono::steady_clock::time_point gTestNow =
    std::chrono::steady_clock::time_point() + std::chrono::hours(1);
std::chrono::steady_clock::time_point TestNow() { return gTestNow; }
std::vector<std::chrono::steady_clock::duration> gSlept;
void TestSleep(std::chrono::steady_clock::duration wait) {
  gSlept.push_back(wait);
  gTestNow += wait;
}

class LogonTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    DBQ1_ResetLogonState();
    DBQ1_SetLogonClock(TestNow);
    // No attempt may wait unless a test says so: locked attempts are refused at once.
    DBQ1_SetLogonSleep(TestSleep, 0);
    gSlept.clear();
    DBQ1_StoreOptions options;
    options.validate = true;
    file_ = dir_.Create("guarded", options);
    std::string message;
    ASSERT_EQ(DBQ1_SetUser(file_, "alice", "right", &message), 0) << message;
    ASSERT_EQ(DBQ1_SetUser(file_, "bob", "bobs", &message), 0) << message;
  }
  void TearDown() override {
    unsetenv("ZWB_LOGON_CACHE");
    DBQ1_SetLogonSleep(nullptr, 0);
    StoreTest::TearDown();
  }
  static void Advance(std::chrono::milliseconds by) { gTestNow += by; }
  int Logon(const char* user, const char* password, const char* client = "10.0.0.1") {
    return DBQ1_CheckLogon(file_, user, password, client);
  }
};

TEST_F(LogonTest, RepeatedRefusalsLockTheUserWithGrowingBackoffAndOneTracePerMinute) {
  static std::vector<std::string> lines;
  lines.clear();
  TRX1_SetSink([](void*, const char* line) { lines.emplace_back(line); }, nullptr);
  // Each attempt from an address of its own, so that only the user id is counted.
  int address = 0;
  auto from = [&address] {
    static std::string text;
    text = "10.1.0." + std::to_string(++address);
    return text.c_str();
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Logon("alice", "Wr0ngPw", from()), 1015) << i;
    EXPECT_EQ(Logon("bob", "bobs", "10.0.0.9"), 0);  // other users are not held up
  }
  unsigned long hashes = DBQ1_LogonHashes();
  // Locked: even the right password is refused at once, without a password hash.
  EXPECT_EQ(Logon("alice", "right", from()), 1015);
  EXPECT_EQ(DBQ1_LogonHashes(), hashes);
  Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(Logon("alice", "Wr0ngPw", from()), 1015);  // the sixth refusal doubles the lock
  Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(Logon("alice", "right", from()), 1015);
  Advance(std::chrono::milliseconds(250));
  EXPECT_EQ(Logon("alice", "right", from()), 0);  // and a success ends it
  EXPECT_EQ(Logon("alice", "Wr0ngPw", from()), 1015);
  EXPECT_EQ(Logon("alice", "right", from()), 0);
  // The lock never exceeds 5 s however long the refusals go on.
  for (int i = 0; i < 40; ++i) {
    Advance(std::chrono::seconds(5));
    EXPECT_EQ(Logon("alice", "Wr0ngPw", from()), 1015);
  }
  Advance(std::chrono::seconds(5));
  EXPECT_EQ(Logon("alice", "right", from()), 0);
  TRX1_SetSink(nullptr, nullptr);
  int userLines = 0;
  for (const auto& l : lines) {
    userLines += l.find("Logon refused for user 'alice'") != std::string::npos;
    EXPECT_EQ(l.find("Wr0ngPw"), std::string::npos) << l;
  }
  // About 200 s of refusals: a line at the first and one per minute after it.
  EXPECT_EQ(userLines, 4);
}

TEST_F(LogonTest, ALockedAttemptWaitsOutTheLockWhileFewWait) {
  DBQ1_SetLogonSleep(TestSleep, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Logon("alice", "Wr0ngPw", "10.2.0.1"), 1015);
  EXPECT_EQ(Logon("alice", "right", "10.2.0.2"), 0);
  ASSERT_EQ(gSlept.size(), 1u);
  EXPECT_EQ(gSlept[0], std::chrono::milliseconds(250));
  // A wrong password after the wait is refused as ever, and the next lock is longer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Logon("alice", "Wr0ngPw", "10.2.0.3"), 1015);
  EXPECT_EQ(Logon("alice", "Wr0ngPw", "10.2.0.4"), 1015);
  ASSERT_EQ(gSlept.size(), 2u);
  EXPECT_EQ(gSlept[1], std::chrono::milliseconds(250));
  EXPECT_EQ(Logon("alice", "right", "10.2.0.5"), 0);
  ASSERT_EQ(gSlept.size(), 3u);
  EXPECT_EQ(gSlept[2], std::chrono::milliseconds(500));
}

TEST_F(LogonTest, OneClientAddressIsThrottledAcrossUserIds) {
  const char* names[] = {"u1", "u2", "u3", "u4", "u5"};
  for (const char* name : names) EXPECT_EQ(Logon(name, "guess", "10.9.9.9"), 1015);
  EXPECT_EQ(Logon("alice", "right", "10.9.9.9"), 1015);
  EXPECT_EQ(Logon("alice", "right", "10.0.0.1"), 0);
  EXPECT_EQ(Logon("alice", "right", ""), 0);  // no address: only the user id counts
  // Refusals older than a minute are forgotten.
  Advance(std::chrono::seconds(61));
  EXPECT_EQ(Logon("u6", "guess", "10.9.9.9"), 1015);
  EXPECT_EQ(Logon("alice", "right", "10.9.9.9"), 0);
}

TEST_F(LogonTest, CachedLogonsSkipTheHashButNeverAcceptAnotherPassword) {
  unsigned long start = DBQ1_LogonHashes();
  EXPECT_EQ(Logon("alice", "right"), 0);
  EXPECT_EQ(Logon("alice", "right"), 0);
  EXPECT_EQ(Logon("alice", "right", "10.0.0.7"), 0);
  EXPECT_EQ(DBQ1_LogonHashes(), start + 1);
  EXPECT_EQ(Logon("alice", "righ"), 1015);
  EXPECT_EQ(Logon("alice", "right "), 1015);
  EXPECT_EQ(Logon("bob", "right"), 1015);
  EXPECT_EQ(DBQ1_LogonHashes(), start + 4);
  // A new password in the store: the remembered logon no longer matches.
  std::string message;
  ASSERT_EQ(DBQ1_SetUser(file_, "alice", "changed", &message), 0) << message;
  EXPECT_EQ(Logon("alice", "right"), 1015);
  EXPECT_EQ(Logon("alice", "changed"), 0);
  EXPECT_EQ(Logon("alice", "changed"), 0);
  EXPECT_EQ(DBQ1_LogonHashes(), start + 6);
  // Remembered for ZWB_LOGON_CACHE seconds (60 by default).
  Advance(std::chrono::seconds(61));
  EXPECT_EQ(Logon("alice", "changed"), 0);
  EXPECT_EQ(DBQ1_LogonHashes(), start + 7);
  setenv("ZWB_LOGON_CACHE", "0", 1);
  EXPECT_EQ(Logon("alice", "changed"), 0);
  EXPECT_EQ(Logon("alice", "changed"), 0);
  EXPECT_EQ(DBQ1_LogonHashes(), start + 9);
}

// ---------------------------------------------------------------------------------------
// Handles and states.

TEST_F(StoreTest, StaleHandlesGiveStatusTwo) {
  Client c("quorvex");
  ASSERT_EQ(c.status(), 0);
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(DBQ1_Prepare(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC", &stmt), 0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* out = nullptr;
  DBQ1_OutputDescriptor(&result, &out);
  ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
  ASSERT_EQ(DBQ1_InstanceRelease(&inst), 0);
  ASSERT_EQ(DBQ1_StatementRelease(&stmt), 0);

  // A new object may take the released slots; the old handles stay stale.
  DBQ1_Handle again{};
  ASSERT_EQ(DBQ1_Prepare(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC", &again), 0);
  DBQ1_Handle zero{};
  sqlda* da = nullptr;
  EXPECT_EQ(DBQ1_Open(&inst, nullptr), 2);
  EXPECT_EQ(DBQ1_Fetch(&result, out), 2);
  EXPECT_EQ(DBQ1_Close(&inst), 2);
  EXPECT_EQ(DBQ1_InstanceRelease(&inst), 2);
  EXPECT_EQ(DBQ1_StatementRelease(&stmt), 2);
  EXPECT_EQ(DBQ1_InputDescriptor(&inst, &da), 2);
  EXPECT_EQ(DBQ1_OutputDescriptor(&result, &da), 2);
  EXPECT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 2);
  EXPECT_EQ(DBQ1_Open(&zero, nullptr), 2);
  EXPECT_EQ(DBQ1_Prepare(&zero, "SELECT 1", &stmt), 2);
  // A handle of another kind is no better.
  EXPECT_EQ(DBQ1_Fetch(&again, out), 2);

  // Releasing the path makes everything made on it stale.
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &again, results, 0), 0);
  DBQ1_Handle path = *c.path();
  ASSERT_EQ(DBQ1_PathRelease(&path), 0);
  EXPECT_EQ(DBQ1_Open(&inst, nullptr), 2);
  EXPECT_EQ(DBQ1_StatementRelease(&again), 2);
  EXPECT_EQ(DBQ1_PathRelease(&path), 2);
}

TEST_F(StoreTest, RowsEndWith514AndReopenRunsAgain) {
  Client c("quorvex");
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(
      DBQ1_Prepare(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME = 'DEMO_High_CPU'",
                   &stmt),
      0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* out = nullptr;
  DBQ1_OutputDescriptor(&result, &out);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
    ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
    EXPECT_EQ(store_test::Text(DBQ1_Var(out, 0)), "DEMO_High_CPU");
    EXPECT_EQ(DBQ1_Fetch(&result, out), 514);
    EXPECT_EQ(DBQ1_Fetch(&result, out), 514);
    EXPECT_EQ(DBQ1_Close(&inst), 0);
  }
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
}

// Rows whose values grow, shrink and turn NULL, read into the result set's own descriptor
// (which the store's row may back) and into one the caller owns (which gets copies): each row
// reads right, fixed text is blank-padded to its capacity, and once the rows end the own
// descriptor points at its own buffers again.
TEST_F(StoreTest, RowValuesOfChangingLengthIntoEitherDescriptor) {
  dir_.ExtendDemo("quorvex",
                  "CREATE TABLE \"TEST.ROWS\" (K INTEGER, C CHAR(6), V VARCHAR(6), B BLOB(4));"
                  "INSERT INTO \"TEST.ROWS\" VALUES (1, 'abcdef', 'abcdef', x'01020304');"
                  "INSERT INTO \"TEST.ROWS\" VALUES (2, 'ab', 'ab', x'05');"
                  "INSERT INTO \"TEST.ROWS\" VALUES (3, NULL, NULL, NULL);"
                  "INSERT INTO \"TEST.ROWS\" VALUES (4, 'abcd', 'abcd', x'0607')");
  struct Expect {
    std::string c, v, b;
    bool null;
  };
  const Expect expect[] = {{"abcdef", "abcdef", "\x01\x02\x03\x04", false},
                           {"ab    ", "ab", "\x05", false},
                           {"      ", "", "", true},
                           {"abcd  ", "abcd", "\x06\x07", false}};
  Client c("quorvex");
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(DBQ1_Prepare(c.path(), "SELECT C, V, B FROM TEST.ROWS ORDER BY K", &stmt), 0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* own = nullptr;
  ASSERT_EQ(DBQ1_OutputDescriptor(&result, &own), 0);
  ASSERT_EQ(own->sqld, 3);
  // The caller's descriptor: the same entries over buffers of its own.
  std::vector<char> callerArea(DBQ1_SqldaSize(3));
  std::memcpy(callerArea.data(), own, callerArea.size());
  auto* caller = reinterpret_cast<sqlda*>(callerArea.data());
  std::vector<std::vector<char>> callerBuffers;
  void* ownBuffers[3];
  for (int i = 0; i < 3; ++i) {
    ownBuffers[i] = DBQ1_Var(own, i)->sqldata;
    callerBuffers.emplace_back(DBQ1_Var(caller, i)->sqlcap, '\xEE');
    DBQ1_Var(caller, i)->sqldata = callerBuffers.back().data();
  }
  auto value = [](const sqlvar* v) {
    return std::string(static_cast<const char*>(v->sqldata), static_cast<std::size_t>(v->sqllen));
  };
  for (sqlda* out : {own, caller}) {
    SCOPED_TRACE(out == own ? "own descriptor" : "caller's descriptor");
    ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
    for (const Expect& e : expect) {
      SCOPED_TRACE(e.v);
      ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
      EXPECT_EQ(value(DBQ1_Var(out, 0)), e.c);
      EXPECT_EQ(value(DBQ1_Var(out, 1)), e.v);
      EXPECT_EQ(value(DBQ1_Var(out, 2)), e.b);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(DBQ1_Var(out, i)->sqlind, e.null ? -1 : 0) << i;
    }
    EXPECT_EQ(DBQ1_Fetch(&result, out), DBQ1_NO_MORE_ROWS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DBQ1_Var(own, i)->sqldata, ownBuffers[i]) << i;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(DBQ1_Var(caller, i)->sqldata, callerBuffers[i].data()) << i;
    }
    EXPECT_EQ(DBQ1_Close(&inst), 0);
  }
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
}

// ---------------------------------------------------------------------------------------
// Descriptors and type conversions.

TEST_F(StoreTest, DescriptorLayoutAndTypeConversions) {
  dir_.ExtendDemo("quorvex",
                  "CREATE TABLE \"TEST.TYPES\" (C CHAR(5) NOT NULL, V VARCHAR(4), NC NCHAR(4), "
                  "NV NVARCHAR(10), I INTEGER, S SMALLINT, R REAL, B BLOB(4), D DOUBLE);"
                  "INSERT INTO \"TEST.TYPES\" VALUES ('ab', 'abcdef', 'a\xC3\xA9\xC3\xA9', "
                  "'\xC3\xA9t\xC3\xA9', 42, -7, 2.5, x'0102', -1e3);"
                  "INSERT INTO \"TEST.TYPES\" (C) VALUES ('z');");
  Client c("quorvex");
  Rows rows;
  std::vector<sqlvar> cols;
  ASSERT_EQ(
      c.Run("SELECT C, V, NC, NV, I, S, R, B, D, I + 1 AS E FROM TEST.TYPES", &rows, {}, &cols), 0);
  struct Expect {
    const char* name;
    uint16_t type;
    uint16_t cap;
  };
  const Expect expected[] = {{"C", 452, 5}, {"V", 449, 4},   {"NC", 1023, 4}, {"NV", 1019, 10},
                             {"I", 497, 4}, {"S", 501, 2},   {"R", 481, 8},   {"B", 1009, 4},
                             {"D", 481, 8}, {"E", 449, 2048}};
  ASSERT_EQ(cols.size(), std::size(expected));
  for (std::size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(std::string(cols[i].sqlname, cols[i].sqlnamel), expected[i].name);
    EXPECT_EQ(cols[i].sqltype, expected[i].type);
    EXPECT_EQ(cols[i].sqlcap, expected[i].cap);
  }

  // Values, read back through a fresh statement to look at the raw buffers.
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(DBQ1_Prepare(c.path(), "SELECT C, V, NC, NV, I, S, R, B, D FROM TEST.TYPES", &stmt), 0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* out = nullptr;
  DBQ1_OutputDescriptor(&result, &out);
  // The descriptor's fixed places.
  const char* raw = reinterpret_cast<const char*>(out);
  int16_t allocated, used;
  std::memcpy(&allocated, raw + 12, 2);
  std::memcpy(&used, raw + 14, 2);
  EXPECT_EQ(allocated, 9);
  EXPECT_EQ(used, 9);
  uint16_t type1;
  std::memcpy(&type1, raw + 16 + 80 * 1, 2);
  EXPECT_EQ(type1, 449);
  EXPECT_EQ(std::string(raw + 16 + 80 * 3 + 50, 2), "NV");

  ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
  ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
  auto bytes = [&](int i) {
    sqlvar* v = DBQ1_Var(out, i);
    return std::string(static_cast<char*>(v->sqldata), static_cast<std::size_t>(v->sqllen));
  };
  EXPECT_EQ(bytes(0), "ab   ");       // blank-padded to the width
  EXPECT_EQ(bytes(1), "abcd");        // cut to the capacity
  EXPECT_EQ(bytes(2), "a\xC3\xA9 ");  // never cut inside a character
  EXPECT_EQ(bytes(3), "\xC3\xA9t\xC3\xA9");
  int32_t i32;
  std::memcpy(&i32, DBQ1_Var(out, 4)->sqldata, 4);
  EXPECT_EQ(i32, 42);
  int16_t i16;
  std::memcpy(&i16, DBQ1_Var(out, 5)->sqldata, 2);
  EXPECT_EQ(i16, -7);
  double d;
  std::memcpy(&d, DBQ1_Var(out, 6)->sqldata, 8);
  EXPECT_DOUBLE_EQ(d, 2.5);
  EXPECT_EQ(bytes(7), std::string("\x01\x02", 2));
  std::memcpy(&d, DBQ1_Var(out, 8)->sqldata, 8);
  EXPECT_DOUBLE_EQ(d, -1000.0);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(DBQ1_Var(out, i)->sqlind, 0) << i;

  // The second row: NULLs.
  ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
  EXPECT_EQ(bytes(0), "z    ");
  EXPECT_EQ(DBQ1_Var(out, 0)->sqlind, 0);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(DBQ1_Var(out, i)->sqlind, -1) << i;
  EXPECT_EQ(DBQ1_Var(out, 1)->sqllen, 0);
  EXPECT_EQ(bytes(2), "    ");
  std::memcpy(&i32, DBQ1_Var(out, 4)->sqldata, 4);
  EXPECT_EQ(i32, 0);
  EXPECT_EQ(DBQ1_Fetch(&result, out), 514);
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
}

// An instance of a statement prepared again starts from the same descriptors as the first
// instance, whatever that one's run left in them; they follow a change of the table's columns
// and of the store's schema.
TEST_F(StoreTest, DescriptorsOfAStatementPreparedAgain) {
  dir_.ExtendDemo("quorvex",
                  "CREATE TABLE \"TEST.SHAPE\" (C CHAR(4) NOT NULL, V VARCHAR(6));"
                  "INSERT INTO \"TEST.SHAPE\" VALUES ('ab', 'abcdef'), ('cd', NULL);");
  const char* sql = "SELECT C, V FROM TEST.SHAPE WHERE V = ? OR V IS NULL";
  // The bytes of both descriptors, value buffers included, before the instance runs.
  auto run = [](Client& c, const char* text, std::string* before) {
    DBQ1_Handle stmt{}, inst{}, result{};
    DBQ1_Handle* results[1] = {&result};
    int rc = DBQ1_Prepare(c.path(), text, &stmt);
    if (rc == 0) rc = DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0);
    sqlda* in = nullptr;
    sqlda* out = nullptr;
    if (rc == 0) rc = DBQ1_InputDescriptor(&inst, &in);
    if (rc == 0) rc = DBQ1_OutputDescriptor(&result, &out);
    if (rc == 0) {
      before->clear();
      for (sqlda* da : {in, out}) {
        before->append(reinterpret_cast<const char*>(da), DBQ1_SqldaSize(0));
        for (int i = 0; i < da->sqld; ++i) {
          sqlvar v = *DBQ1_Var(da, i);
          before->append(static_cast<const char*>(v.sqldata), v.sqlcap);
          v.sqldata = nullptr;  // where the buffers are is not compared
          before->append(reinterpret_cast<const char*>(&v), sizeof v);
        }
      }
      sqlvar* marker = DBQ1_Var(in, 0);
      std::memcpy(marker->sqldata, "abcdef", 6);
      marker->sqllen = 6;
      rc = DBQ1_Open(&inst, in);
    }
    int rows = 0;
    while (rc == 0 && (rc = DBQ1_Fetch(&result, out)) == 0) ++rows;
    DBQ1_Close(&inst);
    DBQ1_InstanceRelease(&inst);
    DBQ1_StatementRelease(&stmt);
    return rc == 514 ? rows : -rc;
  };
  std::string first, again;
  {
    Client c("quorvex");
    ASSERT_EQ(run(c, sql, &first), 2);
    ASSERT_EQ(run(c, sql, &again), 2);
    EXPECT_EQ(again, first);
  }
  if (pgserver_test::OnServer()) return;

  // The table made again by another connection with other columns: the statement kept on the
  // path's connection is prepared again when it next runs, and its next instance is built anew.
  {
    Client c("quorvex");
    std::vector<sqlvar> cols;
    ASSERT_EQ(c.Run("SELECT C, V FROM TEST.SHAPE", nullptr, {}, &cols), 0);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[1].sqlcap, 6);
    dir_.ExtendDemo("quorvex",
                    "DROP TABLE \"TEST.SHAPE\";"
                    "CREATE TABLE \"TEST.SHAPE\" (C CHAR(4), V VARCHAR(9));");
    ASSERT_EQ(c.Run("SELECT C, V FROM TEST.SHAPE"), 0);
    ASSERT_EQ(c.Run("SELECT C, V FROM TEST.SHAPE", nullptr, {}, &cols), 0);
    EXPECT_EQ(cols[1].sqlcap, 9);
  }
  // A later path on the same connection reads the new schema: C may now be NULL.
  Client later("quorvex");
  std::vector<sqlvar> cols;
  ASSERT_EQ(later.Run("SELECT C, V FROM TEST.SHAPE", nullptr, {}, &cols), 0);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].sqltype, 453);
  EXPECT_EQ(cols[1].sqlcap, 9);
}

TEST_F(StoreTest, InputDescriptorBindsByMarkerType) {
  Client c("quorvex");
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(
      DBQ1_Prepare(c.path(), "INSERT INTO DEMO.CPU (ORIGINNODE, CPUID, TIMESTAMP) VALUES (?, ?, ?)",
                   &stmt),
      0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* in = nullptr;
  ASSERT_EQ(DBQ1_InputDescriptor(&inst, &in), 0);
  ASSERT_EQ(in->sqld, 3);
  sqlvar* node = DBQ1_Var(in, 0);
  sqlvar* cpu = DBQ1_Var(in, 1);
  EXPECT_EQ(node->sqltype, 452);  // CHAR(32) NOT NULL
  EXPECT_EQ(node->sqlcap, 32);
  EXPECT_EQ(node->sqllen, 32);  // blank-filled
  EXPECT_EQ(cpu->sqltype & ~1, 496);
  std::memcpy(node->sqldata, "zeta:DM", 7);  // the rest stays blank
  int32_t id = 77;
  std::memcpy(cpu->sqldata, &id, 4);
  sqlvar* stamp = DBQ1_Var(in, 2);
  std::memcpy(stamp->sqldata, "1261222120000000", 16);
  ASSERT_EQ(DBQ1_Open(&inst, in), 0);
  EXPECT_EQ(DBQ1_Close(&inst), 0);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);

  Rows rows;
  ASSERT_EQ(c.Run("SELECT ORIGINNODE, CPUID FROM DEMO.CPU WHERE length(ORIGINNODE) = 7 AND "
                  "CPUID = 77",
                  &rows),
            0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "zeta:DM");  // stored without its padding
}

TEST_F(StoreTest, EveryMarkerTypeBindsItsValue) {
  dir_.ExtendDemo(
      "quorvex",
      "CREATE TABLE \"TEST.IN\" (C CHAR(5), V VARCHAR(8), NC NCHAR(6), NV NVARCHAR(8), I INTEGER, "
      "S SMALLINT, R REAL, B BLOB(4), N VARCHAR(4))");
  Client c("quorvex");
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(DBQ1_Prepare(c.path(),
                         "INSERT INTO TEST.IN (C, V, NC, NV, I, S, R, B, N) VALUES "
                         "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         &stmt),
            0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* in = nullptr;
  DBQ1_InputDescriptor(&inst, &in);
  ASSERT_EQ(in->sqld, 9);
  const uint16_t types[] = {452, 448, 1022, 1018, 496, 500, 480, 1008, 448};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(DBQ1_Var(in, i)->sqltype, types[i]) << i;
  auto put = [&](int i, const void* data, int len) {
    sqlvar* v = DBQ1_Var(in, i);
    std::memcpy(v->sqldata, data, static_cast<std::size_t>(len));
    v->sqllen = static_cast<int16_t>(len);
  };
  put(0, "ab", 2);
  DBQ1_Var(in, 0)->sqllen = 5;  // fixed text: the whole blank-padded buffer
  put(1, "x y ", 4);            // variable text keeps its blanks
  put(2, "\xC3\xA9", 2);
  DBQ1_Var(in, 2)->sqllen = 6;
  put(3, "n\xC3\xA9", 3);
  int32_t i32 = -123456;
  put(4, &i32, 4);
  int16_t i16 = 321;
  put(5, &i16, 2);
  double d = 0.25;
  put(6, &d, 8);
  put(7, "\x00\xFF", 2);
  DBQ1_Var(in, 8)->sqlind = -1;  // NULL
  ASSERT_EQ(DBQ1_Open(&inst, in), 0);
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);

  Rows rows;
  if (pgserver_test::OnServer()) {  // no quote() there: the values and their lengths
    ASSERT_EQ(c.Run("SELECT C, V || '|', NC, NV, I, S, CAST(R AS VARCHAR(10)), LENGTH(B), "
                    "COALESCE(N, 'null') FROM TEST.IN",
                    &rows),
              0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ab", "x y |", "\xC3\xA9", "n\xC3\xA9", "-123456",
                                                 "321", "0.25", "2", "null"}));
    return;
  }
  ASSERT_EQ(c.Run("SELECT quote(C), quote(V), quote(NC), quote(NV), quote(I), quote(S), "
                  "quote(R), quote(B), quote(N) FROM TEST.IN",
                  &rows),
            0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"'ab'", "'x y '", "'\xC3\xA9'", "'n\xC3\xA9'",
                                               "-123456", "321", "0.25", "X'00FF'", "NULL"}));
}

// ---------------------------------------------------------------------------------------
// Routing, history, named parameters.

TEST_F(StoreTest, RoutingAnswersAsTheNamedServersWould) {
  Client c("quorvex");
  struct Case {
    const char* sql;
    std::set<std::string> values;
  };
  const Case cases[] = {
      {"SELECT ORIGINNODE FROM DEMO.DISKS AT (\"REMOTE_EAST\")", {"alpha:DM", "beta:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS AT (\"REMOTE_EAST\", 'REMOTE_WEST')",
       {"alpha:DM", "beta:DM", "gamma:DM", "omega:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS AT (\"*HUB\")", {"delta:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS AT (\"HUB_QUORVEX\")", {"delta:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS AT (\"NOSUCH\")", {}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS",
       {"alpha:DM", "beta:DM", "gamma:DM", "omega:DM", "delta:DM"}},
      {"SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"REMOTE_WEST\")", {"Q9SRV", "DEMO"}},
      {"SELECT APPL_NAME FROM SYSTEM.SYSAPPLS AT (\"NOSUCH\")", {}},
      {"SELECT SITNAME FROM Q9SRV.TSITDESC AT (\"REMOTE_EAST\")",
       {"DEMO_Disk_Full", "DEMO_High_CPU", "DEMO_Zombie_Process"}},
      {"SELECT SITNAME FROM Q9SRV.TSITDESC AT (\"alpha:DM\")", {}},  // not a managing server
      {"SELECT ORIGINNODE FROM Q9SRV.ISITSTSH AT (\"*HUB\")",
       {"alpha:DM", "beta:DM", "gamma:DM", "delta:DM"}},
      {"SELECT ORIGINNODE FROM Q9SRV.ISITSTSH AT (\"REMOTE_WEST\")", {"gamma:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS WHERE SYSTEM.PARMA(\"NODELIST\", \"*DEMO_EAST\", 10)",
       {"alpha:DM", "beta:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS WHERE SYSTEM.PARMA('NODELIST', 'gamma:DM', 8)",
       {"gamma:DM"}},
      {"SELECT ORIGINNODE FROM DEMO.DISKS WHERE SYSTEM.PARMA('NODELIST', 'unknown', 7)",
       {"alpha:DM", "beta:DM", "gamma:DM", "omega:DM", "delta:DM"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(AsSet(c.Column(k.sql)), k.values);
  }
  // Several servers answer each of their systems once.
  EXPECT_EQ(
      c.Column("SELECT ORIGINNODE FROM DEMO.CPU AT ('REMOTE_EAST','*HUB') WHERE CPUID = -1").size(),
      3u);
}

TEST_F(StoreTest, HistoryReadsTheTwinWithWriteTime) {
  Client c("quorvex");
  Rows rows;
  std::vector<sqlvar> cols;
  ASSERT_EQ(c.Run("SELECT * FROM DEMO.CPU AT (\"REMOTE_WEST\") HISTORY() WHERE CPUID = -1", &rows,
                  {}, &cols),
            0);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(std::string(cols[0].sqlname, cols[0].sqlnamel), "WRITETIME");
  EXPECT_EQ(cols[0].sqltype, 452);
  EXPECT_EQ(rows.size(), 4u);  // gamma and omega, two samples each
  EXPECT_NE(c.Run("SELECT * FROM Q9SRV.TSITDESC HISTORY()"), 0);
}

TEST_F(StoreTest, SystemTablesListTheStoresTablesBlankPadded) {
  Client c("quorvex");
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  ASSERT_EQ(
      DBQ1_Prepare(c.path(),
                   "SELECT APPL_NAME, TABL_NAME FROM SYSTEM.SYSTABLES WHERE TABL_NAME = 'TSITDESC'",
                   &stmt),
      0);
  ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
  sqlda* out = nullptr;
  DBQ1_OutputDescriptor(&result, &out);
  ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
  ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
  EXPECT_EQ(std::string(static_cast<char*>(DBQ1_Var(out, 0)->sqldata), 8), "Q9SRV   ");
  EXPECT_EQ(std::string(static_cast<char*>(DBQ1_Var(out, 1)->sqldata), 12), "TSITDESC    ");
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
  auto tables = AsSet(c.Column("SELECT TABL_NAME FROM SYSTEM.SYSTABLES"));
  EXPECT_TRUE(tables.count("DISKS"));
  EXPECT_FALSE(tables.count("DISKS#H"));
}

// ---------------------------------------------------------------------------------------
// The hub's behaviour behind its tables.

TEST_F(StoreTest, CurrentStatusIsTheLatestEventRow) {
  Client c("quorvex");
  const char* current =
      "SELECT DELTASTAT FROM Q9SRV.ISITSTSH AT (\"*HUB\") WHERE SITNAME = \"DEMO_Disk_Full\" "
      "AND ORIGINNODE = \"beta:DM\"";
  EXPECT_EQ(c.Column(current), std::vector<std::string>{"Y"});
  ASSERT_EQ(c.Run("INSERT INTO Q9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,TYPE,"
                  "DELTASTAT) VALUES( ?, ?, ?, ?, ? )",
                  nullptr, {"DEMO_Disk_Full", "beta:DM", "/var", "", "N"}),
            0);
  EXPECT_EQ(c.Column(current), std::vector<std::string>{"N"});
  EXPECT_EQ(c.Column("SELECT DELTASTAT FROM Q9SRV.TSITSTSH WHERE SITNAME = \"DEMO_Disk_Full\" "
                     "AND ORIGINNODE = \"beta:DM\"")
                .size(),
            2u);
}

TEST_F(StoreTest, ActionTablesRunTheirCommands) {
  Client c("quorvex");
  Rows rows;
  ASSERT_EQ(
      c.Run("SELECT ACTSECURE,CLCMD,RETCODE FROM Q9SRV.CLACTLCL WHERE  ACTSECURE = \"bob\" AND "
            " CLCMD =  N\"message:severity=2;Category=ops;message=disk; full\"",
            &rows),
      0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "0");
  rows.clear();
  ASSERT_EQ(c.Run("SELECT SEVERITY, CATEGORY, MESSAGE, ACTSECURE FROM ZWB.CONSOLE", &rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  // Recorded under the path's requester (the process's own here), not the ACTSECURE named.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"2", "ops", "disk; full", "ZWB"}));

  // Thresholds arrive through markers.
  const std::string doc =
      "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"DEMO_Disk_Full\"><key "
      "column=\"MOUNTPT\" value=\"/var\"><threshold column=\"PCTUSED\">95</threshold></key>"
      "<default><threshold column=\"PCTUSED\">90</threshold></default></situation></overrides>";
  const char* remote = "SELECT RETCODE FROM Q9SRV.CLACTRMT WHERE ACTSECURE = ? AND CLCMD = ?";
  rows.clear();
  ASSERT_EQ(c.Run(remote, &rows, {"bob", doc}), 0);
  EXPECT_EQ(rows, (Rows{{"0"}}));
  ASSERT_EQ(c.Run(remote, nullptr, {"bob", doc}), 0);  // again: replaces, does not add
  rows.clear();
  ASSERT_EQ(c.Run("SELECT SITNAME, KEYCOL, KEYVALUE, THRCOL, THRVALUE, ISDEFAULT FROM ZWB.THRESH "
                  "ORDER BY ISDEFAULT",
                  &rows),
            0);
  EXPECT_EQ(rows, (Rows{{"DEMO_Disk_Full", "MOUNTPT", "/var", "PCTUSED", "95", "N"},
                        {"DEMO_Disk_Full", "", "", "PCTUSED", "90", "Y"}}));

  // A malformed document is a failure and records nothing.
  for (const char* bad :
       {"thresh:<overrides><situation/></overrides>",
        "thresh:<overrides><situation name=\"S\"><bogus/></situation></overrides>",
        "thresh:<overrides>", "thresh:"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(c.Run(remote, nullptr, {"bob", bad}), 0);
  }
  EXPECT_EQ(c.Column("SELECT THRCOL FROM ZWB.THRESH").size(), 2u);
  // A command the store does not run answers return code 4; no conditions, no rows.
  rows.clear();
  ASSERT_EQ(c.Run(remote, &rows, {"bob", "rm -rf /"}), 0);
  EXPECT_EQ(rows, (Rows{{"4"}}));
  EXPECT_TRUE(c.Column("SELECT RETCODE FROM Q9SRV.CLACTLCL").empty());
}

// More distinct texts than a store connection keeps prepared: each still answers its own.
TEST_F(StoreTest, ManyDistinctStatementsEachAnswerTheirOwn) {
  Client c("quorvex");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(c.Column("VALUES (" + std::to_string(i) + ")"),
                std::vector<std::string>{std::to_string(i)});
    }
  }
}

TEST_F(StoreTest, StatementsThatCanChangeDataAreToldApart) {
  struct Case {
    const char* sql;
    bool changes;
  };
  const Case cases[] = {
      {"SELECT NODE FROM Q9SRV.TNODELST", false},
      {"select node from Q9SRV.TNODELST where NODE in (SELECT NODE FROM Q9SRV.TNODESTS)", false},
      {"WITH x AS (SELECT 1 AS A) SELECT A FROM x", false},
      {"VALUES (1)", false},
      {"SELECT SITNAME FROM Q9SRV.ISITSTSH", false},  // a view over plain tables
      {"SELECT \"update\" FROM Q9SRV.TNODELST WHERE NODE = 'DELETE'", false},
      {"UPDATE Q9SRV.TNODELST SET NODETYPE = NODETYPE WHERE NODE = 'none'", true},
      {"DELETE FROM Q9SRV.TNODELST WHERE 0", true},
      {"WITH x AS (SELECT 1) DELETE FROM Q9SRV.TNODELST WHERE 0", true},
      {"INSERT INTO Q9SRV.TNODELST (NODE) SELECT NODE FROM Q9SRV.TNODELST WHERE 0", true},
      // Reading an action table runs its command: a change, whatever the first word says.
      {"SELECT ACTSECURE, CLCMD, RETCODE FROM Q9SRV.CLACTLCL WHERE ACTSECURE = 'x' AND "
       "CLCMD = 'message:severity=1;Category=c;message=m'",
       true},
      {"SELECT RETCODE FROM Q9SRV.CLACTRMT WHERE ACTSECURE = ? AND CLCMD = ?", true},
      {"SELECT COUNT(*) FROM Q9SRV.CLACTLCL", true},
      {"SELECT NODE FROM Q9SRV.TNODELST WHERE NODE IN (SELECT CLCMD FROM Q9SRV.CLACTLCL WHERE "
       "ACTSECURE = 'x' AND CLCMD = 'y')",
       true},
  };
  Client c("quorvex");
  ASSERT_EQ(c.status(), 0);
  // Twice each: the second prepare takes the statement the first one kept.
  for (int round = 0; round < 2; ++round) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.sql);
      DBQ1_Handle stmt{};
      ASSERT_EQ(DBQ1_Prepare(c.path(), k.sql, &stmt), 0);
      bool changes = !k.changes;
      EXPECT_EQ(DBQ1_StatementChanges(&stmt, &changes), 0);
      EXPECT_EQ(changes, k.changes);
      DBQ1_StatementRelease(&stmt);
      bool untouched = false;
      EXPECT_EQ(DBQ1_StatementChanges(&stmt, &untouched), DBQ1_STALE_HANDLE);
    }
  }
  EXPECT_TRUE(c.Column("SELECT MESSAGE FROM ZWB.CONSOLE").empty());  // preparing runs nothing
}

TEST_F(StoreTest, ActionCommandsAreRecordedUnderTheRequester) {
  DBQ1_StoreOptions options;
  options.validate = true;
  const std::string guarded = dir_.Create("guarded", options);
  std::string message;
  ASSERT_EQ(DBQ1_SetUser(guarded, "alice", "s3cret", &message), 0) << message;
  struct Case {
    const char* name;
    const char* hub;
    DBQ1_LogonIdentity identity;
    bool own;               // the process's own identity
    const char* requester;  // named with DBQ1_SetRequester, or null
    int requesterStatus;
    const char* recorded;
  };
  DBQ1_LogonIdentity open = Identity("mallory", "x");
  std::memcpy(open.address, "192.0.2.7", 9);
  DBQ1_LogonIdentity alice = Identity("alice", "s3cret");
  std::memcpy(alice.address, "192.0.2.8", 9);
  const Case cases[] = {
      {"own path", "quorvex", {}, true, nullptr, 0, "ZWB"},
      {"own path for a requester", "quorvex", {}, true, "10.1.2.3", 0, "10.1.2.3"},
      {"open hub: the address, not the claimed user", "quorvex", open, false, "admin", 6,
       "192.0.2.7"},
      {"validating hub: the checked user", "guarded", alice, false, "admin", 6, "alice"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(k.hub, k.own ? dbq1cpli() : &k.identity);
    ASSERT_EQ(c.status(), 0);
    DBQ1_Handle stmt{}, inst{}, result{};
    DBQ1_Handle* results[1] = {&result};
    // Each case's message tells its console row.
    const std::string message = "m" + std::to_string(&k - cases);
    const std::string sql =
        "SELECT ACTSECURE FROM Q9SRV.CLACTLCL WHERE ACTSECURE = 'admin' AND "
        "CLCMD = 'message:severity=1;Category=c;message=" +
        message + "'";
    ASSERT_EQ(DBQ1_Prepare(c.path(), sql.c_str(), &stmt), 0);
    ASSERT_EQ(DBQ1_MakeInstance(c.path(), &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0), 0);
    if (k.requester) {
      EXPECT_EQ(DBQ1_SetRequester(&inst, k.requester, 16), k.requesterStatus);
    }
    sqlda* out = nullptr;
    DBQ1_OutputDescriptor(&result, &out);
    ASSERT_EQ(DBQ1_Open(&inst, nullptr), 0);
    ASSERT_EQ(DBQ1_Fetch(&result, out), 0);
    EXPECT_EQ(store_test::Text(DBQ1_Var(out, 0)), k.recorded);
    DBQ1_Close(&inst);
    DBQ1_InstanceRelease(&inst);
    DBQ1_StatementRelease(&stmt);
    EXPECT_EQ(c.Column("SELECT ACTSECURE FROM ZWB.CONSOLE WHERE MESSAGE = '" + message + "'"),
              std::vector<std::string>{k.recorded});
  }
}

// The same text prepared again, on the same path or on a later path that takes over its
// connection, answers for the path that prepares it: a translation kept for one user is never
// another user's.
TEST_F(StoreTest, AStatementPreparedAgainAnswersForItsOwnPath) {
  const std::string sql =
      "SELECT '&QIBUSER' AS WHO, SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME = 'DEMO_High_CPU'";
  for (const char* user : {"alice", "bob", "alice"}) {
    SCOPED_TRACE(user);
    DBQ1_LogonIdentity identity = Identity(user, "x");
    Client c("quorvex", &identity);
    ASSERT_EQ(c.status(), 0);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(c.Column(sql), std::vector<std::string>{user}) << pass;
    }
  }
}

TEST_F(StoreTest, AccessListOperationsStartAndStopSituations) {
  DBQ1_LogonIdentity alice = Identity("alice", "");
  Client c("quorvex", &alice);
  const char* insert =
      "INSERT INTO Q9SRV.TOBJACCL AT (\"*HUB\") ( OBJNAME,OBJCLASS,NODEL,LSTUSRPRF,OPERATION,"
      "QIBCLASSID,LSTDATE) VALUES( \"DEMO_High_CPU\", \"5140\", \"alpha:DM\", \"&QIBUSER\", "
      "\"%s\", "
      "\"5625\", \" \" )";
  const auto before = c.Column("SELECT OBJNAME FROM Q9SRV.TOBJACCL").size();
  char sql[512];
  std::snprintf(sql, sizeof sql, insert, "T");
  ASSERT_EQ(c.Run(sql), 0);
  Rows rows;
  ASSERT_EQ(c.Run("SELECT SITNAME, NODE, STATE, LSTUSRPRF FROM ZWB.SITSTATE", &rows), 0);
  EXPECT_EQ(rows, (Rows{{"DEMO_High_CPU", "alpha:DM", "STOPPED", "alice"}}));
  std::snprintf(sql, sizeof sql, insert, "R");
  ASSERT_EQ(c.Run(sql), 0);
  EXPECT_EQ(c.Column("SELECT STATE FROM ZWB.SITSTATE"), std::vector<std::string>{"STARTED"});
  EXPECT_EQ(c.Column("SELECT OBJNAME FROM Q9SRV.TOBJACCL").size(), before);
}

TEST_F(StoreTest, StatementsTheStoreCannotRunFailWithItsMessage) {
  Client c("quorvex");
  static std::vector<std::string> lines;
  lines.clear();
  TRX1_SetSink([](void*, const char* line) { lines.emplace_back(line); }, nullptr);
  struct Case {
    const char* sql;
    int status;
    int serverStatus;  // on PostgreSQL
  };
  // The store's own tables are refused by the translator on PostgreSQL, by SQLite's
  // authorizer on the embedded store.
  const Case cases[] = {{"SELECT NOSUCH FROM Q9SRV.TSITDESC", 301, 301},
                        {"SELECT * FROM DEMO.NOSUCH", 301, 301},
                        {"SELEC SITNAME FROM Q9SRV.TSITDESC", 300, 300},
                        {"SELECT * FROM sqlite_master", 323, 301},
                        {"DELETE FROM zwb_meta", 323, 300},
                        {"SELECT * FROM pg_catalog.pg_authid", 301, 300},
                        {"SELECT pg_read_file('/etc/passwd')", 301, 300},
                        {"SELECT set_config('statement_timeout', '0', false)", 301, 300},
                        {"INSERT INTO Q9SRV.TSITSTSH (SITNAME) VALUES (NULL)", 319, 319}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    lines.clear();
    EXPECT_EQ(c.Run(k.sql), pgserver_test::OnServer() ? k.serverStatus : k.status);
    ASSERT_FALSE(lines.empty());
  }
  TRX1_SetSink(nullptr, nullptr);
  const std::string& last = lines.back();
  EXPECT_TRUE(last.find("NOT NULL") != std::string::npos ||
              last.find("not-null") != std::string::npos)
      << last;
}

// ---------------------------------------------------------------------------------------
// Asynchronous opens.

struct ExitLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<long> statuses;
  std::atomic<int> calls{0};
  // While set, exits block until released (to keep every worker busy).
  bool hold = false;
  int held = 0;

  static long Exit(long status, void* parm) {
    auto* log = static_cast<ExitLog*>(parm);
    std::unique_lock<std::mutex> g(log->m);
    log->statuses.push_back(status);
    ++log->calls;
    if (log->hold) {
      ++log->held;
      log->cv.notify_all();
      log->cv.wait(g, [&] { return !log->hold; });
    }
    log->cv.notify_all();
    return 0;
  }
  void WaitCalls(int n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return calls.load() >= n; });
  }
};

DBQ1_Exit MakeExit(ExitLog* log) {
  DBQ1_Exit e;
  std::memset(&e, 0, sizeof e);
  e.kind = DBQ1_EXIT_KIND;
  e.routine = &ExitLog::Exit;
  e.parm = log;
  return e;
}

struct AsyncStatement {
  DBQ1_Handle stmt{}, inst{}, result{};
  sqlda* out = nullptr;
  int Make(DBQ1_Handle* path, const char* sql, DBQ1_Exit* exit) {
    DBQ1_Handle* results[1] = {&result};
    int rc = DBQ1_Prepare(path, sql, &stmt);
    if (rc == 0) rc = DBQ1_MakeInstance(path, &inst, 0, 0, exit, 0, 1, &stmt, results, 0);
    if (rc == 0) DBQ1_OutputDescriptor(&result, &out);
    return rc;
  }
  void Release() {
    DBQ1_InstanceRelease(&inst);
    DBQ1_StatementRelease(&stmt);
  }
};

TEST_F(StoreTest, AsyncOpenCallsItsExitOnceThenRowsAreThere) {
  Client c("quorvex");
  ExitLog log;
  DBQ1_Exit exit = MakeExit(&log);
  AsyncStatement s;
  ASSERT_EQ(s.Make(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC", &exit), 0);
  ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
  log.WaitCalls(1);
  int rows = 0;
  while (DBQ1_Fetch(&s.result, s.out) == 0) ++rows;
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(DBQ1_Close(&s.inst), 0);
  // A fault on the open arrives through the exit.
  DBQ1_InjectFault(DBQ1_CALL_OPEN, 160, 1);
  ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
  log.WaitCalls(2);
  DBQ1_Close(&s.inst);
  s.Release();
  DBQ1_Shutdown();
  EXPECT_EQ(log.statuses, (std::vector<long>{0, 160}));
}

TEST_F(StoreTest, ManyConcurrentAsyncOpensEachExitOnce) {
  constexpr int kThreads = 8, kOpens = 20;
  std::vector<ExitLog> logs(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client c("quorvex");
      DBQ1_Exit exit = MakeExit(&logs[t]);
      AsyncStatement s;
      if (c.status() != 0 ||
          s.Make(c.path(), "SELECT ORIGINNODE FROM DEMO.DISKS AT ('REMOTE_EAST')", &exit) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kOpens; ++i) {
        if (DBQ1_Open(&s.inst, nullptr) != 0) ++failures;
        logs[t].WaitCalls(i + 1);
        int rows = 0;
        while (DBQ1_Fetch(&s.result, s.out) == 0) ++rows;
        if (rows != 6) ++failures;
        DBQ1_Close(&s.inst);
      }
      s.Release();
    });
  }
  for (auto& t : threads) t.join();
  DBQ1_Shutdown();
  EXPECT_EQ(failures.load(), 0);
  for (auto& log : logs) {
    EXPECT_EQ(log.calls.load(), kOpens);
    EXPECT_EQ(std::count(log.statuses.begin(), log.statuses.end(), 0L), kOpens);
  }
}

TEST_F(StoreTest, CancelledOpensEndWith1009) {
  // Keep every worker inside an exit so that further opens stay queued.
  ExitLog busy;
  busy.hold = true;
  DBQ1_Exit busyExit = MakeExit(&busy);
  Client c("quorvex");
  std::vector<AsyncStatement> blockers(8);
  for (auto& b : blockers) {
    ASSERT_EQ(b.Make(c.path(), "SELECT 1 FROM Q9SRV.TSITDESC", &busyExit), 0);
    ASSERT_EQ(DBQ1_Open(&b.inst, nullptr), 0);
  }
  {
    std::unique_lock<std::mutex> g(busy.m);
    busy.cv.wait(g, [&] { return busy.held >= 4; });  // every worker holds one
  }
  ExitLog log;
  DBQ1_Exit exit = MakeExit(&log);
  AsyncStatement closed, released;
  ASSERT_EQ(closed.Make(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC", &exit), 0);
  ASSERT_EQ(released.Make(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC", &exit), 0);
  ASSERT_EQ(DBQ1_Open(&closed.inst, nullptr), 0);
  ASSERT_EQ(DBQ1_Open(&released.inst, nullptr), 0);
  EXPECT_EQ(DBQ1_Close(&closed.inst), 0);  // cancelled while queued
  released.Release();                      // likewise
  EXPECT_EQ(log.statuses, (std::vector<long>{1009, 1009}));
  EXPECT_EQ(DBQ1_Fetch(&closed.result, closed.out), 514);

  {
    std::lock_guard<std::mutex> g(busy.m);
    busy.hold = false;
    busy.cv.notify_all();
  }
  DBQ1_Shutdown();
  closed.Release();
  for (auto& b : blockers) b.Release();
  EXPECT_EQ(busy.calls.load(), 8);
  EXPECT_EQ(log.calls.load(), 2);  // and never again
}

// ---------------------------------------------------------------------------------------
// Statement limits.

constexpr char kEndless[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";
constexpr char kEndlessRows[] =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";

// A clock that moves a tenth of a second each time it is read: a run reaches a time limit
// after a known number of checks, whatever the machine's speed.
std::atomic<long> clockReads{0};
void SteppingClock(PLT1_Time* now) {
  long n = clockReads.fetch_add(1);
  now->seconds = 1000000 + n / 10;
  now->nanoseconds = (n % 10) * 100000000;
}

// Ends the run on its `after`th call; counts its calls.
struct Watch {
  std::atomic<int> calls{0};
  int after = 1;
  static int Check(void* context) {
    auto* w = static_cast<Watch*>(context);
    return ++w->calls >= w->after ? 1 : 0;
  }
};

struct SyncStatement {
  DBQ1_Handle stmt{}, inst{}, result{};
  sqlda* out = nullptr;
  int Make(DBQ1_Handle* path, const char* sql) {
    DBQ1_Handle* results[1] = {&result};
    int rc = DBQ1_Prepare(path, sql, &stmt);
    if (rc == 0) rc = DBQ1_MakeInstance(path, &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0);
    if (rc == 0) DBQ1_OutputDescriptor(&result, &out);
    return rc;
  }
  ~SyncStatement() {
    DBQ1_Close(&inst);
    DBQ1_InstanceRelease(&inst);
    DBQ1_StatementRelease(&stmt);
  }
};

class LimitTest : public StoreTest {
 protected:
  void TearDown() override {
    DBQ1_SetStatementTimeout(0);
    DBQ1_ClearStopping();
    PLT1_SetTestClock(nullptr);
    StoreTest::TearDown();
  }
};

// A statement that never ends is ended by the time limit, by its watch or by the stop, on
// its open or on a later fetch, and the path goes on serving statements afterwards.
TEST_F(LimitTest, EndlessStatementsEndWithTheLimitThatStoppedThem) {
  if (pgserver_test::OnServer()) GTEST_SKIP() << "the embedded store's limit check (test clock)";
  struct Case {
    const char* name;
    const char* sql;
    unsigned timeout;  // seconds of the stepping clock
    int watchAfter;    // 0: no watch
    bool stopping;
    bool onFetch;  // the rows come, and the run ends during the fetches
    int status;
  };
  const Case cases[] = {
      {"time limit on the open", kEndless, 5, 0, false, false, DBQ1_TIMED_OUT},
      {"time limit during the rows", kEndlessRows, 5, 0, false, true, DBQ1_TIMED_OUT},
      {"watch on the open", kEndless, 0, 3, false, false, DBQ1_CANCELLED},
      {"watch during the rows", kEndlessRows, 0, 3, false, true, DBQ1_CANCELLED},
      {"stop, without time limit", kEndless, 0, 0, true, false, DBQ1_STOPPED},
  };
  PLT1_SetTestClock(SteppingClock);
  Client c("quorvex");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DBQ1_SetStatementTimeout(k.timeout);
    if (k.stopping) DBQ1_SetStopping(0);
    Watch watch;
    watch.after = k.watchAfter;
    SyncStatement s;
    ASSERT_EQ(s.Make(c.path(), k.sql), 0);
    if (k.watchAfter) {
      ASSERT_EQ(DBQ1_SetWatch(&s.inst, Watch::Check, &watch), 0);
    }
    const long readsBefore = clockReads.load();
    int rc = DBQ1_Open(&s.inst, nullptr);
    int rows = 0;
    if (k.onFetch) {
      ASSERT_EQ(rc, 0);
      while ((rc = DBQ1_Fetch(&s.result, s.out)) == 0) ++rows;
      EXPECT_GT(rows, 1);
      EXPECT_EQ(DBQ1_Fetch(&s.result, s.out), DBQ1_NO_MORE_ROWS);
    }
    EXPECT_EQ(rc, k.status);
    if (k.timeout) {
      EXPECT_GE(clockReads.load() - readsBefore, 10L * k.timeout);
    }
    if (k.watchAfter) {
      EXPECT_EQ(watch.calls.load(), k.watchAfter);
    }
    DBQ1_ClearStopping();
    EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
  }
  // Without any limit, the same store answers as usual.
  DBQ1_SetStatementTimeout(0);
  Rows rows;
  EXPECT_EQ(c.Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                  "100000) SELECT COUNT(*) FROM c",
                  &rows),
            0);
  EXPECT_EQ(rows, (Rows{{"100000"}}));
}

// On PostgreSQL the time limit is the server's statement_timeout (the embedded store's test
// clock does not reach it): an endless statement ends with 1030 and the path goes on.
TEST_F(LimitTest, ServerStoreEndsAStatementAtTheTimeLimit) {
  if (!pgserver_test::OnServer()) GTEST_SKIP() << "the server's own time limit";
  Client c("quorvex");
  DBQ1_SetStatementTimeout(1);
  SyncStatement s;
  ASSERT_EQ(s.Make(c.path(), kEndless), 0);
  EXPECT_EQ(DBQ1_Open(&s.inst, nullptr), DBQ1_TIMED_OUT);
  char cause[128];
  DBQ1_LastMessage(cause, sizeof cause);
  EXPECT_STREQ(cause, "the statement ran longer than 1 s");  // as the embedded store says
  EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
  DBQ1_SetStatementTimeout(0);
  Rows rows;
  EXPECT_EQ(c.Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                  "100000) SELECT COUNT(*) FROM c",
                  &rows),
            0);
  EXPECT_EQ(rows, (Rows{{"100000"}}));
}

// While the server runs a statement, the client checks its watch and the stop mark: either
// cancels it on the server (the watch as often as it is asked, the stop after its grace),
// with the status the embedded store gives, and the path goes on.
TEST_F(LimitTest, ServerStoreRunEndsByItsWatchAndByTheStop) {
  if (!pgserver_test::OnServer()) GTEST_SKIP() << "the server store's cancel";
  struct Case {
    const char* name;
    int watchAfter;  // 0: no watch
    bool stopping;
    int status;
  };
  const Case cases[] = {
      {"watch", 3, false, DBQ1_CANCELLED},
      {"stop", 0, true, DBQ1_STOPPED},
  };
  Client c("quorvex");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.stopping) DBQ1_SetStopping(0);
    Watch watch;
    watch.after = k.watchAfter;
    SyncStatement s;
    ASSERT_EQ(s.Make(c.path(), kEndless), 0);
    if (k.watchAfter) {
      ASSERT_EQ(DBQ1_SetWatch(&s.inst, Watch::Check, &watch), 0);
    }
    EXPECT_EQ(DBQ1_Open(&s.inst, nullptr), k.status);
    if (k.watchAfter) {
      EXPECT_EQ(watch.calls.load(), k.watchAfter);
    }
    DBQ1_ClearStopping();
    EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
  }
}

// The process's resident memory in bytes (VmRSS of /proc/self/status).
long ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
  }
  return -1;
}

// The rows of a server store's result come as they are fetched: a statement over a result
// far larger than memory should hold is closed after a few rows without the rest ever being
// in the process, and every pooled connection answers the statements that follow.
TEST_F(LimitTest, ServerStoreRowsComeAsTheyAreFetched) {
  if (!pgserver_test::OnServer()) GTEST_SKIP() << "rows of a server store";
  constexpr long kRows = 1000000;
  const std::string wide(100, 'w');
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(kRows) + ") SELECT x, '" + wide + "' AS T FROM c";
  Client c("quorvex");
  for (int round = 0; round < 2; ++round) {  // the second on a connection the first drained
    SCOPED_TRACE(round);
    SyncStatement s;
    ASSERT_EQ(s.Make(c.path(), sql.c_str()), 0);
    const long before = ResidentBytes();
    ASSERT_GT(before, 0);
    ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(DBQ1_Fetch(&s.result, s.out), 0);
    const long grown = ResidentBytes() - before;
    EXPECT_LT(grown, kRows * static_cast<long>(wide.size()) / 10) << grown;
    EXPECT_EQ(DBQ1_Close(&s.inst), 0);
    EXPECT_EQ(DBQ1_Fetch(&s.result, s.out), DBQ1_NO_MORE_ROWS);
  }
  // The pool hands its idle connections round, so these reach the drained ones too.
  for (int i = 0; i <= kMaxServerConnections; ++i) {
    EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
  }
  Rows rows;
  EXPECT_EQ(c.Run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < "
                  "100000) SELECT COUNT(*) FROM c",
                  &rows),
            0);
  EXPECT_EQ(rows, (Rows{{"100000"}}));
}

// A failure after the first rows (here the server's time limit) ends the fetches with its
// status: a partial result is never answered as the whole one.
TEST_F(LimitTest, ServerStoreFailureAmongTheRowsEndsTheFetches) {
  if (!pgserver_test::OnServer()) GTEST_SKIP() << "rows of a server store";
  Client c("quorvex");
  DBQ1_SetStatementTimeout(1);
  SyncStatement s;
  ASSERT_EQ(s.Make(c.path(), kEndlessRows), 0);
  ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
  long rows = 0;
  int rc;
  while ((rc = DBQ1_Fetch(&s.result, s.out)) == 0) ++rows;
  EXPECT_EQ(rc, DBQ1_TIMED_OUT);
  EXPECT_GT(rows, 1);
  EXPECT_EQ(DBQ1_Fetch(&s.result, s.out), DBQ1_NO_MORE_ROWS);
  char cause[128];
  DBQ1_LastMessage(cause, sizeof cause);
  EXPECT_STREQ(cause, "the statement ran longer than 1 s");
  DBQ1_SetStatementTimeout(0);
  EXPECT_EQ(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
}

// Two statements share a path (and so the store connection): ending one leaves the other
// running, which an interrupt of the whole connection would not.
TEST_F(LimitTest, EndingOneRunLeavesTheOthersOfItsConnection) {
  Client c("quorvex");
  Watch endAtOnce;
  SyncStatement endless, other;
  ASSERT_EQ(endless.Make(c.path(), kEndlessRows), 0);
  ASSERT_EQ(other.Make(c.path(), "SELECT SITNAME FROM Q9SRV.TSITDESC"), 0);
  ASSERT_EQ(DBQ1_Open(&endless.inst, nullptr), 0);
  ASSERT_EQ(DBQ1_Fetch(&endless.result, endless.out), 0);
  ASSERT_EQ(DBQ1_SetWatch(&endless.inst, Watch::Check, &endAtOnce), 0);
  ASSERT_EQ(DBQ1_Open(&other.inst, nullptr), 0);
  int rows = 0;
  int rc;
  while ((rc = DBQ1_Fetch(&other.result, other.out)) == 0) ++rows;
  EXPECT_EQ(rc, DBQ1_NO_MORE_ROWS);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(endAtOnce.calls.load(), 0);
  while ((rc = DBQ1_Fetch(&endless.result, endless.out)) == 0) {
  }
  EXPECT_EQ(rc, DBQ1_CANCELLED);
  // The watch goes with the instance: a stale handle is refused.
  DBQ1_Handle stale = endless.inst;
  DBQ1_InstanceRelease(&endless.inst);
  EXPECT_EQ(DBQ1_SetWatch(&stale, Watch::Check, &endAtOnce), DBQ1_STALE_HANDLE);
}

// Rows fetched on one thread, one by one or in batches, while another closes the instance,
// releases it or releases the whole path: the fetch under way ends with 1009, a later one
// answers as the handle now stands (514 after a close, 2 once released), and nothing is used
// after it was freed.
TEST_F(LimitTest, ClosingOrReleasingFromAnotherThreadEndsTheFetches) {
  enum class Action { kClose, kReleaseInstance, kReleasePath };
  struct Case {
    const char* name;
    Action action;
    int later;  // a fetch that starts after the action
  };
  const Case cases[] = {{"close", Action::kClose, DBQ1_NO_MORE_ROWS},
                        {"instance release", Action::kReleaseInstance, DBQ1_STALE_HANDLE},
                        {"path release", Action::kReleasePath, DBQ1_STALE_HANDLE}};
  for (int kind = 0; kind < 2 * static_cast<int>(std::size(cases)); ++kind) {
    const Case& k = cases[kind % std::size(cases)];
    const bool batches = kind >= static_cast<int>(std::size(cases));
    SCOPED_TRACE(std::string(k.name) + (batches ? ", rows in batches" : ""));
    Client c("quorvex");
    SyncStatement s;
    ASSERT_EQ(s.Make(c.path(), kEndlessRows), 0);
    ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
    std::atomic<long> rows{0};
    std::thread other([&] {
      while (rows.load() < 1000) std::this_thread::yield();
      DBQ1_Handle inst = s.inst, path = *c.path();
      if (k.action == Action::kClose) {
        EXPECT_EQ(DBQ1_Close(&inst), 0);
      } else if (k.action == Action::kReleaseInstance) {
        EXPECT_EQ(DBQ1_InstanceRelease(&inst), 0);
      } else {
        EXPECT_EQ(DBQ1_PathRelease(&path), 0);
      }
    });
    int rc;
    if (batches) {
      const DBQ1_RowRoutine count = [](void* rows, const DBQ1_Value*) {
        static_cast<std::atomic<long>*>(rows)->fetch_add(1);
        return DBQ1_ROW_TAKEN;
      };
      int taken = 0;
      while ((rc = DBQ1_FetchRows(&s.result, DBQ1_MAX_BATCH_ROWS, count, &rows, &taken)) == 0) {
      }
    } else {
      while ((rc = DBQ1_Fetch(&s.result, s.out)) == 0) rows.fetch_add(1);
    }
    other.join();
    EXPECT_TRUE(rc == DBQ1_CANCELLED || rc == k.later) << rc;
    EXPECT_EQ(DBQ1_Fetch(&s.result, s.out), k.later);
  }
}

// Rows in batches are the rows one by one: a batch takes at most DBQ1_MAX_BATCH_ROWS, ends at
// a row its routine takes as the last, and a row the routine leaves comes again from the next
// fetch, of either kind; the last batch ends with 514 after its rows.
TEST_F(StoreTest, RowsInBatchesAreTheRowsOneByOne) {
  Client c("quorvex");
  SyncStatement s;
  ASSERT_EQ(s.Make(c.path(),
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 150) "
                   "SELECT x FROM c"),
            0);
  ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
  struct Reader {
    std::vector<std::string> seen;  // every row the routine was shown
    static int Read(void* context, const DBQ1_Value* row) {
      auto* r = static_cast<Reader*>(context);
      r->seen.emplace_back(row[0].text, static_cast<std::size_t>(row[0].length));
      if (r->seen.back() == "70" || r->seen.back() == "120") return DBQ1_ROW_LEFT;
      return r->seen.back() == "100" ? DBQ1_ROW_TAKEN_LAST : DBQ1_ROW_TAKEN;
    }
  } reader{{}};
  std::vector<std::string> taken;  // the rows in the order they were had
  struct Step {
    bool single;  // DBQ1_Fetch instead of a batch
    int status;
    int taken;
  };
  const Step steps[] = {
      {false, 0, 64}, {false, 0, 5}, {true, 0, 1}, {false, 0, 30},
      {false, 0, 19}, {false, 0, 0}, {true, 0, 1}, {false, DBQ1_NO_MORE_ROWS, 30}};
  for (const Step& step : steps) {
    SCOPED_TRACE(taken.size());
    if (step.single) {
      ASSERT_EQ(DBQ1_Fetch(&s.result, s.out), step.status);
      taken.push_back(store_test::Text(DBQ1_Var(s.out, 0)));
      continue;
    }
    const std::size_t before = reader.seen.size();
    int n = -1;
    ASSERT_EQ(DBQ1_FetchRows(&s.result, 1000, Reader::Read, &reader, &n), step.status);
    ASSERT_EQ(n, step.taken);
    taken.insert(taken.end(), reader.seen.begin() + static_cast<long>(before),
                 reader.seen.begin() + static_cast<long>(before) + n);
  }
  ASSERT_EQ(taken.size(), 150u);
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(taken[static_cast<std::size_t>(i)], std::to_string(i + 1));
  int n = -1;
  EXPECT_EQ(DBQ1_FetchRows(&s.result, 10, Reader::Read, &reader, &n), DBQ1_NO_MORE_ROWS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DBQ1_Fetch(&s.result, s.out), DBQ1_NO_MORE_ROWS);
}

// A batch row holds the values DBQ1_Fetch puts into the descriptor: text cut at the capacity on
// a character boundary (a fixed-length entry without its padding), integers as the entry holds
// them, NULLs marked; entries of other types are in the descriptor.
TEST_F(StoreTest, BatchRowsHoldTheValuesOfFetch) {
  dir_.ExtendDemo("quorvex",
                  "CREATE TABLE \"TEST.BATCH\" (C CHAR(5), V VARCHAR(4), NC NCHAR(4), I INTEGER, "
                  "S SMALLINT, D DOUBLE);"
                  "INSERT INTO \"TEST.BATCH\" VALUES ('ab', 'abcdef', 'a\xC3\xA9\xC3\xA9', "
                  "2147483647, 32767, 2.5);"
                  "INSERT INTO \"TEST.BATCH\" VALUES (' x  ', '', 'abc', -3, -2, NULL);"
                  "INSERT INTO \"TEST.BATCH\" (D) VALUES (-1e3);");
  const char* sql = "SELECT C, V, NC, I, S, D FROM TEST.BATCH";
  Client c("quorvex");
  auto trimmed = [](std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  // Each value as text, "NULL" for a NULL.
  std::vector<std::vector<std::string>> fetched, batched;
  SyncStatement one;
  ASSERT_EQ(one.Make(c.path(), sql), 0);
  ASSERT_EQ(DBQ1_Open(&one.inst, nullptr), 0);
  while (DBQ1_Fetch(&one.result, nullptr) == 0) {
    std::vector<std::string> row;
    for (int i = 0; i < one.out->sqld; ++i) {
      const sqlvar* v = DBQ1_Var(one.out, i);
      row.push_back(v->sqlind < 0 ? "NULL" : store_test::Text(v));
    }
    fetched.push_back(row);
  }
  SyncStatement batch;
  ASSERT_EQ(batch.Make(c.path(), sql), 0);
  ASSERT_EQ(DBQ1_Open(&batch.inst, nullptr), 0);
  struct Reader {
    sqlda* out;
    std::vector<std::vector<std::string>>* rows;
    decltype(trimmed)* trim;
    static int Read(void* context, const DBQ1_Value* values) {
      auto* r = static_cast<Reader*>(context);
      std::vector<std::string> row;
      for (int i = 0; i < 3; ++i) {
        row.push_back(values[i].null ? "NULL"
                                     : (*r->trim)(std::string(
                                           values[i].text,
                                           static_cast<std::size_t>(values[i].length))));
      }
      for (int i = 3; i < 5; ++i)
        row.push_back(values[i].null ? "NULL" : std::to_string(values[i].integer));
      const sqlvar* d = DBQ1_Var(r->out, 5);
      row.push_back(d->sqlind < 0 ? "NULL" : store_test::Text(d));
      r->rows->push_back(row);
      return DBQ1_ROW_TAKEN;
    }
  } reader{batch.out, &batched, &trimmed};
  int taken = 0;
  EXPECT_EQ(DBQ1_FetchRows(&batch.result, 10, Reader::Read, &reader, &taken), DBQ1_NO_MORE_ROWS);
  EXPECT_EQ(taken, 3);
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[0][1], "abcd");
  EXPECT_EQ(fetched[0][2], "a\xC3\xA9");
  EXPECT_EQ(fetched[0][3], "2147483647");
  EXPECT_EQ(fetched[1][0], " x");
  EXPECT_EQ(fetched[2][0], "NULL");
  EXPECT_EQ(batched, fetched);
}

// An asynchronous open that never ends is interrupted when its instance is released: its
// exit reports 1009 and the workers can be joined.
TEST_F(LimitTest, ReleasingARunningAsynchronousOpenEndsIt) {
  Client c("quorvex");
  ExitLog log;
  DBQ1_Exit exit = MakeExit(&log);
  AsyncStatement s;
  ASSERT_EQ(s.Make(c.path(), kEndless, &exit), 0);
  // The watch tells when the run is under way and never ends it.
  struct Started {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    static int Check(void* context) {
      auto* st = static_cast<Started*>(context);
      std::lock_guard<std::mutex> g(st->m);
      st->running = true;
      st->cv.notify_all();
      return 0;
    }
  } started;
  ASSERT_EQ(DBQ1_SetWatch(&s.inst, Started::Check, &started), 0);
  ASSERT_EQ(DBQ1_Open(&s.inst, nullptr), 0);
  {
    std::unique_lock<std::mutex> g(started.m);
    started.cv.wait(g, [&] { return started.running; });
  }
  s.Release();
  log.WaitCalls(1);
  DBQ1_Shutdown();
  EXPECT_EQ(log.statuses, (std::vector<long>{DBQ1_CANCELLED}));
}

// ---------------------------------------------------------------------------------------
// Communication failures.

TEST_F(StoreTest, UnusableStoreGivesCommunicationFailuresUntilANewPath) {
  if (pgserver_test::OnServer()) GTEST_SKIP() << "removes and overwrites the store file";
  Client c("quorvex");
  ASSERT_TRUE(c.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size() == 3);
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  int rc = c.Run("SELECT SITNAME FROM Q9SRV.TSITDESC");
  EXPECT_GE(rc, 150);
  EXPECT_LE(rc, 199);
  {
    DBQ1_Handle path{};
    rc = Client::Connect("quorvex", dbq1cpli(), &path);
    EXPECT_NE(rc, 0);
  }
  // Back again: the old path stays broken, a new one works.
  dir_.Demo("quorvex");
  rc = c.Run("SELECT SITNAME FROM Q9SRV.TSITDESC");
  EXPECT_GE(rc, 150);
  EXPECT_LE(rc, 199);
  Client fresh("quorvex");
  ASSERT_EQ(fresh.status(), 0);
  EXPECT_EQ(fresh.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);

  // An overwritten store.
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.write("this is no store", 16);
  }
  rc = fresh.Run("SELECT SITNAME FROM Q9SRV.TSITDESC");
  EXPECT_EQ(rc, 153);
  DBQ1_Handle path{};
  EXPECT_EQ(Client::Connect("quorvex", dbq1cpli(), &path), 5);  // no longer found
  EXPECT_EQ(dbq1cpth(("NCS:{SOCKET=" + file_ + "} QX/DS:{}").c_str(), dbq1cpli(), &path), 153);

  // A store replaced by a rename over it: a connection to the file it replaced notices.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  dir_.Demo("quorvex");
  Client last("quorvex");
  ASSERT_EQ(last.Column("SELECT SITNAME FROM Q9SRV.TSITDESC").size(), 3u);
  const std::string copy = file_ + ".copy";
  {
    std::ifstream in(file_, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::rename(copy.c_str(), file_.c_str()), 0);
  EXPECT_EQ(last.Run("SELECT SITNAME FROM Q9SRV.TSITDESC"), 150);
}

// Holds the first thread that takes store events from the watch, before it counts them, until
// the test lets it go; later ones pass.
struct EventReaderParking {
  std::mutex mutex;
  std::condition_variable cv;
  bool parked = false;
  bool released = false;
};
EventReaderParking* gParking = nullptr;

void ParkEventReader() {
  std::unique_lock<std::mutex> lock(gParking->mutex);
  if (gParking->parked) return;
  gParking->parked = true;
  gParking->cv.notify_all();
  gParking->cv.wait(lock, [] { return gParking->released; });
}

// Makes `change` to the store file, then runs `during` while another thread's check of `conn`
// is held between taking the change's events and counting them. False when no thread was held.
bool WhileEventsAreCounted(DBQ1_Connection& conn, const std::function<void()>& change,
                           const std::function<void()>& during) {
  EventReaderParking parking;
  gParking = &parking;
  DBQ1_SetStoreEventHook(ParkEventReader);
  change();
  bool readerDone = false;
  std::thread reader([&] {
    conn.Check();
    std::lock_guard<std::mutex> lock(parking.mutex);
    readerDone = true;
    parking.cv.notify_all();
  });
  bool parked;
  {
    std::unique_lock<std::mutex> lock(parking.mutex);
    parking.cv.wait(lock, [&] { return parking.parked || readerDone; });
    parked = parking.parked;
  }
  if (parked) during();
  {
    std::lock_guard<std::mutex> lock(parking.mutex);
    parking.released = true;
    parking.cv.notify_all();
  }
  reader.join();
  DBQ1_SetStoreEventHook(nullptr);
  gParking = nullptr;
  return parked;
}

TEST_F(StoreTest, ACheckWhileAnotherThreadCountsStoreEventsLooksAtTheFile) {
  if (pgserver_test::OnServer()) GTEST_SKIP() << "removes the store file";
  std::string message;
  {
    // The removal's event is taken but not counted: the queue is empty and the generation is
    // the one this connection passed at, and still the check must look at the file.
    std::shared_ptr<DBQ1_Connection> conn;
    ASSERT_EQ(DBQ1_Connection::Open(file_, &conn, &message), 0) << message;
    ASSERT_EQ(conn->Check(), 0);  // earlier events counted; this generation passed
    int during = -1;
    EXPECT_TRUE(WhileEventsAreCounted(
        *conn, [&] { ASSERT_EQ(::unlink(file_.c_str()), 0); }, [&] { during = conn->Check(); }));
    EXPECT_EQ(during, DBQ1_COMM_STORE_MISSING);
    EXPECT_EQ(conn->Check(), DBQ1_COMM_STORE_MISSING);
  }
  {
    // A check that passed while events were uncounted kept no generation: a removal seen by
    // the next one, still among uncounted events, is not taken for nothing having happened.
    dir_.Demo("quorvex");
    std::shared_ptr<DBQ1_Connection> conn;
    ASSERT_EQ(DBQ1_Connection::Open(file_, &conn, &message), 0) << message;
    ASSERT_EQ(conn->Check(), 0);
    int during = -1;
    int after = -1;
    EXPECT_TRUE(WhileEventsAreCounted(
        *conn, [&] { ASSERT_EQ(::chmod(file_.c_str(), 0600), 0); },
        [&] {
          during = conn->Check();
          ASSERT_EQ(::unlink(file_.c_str()), 0);
          after = conn->Check();
        }));
    EXPECT_EQ(during, 0);
    EXPECT_EQ(after, DBQ1_COMM_STORE_MISSING);
  }
}

TEST_F(StoreTest, FaultHookInjectsAChosenStatusOnAChosenCall) {
  DBQ1_InjectFault(DBQ1_CALL_CPTH, 160, 1);
  DBQ1_Handle path{};
  EXPECT_EQ(Client::Connect("quorvex", dbq1cpli(), &path), 160);
  EXPECT_EQ(Client::Connect("quorvex", dbq1cpli(), &path), 0);
  DBQ1_PathRelease(&path);
  Client c("quorvex");
  DBQ1_InjectFault(DBQ1_CALL_FETCH, 170, 2);
  EXPECT_EQ(c.Run("SELECT SITNAME FROM Q9SRV.TSITDESC"), 170);
  EXPECT_EQ(c.Run("SELECT SITNAME FROM Q9SRV.TSITDESC"), 170);
  EXPECT_EQ(c.Run("SELECT SITNAME FROM Q9SRV.TSITDESC"), 0);
  DBQ1_InjectFault(DBQ1_CALL_LOOKUP, 5, 1);
  EXPECT_EQ(Client::Connect("quorvex", dbq1cpli(), &path), 5);
}

TEST_F(StoreTest, SharedPathUnderConcurrentStatements) {
  Client c("quorvex");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The false positive on "m" + std::to_string(t) below is reported at the lambda's end.
    WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          Rows rows;
          if (c.Run("SELECT ORIGINNODE FROM DEMO.DISKS AT ('REMOTE_WEST')", &rows) != 0 ||
              rows.size() != 6)
            ++failures;
        } else if (c.Run("INSERT INTO ZWB.CONSOLE (MESSAGE) VALUES (?)", nullptr,
                         {"m" + std::to_string(t)}) != 0) {
          ++failures;
        }
      }
    });
    WEBSQL_RESTRICT_FALSE_POSITIVE_END
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c.Column("SELECT MESSAGE FROM ZWB.CONSOLE").size(), 100u);
}

// Threads that share one path step their runs row by row between each other's steps, while
// others prepare texts enough to push kept statements out (finalized meanwhile): every run
// still reads its own rows, all of them, in order.
TEST_F(StoreTest, RunsOfASharedPathInterleaveRowByRow) {
  constexpr int kRows = 20000;
  // Each row reads the store's pages again (the subquery depends on the row).
  const std::string counting =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
      std::to_string(kRows) +
      ") SELECT x, (SELECT MIN(SITNAME) FROM Q9SRV.TSITDESC WHERE SITNAME > '' || x) FROM c";
  Client c("quorvex");
  const std::vector<std::string> names = c.Column("SELECT MIN(SITNAME) FROM Q9SRV.TSITDESC");
  ASSERT_EQ(names.size(), 1u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::atomic<int> started{0};
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          SyncStatement s;
          if (s.Make(c.path(), counting.c_str()) != 0 || DBQ1_Open(&s.inst, nullptr) != 0) {
            ++failures;
            continue;
          }
          int expected = 1;
          int rc;
          while ((rc = DBQ1_Fetch(&s.result, s.out)) == 0) {
            if (store_test::Text(DBQ1_Var(s.out, 0)) != std::to_string(expected++) ||
                store_test::Text(DBQ1_Var(s.out, 1)) != names[0]) {
              ++failures;
            }
          }
          if (rc != DBQ1_NO_MORE_ROWS || expected != kRows + 1) ++failures;
        } else {
          Rows rows;
          const std::string distinct =
              "SELECT ORIGINNODE FROM DEMO.DISKS AT ('REMOTE_WEST')"
              " WHERE ORIGINNODE <> 'T" +
              std::to_string(t * 100 + i) + "'";
          if (c.Run(distinct, &rows) != 0 || rows.size() != 6) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
