/*
 * Drives statement objects through logon, create, open, fetch and close against small test stores,
 * and checks both the returned statuses and the traffic underneath. A fixture makes a store and a
 * hub for it. A probe then counts the client calls and injects failures, and a trace collector
 * captures the log lines. The hub is the shared state: the first logon teaches it the server path,
 * node and validation setting, later statements share its global path, and a communication failure
 * makes it forget them. Call counts are therefore meaningful only relative to where the probe was
 * made or last reset.
 */
#include "dataserver/zwbdsr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "hub/zwbhub.h"
#include "service/zwbssrv.h"
#include "support/pgserver.h"
#include "support/gcc_warnings.h"
#include "support/zwbdsr_fixture.h"

namespace {

using zwbdsr_test::ClientProbe;
using zwbdsr_test::StoreDir;
using zwbdsr_test::TraceLines;

// The statement texts are writable arrays because the request classes take a char*, to which a
// string literal does not convert.
char kNodes[] = "SELECT NODE, NODETYPE FROM Q9SRV.TNODELST WHERE NODELIST = \"*HUB\"";
char kNoRows[] = "SELECT NODE FROM Q9SRV.TNODELST WHERE NODELIST = \"*NONE*\"";
// Two markers, so valid parameter indexes are 0 and 1. The state and conversion tests both rely on
// there being at least one bindable entry.
char kTwoParms[] = "SELECT NODE FROM Q9SRV.TNODELST WHERE NODELIST = ? OR LSTUSRPRF = ?";

// Each test runs with gAnchor null, so that nothing left there by the process takes part in the
// hub's behaviour, and the previous value comes back in TearDown. The store directory is a member,
// so it outlives the hubs, which are locals of the test bodies.
class DataServer : public ::testing::Test {
 protected:
  void SetUp() override {
    savedAnchor_ = gAnchor;
    gAnchor = nullptr;
  }
  void TearDown() override { gAnchor = savedAnchor_; }

  // A store named `name` and a hub for it (looked up as "ip:<name>").
  std::unique_ptr<WSQL_Hub> hubFor(const std::string& name, const DBQ1_StoreOptions& options = {}) {
    // Only the latest store's file name is kept. A test that adds users must call addUser after
    // the hubFor of the same case, or the user goes into the previous case's store.
    storeFile_ = stores_.create(name, options);
    return std::make_unique<WSQL_Hub>(("ip:" + name).c_str(), "websql", name.c_str(), nullptr);
  }

  StoreDir stores_;
  std::string storeFile_;
  WSQL_Anchor* savedAnchor_ = nullptr;
};

// The first logon on an unknown hub costs one lookup, one path creation and two attribute reads.
// The results are stored in the hub, which is why the second logon further down costs none of
// them.
TEST_F(DataServer, FirstLoginLooksUpOnceAndLearnsTheHub) {
  auto hub = hubFor("first");
  ClientProbe probe;
  TraceLines trace(TRX1_DETAIL | TRX1_STATE | TRX1_ERROR);

  DS_SQLSelect select(hub.get(), kNodes);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  EXPECT_EQ(select.CurrentState(), DS_SQLRequest::SQL_CONNECTED);
  EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_GET_ATTRIBUTES), 2);
  EXPECT_NE(hub->getServerPath(), nullptr);
  // The twelve characters compared are exactly the prefix; the rest of the address differs from
  // run to run and is not checked.
  EXPECT_EQ(strncmp(hub->getServerPath(), "NCS:{SOCKET=", 12), 0);
  EXPECT_STREQ(hub->getNodeID(), "HUB_FIRST");
  EXPECT_EQ(hub->getGlobalState(), DS_SQLRequest::SQL_CONNECTED);
  EXPECT_EQ(hub->getValidate(), WSQL_VALIDATE_NO);
  EXPECT_TRUE(hub->isHubNLS());
  EXPECT_EQ(hub->getTRVVersion(), 630);
  EXPECT_TRUE(trace.any("Initialize hub validate attribute =1"));
  EXPECT_TRUE(trace.any("Path to TRV ip:first(HUB_FIRST) set to NCS:{SOCKET="));

  // A second statement shares the path: no lookup, no new path, no attribute reads.
  probe.reset();
  // The first statement is still alive and connected here, so two statements are on the one global
  // path at the same time.
  DS_SQLSelect second(hub.get(), kNodes);
  second.useGlobalPath();
  ASSERT_EQ(second.login(0), 0);
  EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 0);
  EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 0);
  EXPECT_EQ(probe.calls(DBQ1_CALL_GET_ATTRIBUTES), 0);
  EXPECT_EQ(second.CurrentState(), DS_SQLRequest::SQL_CONNECTED);
}

// The lookup count of 1 is the point: a failed lookup is final for this login, unlike a
// communication failure on a path whose address was already known. No path creation is tried
// without an address.
TEST_F(DataServer, FailedLookupEndsTheLoginWithoutRetry) {
  WSQL_Hub hub("ip:nosuchhub", "websql", "x", nullptr);
  ClientProbe probe;
  TraceLines trace(TRX1_ERROR);
  DS_SQLSelect select(&hub, kNodes);
  select.useGlobalPath();
  EXPECT_EQ(select.login(0), DS_LOOKUP_FAILED);
  EXPECT_EQ(select.CurrentState(), DS_SQLRequest::SQL_IDLE);
  EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 0);
  EXPECT_EQ(hub.getServerPath(), nullptr);
  EXPECT_TRUE(trace.any("Error : DBQ1_LbLookup failed for hub ip:nosuchhub; rc = "));
}

// Here the lookup call itself succeeds, hence "rc = 0" in the trace, but brings back no address.
// The login must report that as DS_LOOKUP_FAILED rather than go on with nothing to connect to.
TEST_F(DataServer, LookupWithoutEntriesIsNotFound) {
  auto hub = hubFor("empty");
  ClientProbe probe;
  probe.fail(DBQ1_CALL_LOOKUP, DBQ1_FAULT_NO_ENTRIES, 1);
  TraceLines trace(TRX1_ERROR);
  DS_SQLSelect select(hub.get(), kNodes);
  select.useGlobalPath();
  EXPECT_EQ(select.login(0), DS_LOOKUP_FAILED);
  EXPECT_EQ(select.CurrentState(), DS_SQLRequest::SQL_IDLE);
  EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 0);
  EXPECT_EQ(hub->getServerPath(), nullptr);
  EXPECT_TRUE(trace.any("Error : DBQ1_LbLookup failed for hub ip:empty; rc = 0"));
}

// The cases sit on both edges of the communication range: 149 and 200 leave the hub alone, 150 and
// 199 drop it. A drop resets four things together: the global state, the path handle, the server
// path and the validation setting.
TEST_F(DataServer, OnlyCommunicationStatusesDropTheGlobalPath) {
  const struct {
    int status;
    bool drops;
  } cases[] = {{2, false}, {149, false}, {150, true}, {199, true}, {200, false}, {514, false}};
  // The counter gives every case its own store and hub, so a path dropped by one case cannot
  // influence the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto hub = hubFor("status" + std::to_string(n++));
    // A plain request with no statement text is enough to log on; its only task here is to make
    // the hub build its global path.
    DS_SQLRequest logon(hub.get(), nullptr);
    logon.useGlobalPath();
    ASSERT_EQ(logon.login(0), 0);
    // The return value is 0 whether or not the path was dropped, so the effect has to be read from
    // the hub's state.
    EXPECT_EQ(hub->setGlobalPathStatus(c.status), 0);
    EXPECT_EQ(hub->getGlobalState() == DS_SQLRequest::SQL_IDLE, c.drops);
    EXPECT_EQ(hub->getGlobalPathHdl()->object == nullptr, c.drops);
    EXPECT_EQ(hub->getServerPath() == nullptr, c.drops);
    EXPECT_EQ(hub->getValidate(), c.drops ? WSQL_VALIDATE_UNKNOWN : WSQL_VALIDATE_NO);
  }
}

// The process's own hub knows its facts from the local-hub record: the logon reads no
// attributes and reaches the local store through the process's own path.
TEST_F(DataServer, LocalHubLogsOnWithoutLearning) {
  std::string file = stores_.create("local");
  ASSERT_EQ(DBQ1_SetLocalStore(file.c_str()), 0);
  // The hub facts that a remote logon would read as attributes come from this record instead. It
  // is declared outside the inner block, as is the anchor, so both outlive the hub that refers to
  // them.
  WSQL_HubInfo info{};
  snprintf(info.nodeName, sizeof info.nodeName, "HUB_LOCAL");
  // The length counts the nine characters of HUB_LOCAL without the terminator.
  info.nodeNameLength = 9;
  info.hubFlags = 0x110;
  info.trvVersion = 630;
  info.trvBuild = 7;
  WSQL_Anchor anchor{};
  anchor.hubInfo = &info;
  {
    WSQL_Hub hub("local", "soap", "HUB_LOCAL", nullptr);
    // The hub gets its local record and its server path before any logon, so the login has nothing
    // to look up and nothing to learn.
    hub.setLocalHub(WSQL_LocalHubOf(&anchor));
    hub.setServerPath("local", "HUB_LOCAL");
    EXPECT_STREQ(hub.getServerPath(), WSQL_LOCAL_SERVER_PATH);
    ClientProbe probe;
    DS_SQLSelect select(&hub, kNodes);
    select.useGlobalPath();
    ASSERT_EQ(select.login(DS_LOGIN_OWN_IDENTITY), 0);
    EXPECT_TRUE(select.onGlobalPath());  // validate 1: no own identity needed
    EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 0);
    EXPECT_EQ(probe.calls(DBQ1_CALL_GET_ATTRIBUTES), 0);
    // Even the local hub needs a path object; what it saves is the lookup and the attribute reads.
    EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 1);
    EXPECT_EQ(hub.getTRVBuild(), 7);
    ASSERT_EQ(select.create(0, nullptr), 0);
    ASSERT_EQ(select.open(), 0);
    EXPECT_EQ(select.fetch(), 0);
    EXPECT_EQ(select.close(), 0);
  }
  // The local store is a process-wide setting, so it is taken back for the tests that follow, and
  // only after the block above has destroyed the hub and the statement using it.
  DBQ1_SetLocalStore(nullptr);
}

// One row of the re-connect test: how many path creations fail, and what the login must then
// answer and cost.
struct ReconnectCase {
  const char* name;
  int failures;  // global path creations that fail with 160
  int wantStatus;
  int wantPaths;
  int wantLookups;
  int wantAttempts;
};

// With a remembered server path that fails, login drops it, looks the hub up again and makes one
// more attempt. With one failure that gives two path creations and status 0; with two failures the
// second 160 is returned, and the counts are the same because there is no third attempt.
TEST_F(DataServer, CommunicationFailureReconnectsExactlyOnce) {
  const ReconnectCase cases[] = {
      {"second pass succeeds", 1, 0, 2, 1, 1},
      {"second failure is returned", 2, 160, 2, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = hubFor("recon" + std::to_string(n++));
    // The server path is known (as after an earlier logon), the global path is not.
    {
      char const* nodeId = nullptr;
      char const* address = nullptr;
      int count = 1;
      DBQ1_Lookup* lookup = nullptr;
      // This lookup is made by the test before the probe exists, so the one lookup expected below
      // belongs to the re-connect alone.
      ASSERT_EQ(DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, hub->getTRVName(), nullptr, nullptr, nullptr,
                              nullptr, &nodeId, &address, &count, &lookup),
                0);
      // The path is set under the hub's lock, as it is state shared by all statements of the hub.
      // The lookup that supplied address and nodeId is destroyed only after they have been handed
      // over.
      PLT1_GetLock(hub->getLock());
      hub->setServerPath(address, nodeId);
      PLT1_ReleaseLock(hub->getLock());
      DBQ1_DestroyLbLookup(lookup);
    }
    ASSERT_NE(hub->getServerPath(), nullptr);

    ClientProbe probe;
    probe.fail(DBQ1_CALL_CPTH, 160, c.failures);
    TraceLines trace(TRX1_DETAIL | TRX1_STATE | TRX1_ERROR);
    DS_SQLSelect select(hub.get(), kNodes);
    select.useGlobalPath();
    EXPECT_EQ(select.login(0), c.wantStatus);
    EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), c.wantPaths);
    EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), c.wantLookups);
    // The trace line is counted, not just searched for, so that a second re-connect attempt would
    // be noticed even if the final status were the same.
    EXPECT_EQ(trace.count("Attempting re-connect to hub " + std::string(hub->getTRVName()) +
                          " for status 160"),
              c.wantAttempts);
    EXPECT_EQ(select.CurrentState(),
              c.wantStatus == 0 ? DS_SQLRequest::SQL_CONNECTED : DS_SQLRequest::SQL_IDLE);
  }
}

// The counterpart of the re-connect test: here the login has just looked the address up itself, so
// another lookup would bring nothing new. The 160 is returned after a single path creation, and
// the hub forgets the address so that the next login starts afresh.
TEST_F(DataServer, FailureOnAFreshLookupIsNotRetried) {
  auto hub = hubFor("fresh");
  ClientProbe probe;
  probe.fail(DBQ1_CALL_CPTH, 160, -1);
  TraceLines trace(TRX1_DETAIL | TRX1_STATE);
  DS_SQLSelect select(hub.get(), kNodes);
  select.useGlobalPath();
  EXPECT_EQ(select.login(0), 160);
  EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 1);
  EXPECT_FALSE(trace.any("Attempting re-connect"));
  EXPECT_EQ(hub->getServerPath(), nullptr);
}

// Two ways to lack language support: a server level of 399, where the validation setting ends as
// not learnt, and a current level with the language option at 0, where validation is learnt but
// the logon is still refused.
TEST_F(DataServer, HubWithoutNlsRefusesEveryLogon) {
  const struct {
    const char* name;
    int serverLevel;
    int lang;
    int wantValidate;
  } cases[] = {
      {"old server level", 399, 1, WSQL_VALIDATE_NOT_LEARNT},
      {"no language support", 630, 0, WSQL_VALIDATE_NO},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBQ1_StoreOptions options;
    options.serverLevel = c.serverLevel;
    options.lang1 = c.lang;
    auto hub = hubFor("old" + std::to_string(n++), options);
    ClientProbe probe;
    // The second round meets a hub that already has its facts from the first; the refusal must not
    // depend on the logon being the one that learns them.
    for (int round = 0; round < 2; ++round) {
      DS_SQLSelect global(hub.get(), kNodes);
      global.useGlobalPath();
      EXPECT_EQ(global.login(0), DS_HUB_NOT_NLS);
      EXPECT_EQ(global.CurrentState(), DS_SQLRequest::SQL_IDLE);
    }
    EXPECT_EQ(hub->getValidate(), c.wantValidate);
    EXPECT_FALSE(hub->isHubNLS());

    // A statement of its own: the path is made, refused and released at once.
    probe.reset();
    // The hub is known to be unusable by now, yet a statement without the global mark still
    // creates its path first. One creation matched by one release shows that the refused path does
    // not leak.
    DS_SQLSelect own(hub.get(), kNodes);
    EXPECT_EQ(own.login(0), DS_HUB_NOT_NLS);
    EXPECT_EQ(own.CurrentState(), DS_SQLRequest::SQL_IDLE);
    EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 1);
    EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 1);
    // A refusal is not a communication failure, so the hub keeps its server path.
    EXPECT_NE(hub->getServerPath(), nullptr);
  }
}

// One row of the path decision: the hub's validation, the statement's global mark and the login
// flags go in, and whether the statement gets a path of its own comes out.
struct PathChoiceCase {
  const char* name;
  bool validating;
  bool markGlobal;
  int flags;
  bool wantOwn;
};

// The rule the table spells out: a statement not marked global always gets its own path. A marked
// one shares the global path unless the hub validates and the caller passes DS_LOGIN_OWN_IDENTITY.
// On a hub that does not validate, that flag changes nothing, as the third row shows.
TEST_F(DataServer, OwnOrGlobalPathByFlagsAndValidation) {
  const PathChoiceCase cases[] = {
      {"validating hub, own identity asked", true, true, DS_LOGIN_OWN_IDENTITY, true},
      {"validating hub, global asked", true, true, 0, false},
      {"open hub, own identity asked", false, true, DS_LOGIN_OWN_IDENTITY, false},
      {"not marked global", false, false, 0, true},
      {"not marked global, validating", true, false, DS_LOGIN_OWN_IDENTITY, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DBQ1_StoreOptions options;
    options.validate = c.validating;
    auto hub = hubFor("choice" + std::to_string(n++), options);
    stores_.addUser(storeFile_, "alice", "secret");
    {
      // This request is gone before the probe starts, but the global path it made stays with the
      // hub. The path creations counted below are therefore only those of the statement's own
      // path, 1 or 0.
      DS_SQLRequest warm(hub.get(), nullptr);  // creates the global path and learns the hub
      warm.useGlobalPath();
      ASSERT_EQ(warm.login(0), 0);
    }
    EXPECT_EQ(hub->getValidate(), c.validating ? WSQL_VALIDATE_YES : WSQL_VALIDATE_NO);

    ClientProbe probe;
    DS_SQLSelect select(hub.get(), kNodes);
    zwbdsr_test::setField(select.loginId()->userid, "alice");
    zwbdsr_test::setField(select.loginId()->password, "secret");
    if (c.markGlobal) select.useGlobalPath();
    ASSERT_EQ(select.login(c.flags), 0);
    EXPECT_EQ(select.onGlobalPath(), !c.wantOwn);
    EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), c.wantOwn ? 1 : 0);
    // No attribute is read even for an own path, because the facts about the hub are shared and
    // not learnt per path.
    EXPECT_EQ(probe.calls(DBQ1_CALL_GET_ATTRIBUTES), 0);

    // The statement works on whichever path it got.
    ASSERT_EQ(select.create(0, nullptr), 0);
    ASSERT_EQ(select.open(), 0);
    EXPECT_EQ(select.fetch(), 0);
    EXPECT_EQ(select.close(), 0);
  }
}

// Marking the statement global does not rescue it: the validating hub and the flag send it to a
// path of its own, and there the wrong password counts. The login must not fall back to the global
// path.
TEST_F(DataServer, WrongPasswordOnAValidatingHubFailsTheOwnPath) {
  DBQ1_StoreOptions options;
  options.validate = true;
  auto hub = hubFor("strict", options);
  TraceLines trace(TRX1_ERROR);
  stores_.addUser(storeFile_, "alice", "secret");
  DS_SQLSelect select(hub.get(), kNodes);
  zwbdsr_test::setField(select.loginId()->userid, "alice");
  zwbdsr_test::setField(select.loginId()->password, "wrong");
  select.useGlobalPath();
  EXPECT_EQ(select.login(DS_LOGIN_OWN_IDENTITY), DBQ1_LOGON_REFUSED);
  EXPECT_EQ(select.CurrentState(), DS_SQLRequest::SQL_IDLE);
  EXPECT_NE(hub->getServerPath(), nullptr);  // not a communication failure
}

TEST_F(DataServer, PasswordsAreMaskedInEveryTraceLine) {
  DBQ1_StoreOptions options;
  options.validate = true;
  auto hub = hubFor("masked", options);
  // The third row is a wrong password, so it runs through the error trace line; the first two
  // cover the line of a successful logon.
  const struct {
    const char* password;
    const char* mask;
    bool good;
  } cases[] = {
      {"S3cr3tS3cr3tS3cr", "'xxxxxxxxxxxxxxxx'", true},
      {"Pw5Zq", "'xxxxx'", true},
      {"Zq9wX", "'xxxxx'", false},
  };
  stores_.addUser(storeFile_, "bob", "S3cr3tS3cr3tS3cr");
  stores_.addUser(storeFile_, "carol", "Pw5Zq");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    TraceLines trace(TRX1_ALL);
    {
      DS_SQLSelect select(hub.get(), kNodes);
      // The length picks the user: the sixteen-character password is bob's, and both
      // five-character ones are tried as carol, for whom only one is right.
      zwbdsr_test::setField(select.loginId()->userid, strlen(c.password) == 16 ? "bob" : "carol");
      zwbdsr_test::setField(select.loginId()->password, c.password);
      zwbdsr_test::setField(select.loginId()->address, "10.0.0.7");
      EXPECT_EQ(select.login(0) == 0, c.good);
    }
    // A successful and a refused logon write different lines with the identity in them, so the
    // masking has to be checked in each.
    const std::string marker = c.good ? "Create Path Logon '" : "Create Path Error st=";
    bool found = false;
    for (const auto& line : trace.lines()) {
      // Checked on every captured line, not only on the logon lines, since the password must not
      // appear anywhere in the trace.
      EXPECT_EQ(line.find(c.password), std::string::npos) << line;
      if (line.find(marker) != std::string::npos) {
        found = true;
        // The mask must have one x for each password character and be followed directly by the
        // client address, which shows that masking does not disturb the field after it.
        EXPECT_NE(line.find(std::string(c.mask) + " '10.0.0.7'"), std::string::npos) << line;
        // The inserted x makes a mask one character too long, which must not occur. The macro pair
        // around the check silences a compiler warning that the string insert sets off.
        WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
        EXPECT_EQ(line.find(std::string(c.mask).insert(1, "x")), std::string::npos) << line;
        WEBSQL_RESTRICT_FALSE_POSITIVE_END
      }
    }
    EXPECT_TRUE(found);
  }
}

// Every operation answers -1 (and does nothing) outside the state it needs.
TEST_F(DataServer, OperationsOutsideTheirStateAnswerMinusOne) {
  auto hub = hubFor("states");
  ClientProbe probe;
  DS_SQLSelect select(hub.get(), kTwoParms);
  char value[64];
  // Each flag says that an operation is allowed in the current state. Allowed operations are left
  // out rather than tried, because calling them would move the statement on and spoil the rest of
  // the stage.
  auto expectRefusals = [&](const char* stage, bool canCreate, bool canOpen, bool canFetch,
                            bool canBind, bool canDrop) {
    SCOPED_TRACE(stage);
    probe.reset();
    if (!canCreate) {
      EXPECT_EQ(select.create(0, nullptr), DS_WRONG_STATE);
    }
    if (!canOpen) {
      EXPECT_EQ(select.open(), DS_WRONG_STATE);
    }
    if (!canFetch) {
      // Fetching, closing and reading a column all need an open statement, so they share one flag.
      EXPECT_EQ(select.fetch(), DS_WRONG_STATE);
      EXPECT_EQ(select.close(), DS_WRONG_STATE);
      EXPECT_EQ(select.GetOutputValue(0, value), DS_WRONG_STATE);
    }
    if (!canBind) {
      EXPECT_EQ(select.setInputValue(0, "x", static_cast<short>(-1)), DS_WRONG_STATE);
      EXPECT_EQ(select.setInputValue(0, 7), DS_WRONG_STATE);
      EXPECT_EQ(select.setInputValue(0, static_cast<void const*>("x"), 1), DS_WRONG_STATE);
      EXPECT_EQ(select.cleanInputValue(0), nullptr);
    }
    if (!canDrop) {
      EXPECT_EQ(select.drop(), DS_WRONG_STATE);
    }
    // The probe was reset at the start of the stage, and only refused operations ran since. A sum
    // of 0 over all call kinds proves that they were turned away before reaching the client.
    int calls = 0;
    for (int k = 0; k < DBQ1_CALL_COUNT; ++k) calls += probe.calls(static_cast<DBQ1_Call>(k));
    EXPECT_EQ(calls, 0) << "a refused operation reached the client";
  };
  auto state = [&] { return select.CurrentState(); };

  expectRefusals("idle", false, false, false, false, false);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_IDLE);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  expectRefusals("connected", true, false, false, false, false);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_CONNECTED);
  ASSERT_EQ(select.create(0, nullptr), 0);
  // Created is the only state that allows binding, opening and dropping; an open statement has to
  // be closed before any of these.
  expectRefusals("created", false, true, false, true, true);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_CREATED);
  ASSERT_EQ(select.setInputValue(0, "*HUB", static_cast<short>(-1)), 0);
  ASSERT_EQ(select.setInputValue(1, "nobody", static_cast<short>(-1)), 0);
  ASSERT_EQ(select.open(), 0);
  expectRefusals("open", false, false, true, false, false);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_OPEN);

  ASSERT_EQ(select.fetch(), 0);
  EXPECT_EQ(select.fetch(), DS_NO_MORE_ROWS);
  // Reading past the end is repeatable and leaves the statement open: it does not close itself, so
  // close is still required.
  EXPECT_EQ(select.fetch(), DS_NO_MORE_ROWS);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_OPEN);
  EXPECT_EQ(select.close(), 0);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_CREATED);
  EXPECT_EQ(select.drop(), 0);
  EXPECT_EQ(state(), DS_SQLRequest::SQL_CONNECTED);
  // The output descriptor goes with the dropped statement, so pointers obtained from
  // getOutputSQLDA must not be kept across a drop.
  EXPECT_EQ(select.getOutputSQLDA(), nullptr);
}

TEST_F(DataServer, SelectReadsRowsIntoTheOutputDescriptor) {
  auto hub = hubFor("rows");
  DS_SQLSelect select(hub.get(), kNodes);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  EXPECT_EQ(select.getOutputSQLDA(), nullptr);
  ASSERT_EQ(select.create(0, nullptr), 0);
  sqlda* out = select.getOutputSQLDA();
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->sqld, 2);
  // The low bit of sqltype marks a nullable column, as with 496 and 497 in the bind cases, so it
  // is masked off before the type is compared.
  EXPECT_EQ(DBQ1_Var(out, 0)->sqltype & ~1u, DBQ1_T_CHAR);
  ASSERT_EQ(select.open(), 0);
  ASSERT_EQ(select.fetch(), 0);
  char node[64] = {};
  char type[8] = {};
  ASSERT_EQ(select.GetOutputValue(0, node), 0);
  ASSERT_EQ(select.GetOutputValue(1, type), 0);
  // The column is blank-padded, so the comparison includes the first blank after the name to show
  // that the value ends there.
  EXPECT_EQ(std::string(node, DBQ1_Var(out, 0)->sqllen).substr(0, 9), "HUB_ROWS ");
  EXPECT_EQ(type[0], 'M');
  // Two columns make 0 and 1 the valid indexes; an index outside them gets the same answer as a
  // wrong state.
  EXPECT_EQ(select.GetOutputValue(2, node), DS_WRONG_STATE);
  EXPECT_EQ(select.GetOutputValue(-1, node), DS_WRONG_STATE);
  EXPECT_EQ(select.fetch(), DS_NO_MORE_ROWS);
  EXPECT_EQ(select.close(), 0);

  // Closed statements may be opened again.
  ASSERT_EQ(select.open(), 0);
  EXPECT_EQ(select.fetch(), 0);
  EXPECT_EQ(select.close(), 0);

  // An empty result is not an error at open: it shows only at the first fetch, as the ordinary end
  // of rows.
  DS_SQLSelect none(hub.get(), kNoRows);
  none.useGlobalPath();
  ASSERT_EQ(none.login(0), 0);
  ASSERT_EQ(none.create(0, nullptr), 0);
  ASSERT_EQ(none.open(), 0);
  EXPECT_EQ(none.fetch(), DS_NO_MORE_ROWS);
  EXPECT_EQ(none.close(), 0);
}

// Conversion of text by parameter type, on a parameter whose type and capacity the test
// sets (the store types every marker of this statement as VARCHAR(2048)).
struct BindCase {
  const char* name;
  uint16_t type;
  // Capacity of the parameter in bytes, which limits what the conversion may write.
  uint16_t cap;
  const char* text;
  // A length of -1 means the whole text up to its terminator; otherwise it is the number of
  // characters to take.
  short length;
  int wantStatus;
  std::string wantBytes;  // first bytes of the buffer
  int wantLength;         // the entry's current length afterwards; -1: unchanged
};

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
// Gives a value's bytes as they lie in memory, so that the expected number matches the buffer on
// machines of either byte order.
template <class T>
std::string bytes(T v) {
  return bytesOf(&v, sizeof v);
}

TEST_F(DataServer, SetInputValueConvertsByParameterType) {
  auto hub = hubFor("binds");
  DS_SQLSelect select(hub.get(), kTwoParms);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  ASSERT_EQ(select.create(0, nullptr), 0);
  sqlda* in = select.getInputSQLDA();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(in->sqln, 2);
  // The loop rewrites this entry of the live descriptor to pose as each type in turn, keeping the
  // client's real buffer. That works only because no case claims more than realCap and the
  // statement is never opened.
  sqlvar* entry = DBQ1_Var(in, 0);
  const uint16_t realCap = entry->sqlcap;
  ASSERT_GE(realCap, 16);

  // Numbers take C prefixes: "0x10" gives 16 and "010" gives 8. Too large a value is cut, not
  // refused: 70000 - 65536 = 4464 for the smallint. Numeric and binary types accept only length
  // -1. Hex text becomes a number for binary sizes 1, 2 and 4; at 3 bytes the text itself is
  // copied, so "0x123" leaves "0x1".
  const BindCase cases[] = {
      {"int from whole text", 496, 4, "12", -1, 0, bytes<int32_t>(12), -1},
      {"int, hex prefix", 496, 4, "0x10", -1, 0, bytes<int32_t>(16), -1},
      {"int with a length is refused", 496, 4, "12", 2, -1, "", -1},
      {"nullable int", 497, 4, "-7", -1, 0, bytes<int32_t>(-7), -1},
      {"smallint keeps 16 bits", 500, 2, "70000", -1, 0, bytes<int16_t>(4464), -1},
      {"unsigned short", 2, 2, "65535", -1, 0, bytes<uint16_t>(65535), -1},
      {"unsigned int, octal", 1006, 4, "010", -1, 0, bytes<uint32_t>(8), -1},
      {"double", 480, 8, "2.5", -1, 0, bytes<double>(2.5), -1},
      {"float kind", 1000, 8, "-0.25", -1, 0, bytes<double>(-0.25), -1},
      {"varchar sets length", 448, 8, "abc", -1, 0, "abc", 3},
      {"varchar cut to capacity", 448, 4, "abcdefgh", -1, 0, "abcd", 4},
      {"nvarchar given length", 1018, 8, "abcdef", 2, 0, "ab", 2},
      {"char is blank-padded", 452, 6, "ab", -1, 0, "ab    ", -1},
      {"char cut to capacity", 452, 4, "abcdefgh", -1, 0, "abcd", -1},
      {"nchar padded", 1022, 5, "x", 1, 0, "x    ", -1},
      {"binary hex, 2 bytes", 1008, 2, "0x1A2B", -1, 0, bytes<uint16_t>(0x1A2B), -1},
      {"binary hex, 1 byte", 1008, 1, "0XFF", -1, 0, bytes<uint8_t>(0xFF), -1},
      {"binary hex, 4 bytes", 1008, 4, "0xDEADBEEF", -1, 0, bytes<uint32_t>(0xDEADBEEF), -1},
      {"binary, plain text copied", 1008, 2, "AB", -1, 0, "AB", -1},
      {"binary hex, 3 bytes copied", 1008, 3, "0x123", -1, 0, "0x1", -1},
      {"binary with a length refused", 1008, 2, "AB", 2, -1, "", -1},
      {"cstring copied", 460, 8, "abc", -1, 0, std::string("abc\0", 4), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.cap, realCap);
    entry->sqltype = c.type;
    entry->sqlcap = c.cap;
    entry->sqllen = static_cast<int16_t>(c.cap);
    // The filler serves as a guard: any byte the conversion does not write is still '#', including
    // the one just past the capacity.
    memset(entry->sqldata, '#', realCap);
    EXPECT_EQ(select.setInputValue(0, c.text, c.length), c.wantStatus);
    // For a refused value only the status is specified, so the buffer is not examined.
    if (c.wantStatus != 0) continue;
    EXPECT_EQ(bytesOf(entry->sqldata, c.wantBytes.size()), c.wantBytes);
    // Only the varying-length types change sqllen, to 3 for "abc" for example. For the others it
    // must still be the capacity set above.
    EXPECT_EQ(entry->sqllen, c.wantLength < 0 ? c.cap : c.wantLength);
    // Nothing is written past the capacity.
    EXPECT_EQ(static_cast<char*>(entry->sqldata)[c.cap], '#');
  }

  // Raw bytes and the integer form.
  entry->sqltype = 448;
  entry->sqlcap = 8;
  // The leading zero byte shows that the raw form goes by the given length: treated as text, this
  // value would be empty.
  const unsigned char raw[3] = {0x00, 0xFF, 0x10};
  EXPECT_EQ(select.setInputValue(0, static_cast<void const*>(raw), 3), 0);
  EXPECT_EQ(entry->sqllen, 3);
  EXPECT_EQ(memcmp(entry->sqldata, raw, 3), 0);
  // The integer form does not convert to text: it needs an integer parameter and refuses the
  // VARCHAR one, while the same call succeeds once the type is 496.
  EXPECT_EQ(select.setInputValue(0, 5), DS_WRONG_STATE);  // not a 496 parameter
  entry->sqltype = 496;
  entry->sqlcap = 4;
  EXPECT_EQ(select.setInputValue(0, 123456), 0);
  EXPECT_EQ(bytesOf(entry->sqldata, 4), bytes<int32_t>(123456));

  // cleanInputValue: bounds and what it clears.
  EXPECT_EQ(select.cleanInputValue(in->sqln), nullptr);
  EXPECT_EQ(select.cleanInputValue(-1), nullptr);
  EXPECT_EQ(select.setInputValue(in->sqln, "x", static_cast<short>(-1)), DS_WRONG_STATE);
  // Cleaning depends on the type: fixed characters become blanks, an integer becomes zero bytes,
  // and the bytes of a VARCHAR stay as they are. The buffer is filled with q before the first two
  // checks so that a missing or an unwanted write shows.
  entry->sqltype = 452;
  entry->sqllen = 4;
  memset(entry->sqldata, 'q', 4);
  EXPECT_EQ(select.cleanInputValue(0), entry);
  EXPECT_EQ(bytesOf(entry->sqldata, 4), "    ");
  entry->sqltype = 448;
  memset(entry->sqldata, 'q', 4);
  EXPECT_EQ(select.cleanInputValue(0), entry);
  EXPECT_EQ(bytesOf(entry->sqldata, 4), "qqqq");
  entry->sqltype = 496;
  EXPECT_EQ(select.cleanInputValue(0), entry);
  EXPECT_EQ(bytesOf(entry->sqldata, 4), std::string(4, '\0'));

  // Leave the entry as the client made it.
  entry->sqltype = 448;
  entry->sqlcap = realCap;
  entry->sqllen = 0;
}

TEST_F(DataServer, TransactionInsertsWhatSelectReadsBack) {
  auto hub = hubFor("txn");
  char insert[] =
      "INSERT INTO DEMO.PROCESSES (ORIGINNODE, PID, PROCNAME, CMDLINE) VALUES (?, ?, ?, ?)";
  char query[] = "SELECT PROCNAME, CMDLINE FROM DEMO.PROCESSES WHERE PID = ?";
  DS_SQLTransaction txn(hub.get(), insert);
  txn.useGlobalPath();
  ASSERT_EQ(txn.login(0), 0);
  ASSERT_EQ(txn.create(0, nullptr), 0);
  // One created statement is executed twice with fresh values. It returns to the created state
  // after each run, so it needs neither a new create nor a drop in between.
  for (int pid : {4711, 4712}) {
    ASSERT_EQ(txn.setInputValue(0, "HUB_TXN", static_cast<short>(-1)), 0);
    // The integer form is accepted only by an integer parameter, so this also shows that the
    // client typed the PID marker from its column.
    ASSERT_EQ(txn.setInputValue(1, pid), 0);
    ASSERT_EQ(txn.setInputValue(2, "websqld", static_cast<short>(-1)), 0);
    ASSERT_EQ(txn.setInputValue(3, "websqld --serve", static_cast<short>(-1)), 0);
    ASSERT_EQ(txn.executeTransaction(), 0);
    EXPECT_EQ(txn.CurrentState(), DS_SQLRequest::SQL_CREATED);
  }

  DS_SQLSelect select(hub.get(), query);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  ASSERT_EQ(select.create(0, nullptr), 0);
  // The number is bound as text here and converted by the parameter's type. The length must be -1,
  // as an explicit length is refused for integers.
  ASSERT_EQ(select.setInputValue(0, "4712", static_cast<short>(-1)), 0);
  ASSERT_EQ(select.open(), 0);
  ASSERT_EQ(select.fetch(), 0);
  sqlda* out = select.getOutputSQLDA();
  char name[64] = {};
  char cmd[512] = {};
  ASSERT_EQ(select.GetOutputValue(0, name), 0);
  ASSERT_EQ(select.GetOutputValue(1, cmd), 0);
  // The name is compared by its first seven characters, so padding after it does not matter; the
  // command line is compared at its exact current length from the descriptor.
  EXPECT_EQ(std::string(name, 7), "websqld");
  EXPECT_EQ(std::string(cmd, DBQ1_Var(out, 1)->sqllen), "websqld --serve");
  EXPECT_EQ(select.fetch(), DS_NO_MORE_ROWS);
  EXPECT_EQ(select.close(), 0);

  // A failing execution reports the failing step.
  DS_SQLTransaction bad(hub.get(), insert);
  bad.useGlobalPath();
  ASSERT_EQ(bad.login(0), 0);
  // The statement is logged on but never created, so execution stops at the first step and returns
  // that step's status.
  EXPECT_EQ(bad.executeTransaction(), DS_WRONG_STATE);
}

// One row of the failed-open test. Releases are counted twice because a path in use by a statement
// may be given back only when the statement is destroyed.
struct OpenFailCase {
  const char* name;
  bool global;
  int fault;
  DS_SQLRequest::SQLSTATE wantState;
  int wantPathReleases;      // right after the failure
  int wantReleasesAtTheEnd;  // once the statement is gone
  bool wantServerPath;
};

// After any failed open the created statement is dropped. What follows depends on the path: an own
// path is released and the statement falls back to idle, while one on the global path stays
// connected. Status 160 additionally makes the hub forget its paths, which 312 does not.
TEST_F(DataServer, FailedOpenOnOwnAndOnGlobalPath) {
  const OpenFailCase cases[] = {
      {"own path", false, 312, DS_SQLRequest::SQL_IDLE, 1, 1, true},
      {"global path", true, 312, DS_SQLRequest::SQL_CONNECTED, 0, 0, true},
      // The first logon made the global path as well (to learn the hub); both go.
      {"own path, communication", false, 160, DS_SQLRequest::SQL_IDLE, 2, 2, false},
      // The dropped global path is released once its last statement is gone.
      {"global path, communication", true, 160, DS_SQLRequest::SQL_CONNECTED, 0, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = hubFor("openfail" + std::to_string(n++));
    TraceLines trace(TRX1_ERROR);
    ClientProbe probe;
    {
      DS_SQLSelect select(hub.get(), kNodes);
      if (c.global) select.useGlobalPath();
      ASSERT_EQ(select.login(0), 0);
      ASSERT_EQ(select.create(0, nullptr), 0);
      // Discards the calls of login and create, so that the releases below come only from the
      // failed open and what follows it.
      probe.reset();
      probe.fail(DBQ1_CALL_OPEN, c.fault, 1);
      EXPECT_EQ(select.open(), c.fault);
      EXPECT_EQ(select.CurrentState(), c.wantState);
      EXPECT_EQ(probe.calls(DBQ1_CALL_INSTANCE_RELEASE), 1);  // the implicit drop
      EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), c.wantPathReleases);
      EXPECT_EQ(hub->getServerPath() != nullptr, c.wantServerPath);
      EXPECT_TRUE(trace.any("open failed. " + std::to_string(c.fault)));
    }
    // The statement has been destroyed by now. Only the last row changes, from 0 to 1: its dropped
    // global path was held by this statement and goes with it.
    EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), c.wantReleasesAtTheEnd);
  }
}

// A failed create follows the same rule as a failed open: an own path is released and the state
// returns to idle, while a statement on the global path stays connected.
TEST_F(DataServer, FailedCreateOnOwnPathReleasesIt) {
  auto hub = hubFor("createfail");
  DS_SQLSelect select(hub.get(), kNodes);
  ASSERT_EQ(select.login(0), 0);
  ClientProbe probe;
  probe.fail(DBQ1_CALL_MAKE_INSTANCE, 312, 1);
  EXPECT_EQ(select.create(0, nullptr), 312);
  EXPECT_EQ(select.CurrentState(), DS_SQLRequest::SQL_IDLE);
  EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 1);

  char bad[] = "SELECT NOSUCHCOLUMN FROM Q9SRV.TNODELST";
  DS_SQLSelect global(hub.get(), bad);
  global.useGlobalPath();
  ASSERT_EQ(global.login(0), 0);
  EXPECT_NE(global.create(0, nullptr), 0);
  EXPECT_EQ(global.CurrentState(), DS_SQLRequest::SQL_CONNECTED);
  // The store's and the translator's reasons are kept, and a step that succeeds clears them.
  EXPECT_STREQ(global.failureReason(), pgserver_test::OnServer()
                                           ? "column \"nosuchcolumn\" does not exist"
                                           : "no such column: NOSUCHCOLUMN");
  // The misspelt keyword is refused by the translator with its own status and a fixed message,
  // whereas the unknown column above is reported in the store's words, which differ between the
  // two backends.
  char refused[] = "SELEC NODE FROM Q9SRV.TNODELST";
  DS_SQLSelect dialect(hub.get(), refused);
  dialect.useGlobalPath();
  ASSERT_EQ(dialect.login(0), 0);
  EXPECT_EQ(dialect.create(0, nullptr), DBQ1_DIALECT_ERROR);
  EXPECT_STREQ(dialect.failureReason(),
               "only SELECT, INSERT, UPDATE and DELETE statements are accepted");
  DS_SQLSelect good(hub.get(), kNodes);
  good.useGlobalPath();
  ASSERT_EQ(good.login(0), 0);
  ASSERT_EQ(good.create(0, nullptr), 0);
  EXPECT_STREQ(good.failureReason(), "");
  // The success above must also have cleared the client's last message, so its length is 0;
  // otherwise a later reader could take an old reason for a new one.
  char out[8];
  EXPECT_EQ(DBQ1_LastMessage(out, sizeof out), 0u);
}

// Both statements release their instance when destroyed, but only the first also releases a path.
// The global path belongs to the hub and has to survive for the next statement, as the state at
// the end confirms.
TEST_F(DataServer, DestructorReleasesOnlyAPathOfItsOwn) {
  auto hub = hubFor("dtor");
  ClientProbe probe;
  {
    DS_SQLSelect own(hub.get(), kNodes);
    ASSERT_EQ(own.login(0), 0);
    ASSERT_EQ(own.create(0, nullptr), 0);
  }
  EXPECT_EQ(probe.calls(DBQ1_CALL_INSTANCE_RELEASE), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 1);
  probe.reset();
  {
    DS_SQLSelect global(hub.get(), kNodes);
    global.useGlobalPath();
    ASSERT_EQ(global.login(0), 0);
    ASSERT_EQ(global.create(0, nullptr), 0);
  }
  EXPECT_EQ(probe.calls(DBQ1_CALL_INSTANCE_RELEASE), 1);
  EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 0);
  EXPECT_EQ(hub->getGlobalState(), DS_SQLRequest::SQL_CONNECTED);
}

// A communication failure makes the hub forget its paths at once; the dropped global path
// itself stays usable by the statements on it (their descriptors stay valid) and is released
// when the last of them is gone.
TEST_F(DataServer, CommunicationFailureDropsTheGlobalPathAndNextLoginRebuildsIt) {
  auto hub = hubFor("drop");
  ClientProbe probe;
  {
    DS_SQLSelect select(hub.get(), kNodes);
    // The second statement is only a bystander: it shares the global path while the first one
    // meets the failure, and shows what the drop does to others.
    DS_SQLSelect other(hub.get(), kNodes);
    for (DS_SQLSelect* s : {&select, &other}) {
      s->useGlobalPath();
      ASSERT_EQ(s->login(0), 0);
      ASSERT_EQ(s->create(0, nullptr), 0);
      ASSERT_EQ(s->open(), 0);
    }
    probe.reset();
    probe.fail(DBQ1_CALL_FETCH, 153, 1);
    TraceLines trace(TRX1_STATE);
    // The failure is seen by one statement but changes the hub for everybody: the next logon from
    // any statement has to look the hub up again.
    EXPECT_EQ(select.fetch(), 153);
    EXPECT_EQ(hub->getServerPath(), nullptr);
    EXPECT_EQ(hub->getGlobalState(), DS_SQLRequest::SQL_IDLE);
    EXPECT_EQ(hub->getValidate(), WSQL_VALIDATE_UNKNOWN);
    EXPECT_EQ(hub->getGlobalPathHdl()->object, nullptr);
    EXPECT_TRUE(trace.any("Dropping Global Path to TRV ip:drop(HUB_DROP) set to NCS:{SOCKET="));
    // Nothing is released yet although the hub has let go of the path: both statements still stand
    // on it.
    EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 0);

    // The other statement still reads its rows on the dropped path.
    EXPECT_EQ(other.fetch(), 0);
    EXPECT_EQ(other.fetch(), DS_NO_MORE_ROWS);
    EXPECT_EQ(other.close(), 0);
    EXPECT_EQ(select.close(), 0);

    // A new logon builds a new global path meanwhile.
    probe.reset();
    // For a while two global paths exist side by side: the dropped one under the two older
    // statements and the new one under this statement.
    DS_SQLSelect again(hub.get(), kNodes);
    again.useGlobalPath();
    ASSERT_EQ(again.login(0), 0);
    EXPECT_EQ(probe.calls(DBQ1_CALL_LOOKUP), 1);
    EXPECT_EQ(probe.calls(DBQ1_CALL_CPTH), 1);
    EXPECT_EQ(hub->getValidate(), WSQL_VALIDATE_NO);
    ASSERT_EQ(again.create(0, nullptr), 0);
    ASSERT_EQ(again.open(), 0);
    EXPECT_EQ(again.fetch(), 0);
    EXPECT_EQ(again.close(), 0);
    // Reset just before the three statements are destroyed, so the count after the block covers
    // their destruction only.
    probe.reset();
  }
  // Only the dropped path went: the new one stays the hub's.
  EXPECT_EQ(probe.calls(DBQ1_CALL_PATH_RELEASE), 1);
  EXPECT_EQ(hub->getGlobalState(), DS_SQLRequest::SQL_CONNECTED);
}

// A node-status query dropped with the global path is destroyed by its last user, outside
// the hub's lock; one nobody uses is destroyed by the drop.
TEST_F(DataServer, DroppedNodeStatusQueryOutlivesItsRefresh) {
  auto hub = hubFor("status");
  char statusSql[] =
      "SELECT Q9ONLINE,ORIGINNODE,PRODUCT FROM Q9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
  for (bool inUse : {true, false}) {
    SCOPED_TRACE(inUse ? "in use" : "idle");
    auto* query = new DS_SQLSelect(hub.get(), statusSql);
    query->useGlobalPath();
    ASSERT_EQ(query->login(0), 0);
    ASSERT_EQ(query->create(0, nullptr), 0);
    // Installing hands the query to the hub and counts as a use by the caller, so it has to be
    // matched by a releaseNodeStatusQuery. Getting the same pointer back means that this query was
    // taken and not one already installed.
    ASSERT_EQ(hub->installNodeStatusQuery(query), query);
    // The idle case gives its use back early, leaving the hub as the only holder when the failure
    // comes.
    if (!inUse) hub->releaseNodeStatusQuery(query);
    TraceLines trace(TRX1_STATE);
    ASSERT_EQ(query->setInputValue(0, "EM", 2), 0);
    ASSERT_EQ(query->setInputValue(1, "SM", 2), 0);
    ASSERT_EQ(query->open(), 0);
    ClientProbe probe;
    probe.fail(DBQ1_CALL_FETCH, 160, 1);
    // In the idle case the drop destroys the query during this very call, so the pointer must not
    // be used afterwards; only the in-use branch below touches it again.
    EXPECT_EQ(query->fetch(), 160);  // drops the global path and the hub's query
    EXPECT_TRUE(trace.any("Dropping Global Node Status Request to TRV ip:status(HUB_STATUS)"));
    // Whether or not somebody still holds it, a dropped query is not handed out again, so the next
    // refresh has to build a new one.
    EXPECT_EQ(hub->useNodeStatusQuery(), nullptr);
    if (inUse) {
      // Still usable by the refresh that holds it: it closes and gives it back.
      EXPECT_EQ(query->CurrentState(), DS_SQLRequest::SQL_OPEN);
      query->close();
      // This gives back the last use of a query the hub has already dropped, so the call destroys
      // it.
      hub->releaseNodeStatusQuery(query);
    }
    // Destroyed (ASan would report a leak or a double destruction otherwise); the next
    // logon re-connects.
    DS_SQLSelect next(hub.get(), kNodes);
    next.useGlobalPath();
    ASSERT_EQ(next.login(0), 0);
  }
}

// Counts its destructions.
class CountedSelect : public DS_SQLSelect {
 public:
  CountedSelect(WSQL_Hub* hub, char* text, int* destroyed)
      : DS_SQLSelect(hub, text), destroyed_(destroyed) {}
  // The base destructor is virtual, so the count also rises when the hub deletes the object
  // through a DS_SQLSelect pointer.
  ~CountedSelect() override { ++*destroyed_; }

 private:
  // Points at the test's counter, which must outlive the object, as it is written during
  // destruction.
  int* destroyed_;
};

// Covers a refresh that logs on, loses its path to another thread's failure and only then offers
// its query. The query may finish the refresh it was made for but must not be cached, since it
// stands on a path the hub has given up.
TEST_F(DataServer, QueryLoggedOnBeforeADropServesOneRefreshOnly) {
  auto hub = hubFor("late");
  int destroyed = 0;
  auto* query = new CountedSelect(hub.get(), kNodes, &destroyed);
  query->useGlobalPath();
  ASSERT_EQ(query->login(0), 0);
  ASSERT_EQ(query->create(0, nullptr), 0);
  hub->setGlobalPathStatus(160);  // another thread's failure, before the query is offered
  // The caller gets its own query back as with a normal install, so it need not know about the
  // drop; the difference shows only in useNodeStatusQuery, which finds nothing to share.
  EXPECT_EQ(hub->installNodeStatusQuery(query), query);
  EXPECT_EQ(hub->useNodeStatusQuery(), nullptr);
  EXPECT_EQ(destroyed, 0);
  hub->releaseNodeStatusQuery(query);
  // The release by its only user destroys the query, exactly once. The caller must therefore not
  // delete it as well.
  EXPECT_EQ(destroyed, 1);
}

// Shared between the completion exit, which may run on another thread, and the waiting test; the
// mutex guards both values. The initial status of -1 differs from the expected 0, so a call that
// never came cannot pass for success.
struct ExitRecord {
  std::mutex mutex;
  std::condition_variable done;
  int calls = 0;
  long status = -1;
};

// Notifies while still holding the lock, so the waiting test cannot go on, and the record cannot
// disappear, before the exit has finished with the condition variable.
long completionExit(long status, void* parm) {
  auto* record = static_cast<ExitRecord*>(parm);
  std::lock_guard<std::mutex> hold(record->mutex);
  ++record->calls;
  record->status = status;
  record->done.notify_all();
  return 0;
}

// The exit is handed over at create but reports the completion of open. The record and the exit
// block are declared before the statement, so they are destroyed after it.
TEST_F(DataServer, AsynchronousOpenCallsTheExitOnce) {
  auto hub = hubFor("async");
  ExitRecord record;
  DBQ1_Exit exit{};
  exit.kind = DBQ1_EXIT_KIND;
  exit.routine = completionExit;
  exit.parm = &record;
  DS_SQLSelect select(hub.get(), kNodes);
  select.useGlobalPath();
  ASSERT_EQ(select.login(0), 0);
  ASSERT_EQ(select.create(0, &exit), 0);
  ASSERT_EQ(select.open(), 0);
  {
    std::unique_lock<std::mutex> hold(record.mutex);
    // The predicate covers an exit that ran before the wait began, whose notification would
    // otherwise be missed. The time limit turns an exit that never comes into a failure instead of
    // a hang.
    ASSERT_TRUE(
        record.done.wait_for(hold, std::chrono::seconds(60), [&] { return record.calls > 0; }));
    EXPECT_EQ(record.status, 0);
  }
  EXPECT_EQ(select.fetch(), 0);
  EXPECT_EQ(select.fetch(), DS_NO_MORE_ROWS);
  EXPECT_EQ(select.close(), 0);
  std::lock_guard<std::mutex> hold(record.mutex);
  // Counted again after the fetches and the close, so that a second call during any of them would
  // be noticed.
  EXPECT_EQ(record.calls, 1);
}

}  // namespace
