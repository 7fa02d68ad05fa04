// Many threads log on to one hub and run selects while communication failures are injected:
// every call must end with a status, the hub's connection state must survive the drops and
// re-connects, and a logon after the failures must work again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/zwbdsr.h"
#include "hub/zwbhub.h"
#include "service/zwbssrv.h"
#include "support/zwbdsr_fixture.h"

namespace {

using zwbdsr_test::ClientProbe;
using zwbdsr_test::StoreDir;
using zwbdsr_test::TraceLines;

constexpr int kThreads = 32;
constexpr int kRounds = 40;

char kSelect[] = "SELECT NODE, NODETYPE FROM Q9SRV.TNODELST WHERE NODELIST = ?";

// Statuses a statement may end with while paths are being dropped under it.
bool expected(int status) {
  return status == 0 || status == DS_NO_MORE_ROWS || status == DBQ1_STALE_HANDLE ||
         status == DS_LOOKUP_FAILED || DS_IsCommFailure(status);
}

// One logon-and-select round; returns the first failing status, or 0.
int runOnce(WSQL_Hub* hub, bool global, int* rows) {
  DS_SQLSelect select(hub, kSelect);
  if (global) select.useGlobalPath();
  int status = select.login(global ? 0 : DS_LOGIN_OWN_IDENTITY);
  if (status == 0) status = select.create(0, nullptr);
  if (status == 0) status = select.setInputValue(0, "*ALL_TRV", static_cast<short>(-1));
  if (status == 0) status = select.open();
  if (status != 0) return status;
  while ((status = select.fetch()) == 0) ++*rows;
  int closed = select.close();
  if (status == DS_NO_MORE_ROWS) status = closed;
  return status;
}

TEST(DataServerConcurrency, LogonsAndSelectsSurviveInjectedCommunicationFailures) {
  StoreDir stores;
  DBQ1_StoreOptions options;
  options.demo = true;
  stores.create("busy", options);
  WSQL_Anchor* savedAnchor = gAnchor;
  gAnchor = nullptr;
  WSQL_Hub hub("ip:busy", "websql", "busy", nullptr);
  ClientProbe probe;

  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<long> rows{0};
  std::atomic<int> failed{0};
  std::atomic<int> succeeded{0};
  TraceLines trace(TRX1_ERROR | TRX1_STATE);
  std::mutex unexpectedMutex;
  std::set<int> unexpected;
  std::map<int, int> outcomes;

  std::thread injector([&] {
    std::mt19937 random(1234);
    const DBQ1_Call targets[] = {
        DBQ1_CALL_CPTH, DBQ1_CALL_SET_ATTRIBUTES, DBQ1_CALL_PREPARE, DBQ1_CALL_MAKE_INSTANCE,
        DBQ1_CALL_OPEN, DBQ1_CALL_FETCH,          DBQ1_CALL_LOOKUP};
    // One failure for about every 30 client calls, so that the rate follows the workers'
    // pace (sanitizer builds run far slower) and most rounds still succeed.
    long last = 0;
    while (!stop.load()) {
      long total = 0;
      for (int k = 0; k < DBQ1_CALL_COUNT; ++k) total += probe.calls(static_cast<DBQ1_Call>(k));
      if (total - last >= 30) {
        last = total;
        DBQ1_Call call = targets[random() % (sizeof targets / sizeof targets[0])];
        probe.fail(call, 150 + static_cast<int>(random() % 50), 1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    probe.clear();
  });

  auto work = [&](int id) {
    int myRows = 0;
    for (int round = 0; round < kRounds; ++round) {
      int status = runOnce(&hub, (id + round) % 3 != 0, &myRows);
      ++(status == 0 ? succeeded : failed);
      {
        std::lock_guard<std::mutex> hold(unexpectedMutex);
        ++outcomes[status];
      }
      if (!expected(status)) {
        std::lock_guard<std::mutex> hold(unexpectedMutex);
        unexpected.insert(status);
      }
    }
    rows += myRows;
    ++finished;
  };

  auto all = std::async(std::launch::async, [&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < kThreads; ++i) workers.emplace_back(work, i);
    for (auto& t : workers) t.join();
  });
  if (all.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
    ADD_FAILURE() << "logons did not finish: " << finished.load() << " of " << kThreads
                  << " threads done (deadlock?)";
    std::abort();
  }
  stop = true;
  injector.join();

  EXPECT_EQ(finished.load(), kThreads);
  EXPECT_TRUE(unexpected.empty()) << "first unexpected status " << *unexpected.begin();
  EXPECT_GT(rows.load(), 0);
  // Both outcomes happened, and the hub was dropped and re-connected along the way.
  EXPECT_GT(succeeded.load(), 0) << [&] {
    std::string text;
    for (auto& [status, n] : outcomes)
      text += std::to_string(status) + ":" + std::to_string(n) + " ";
    return text;
  }();
  EXPECT_GT(failed.load(), 0);
  EXPECT_TRUE(trace.any("Dropping Global Path to TRV ip:busy"));

  // Once the failures stop, both kinds of logon work again.
  for (bool global : {true, false}) {
    int myRows = 0;
    EXPECT_EQ(runOnce(&hub, global, &myRows), 0);
    EXPECT_GT(myRows, 0);
  }
  gAnchor = savedAnchor;
}

// A refresher keeps using the hub's node-status query while another thread drops the
// global path again and again: a dropped query is destroyed by whoever holds its last use.
TEST(DataServerConcurrency, NodeStatusQueryHandOverUnderDrops) {
  StoreDir stores;
  stores.create("handover");
  WSQL_Anchor* savedAnchor = gAnchor;
  gAnchor = nullptr;
  WSQL_Hub hub("ip:handover", "websql", "handover", nullptr);
  static char statusSql[] =
      "SELECT Q9ONLINE,ORIGINNODE,PRODUCT FROM Q9SRV.INODESTS WHERE PRODUCT = ? OR  PRODUCT = ?;";
  std::atomic<bool> done{false};
  std::atomic<int> refreshes{0};
  std::atomic<int> rowsSeen{0};

  // A drop after every third refresh begins: some refreshes see it mid-way, some not.
  std::thread dropper([&] {
    int last = 0;
    while (!done.load()) {
      int now = refreshes.load();
      if (now - last >= 3) {
        last = now;
        hub.setGlobalPathStatus(160);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto refresher = [&] {
    for (int i = 0; i < 150; ++i) {
      ++refreshes;
      DS_SQLSelect* query = hub.useNodeStatusQuery();
      if (!query) {
        auto* fresh = new DS_SQLSelect(&hub, statusSql);
        fresh->useGlobalPath();
        int rc = fresh->login(0);
        if (rc == 0) rc = fresh->create(0, nullptr);
        if (rc != 0) {
          delete fresh;
          continue;
        }
        query = hub.installNodeStatusQuery(fresh);
        if (query != fresh) delete fresh;
      }
      if (query->CurrentState() == DS_SQLRequest::SQL_CREATED &&
          query->setInputValue(0, "EM", 2) == 0 && query->setInputValue(1, "SM", 2) == 0 &&
          query->open() == 0) {
        while (query->fetch() == 0) ++rowsSeen;
        query->close();
      }
      hub.releaseNodeStatusQuery(query);
    }
  };
  TraceLines trace(TRX1_ERROR);
  // One refresher: a statement is used by one thread at a time (the cache lock sees to that).
  std::thread worker(refresher);
  worker.join();
  done = true;
  dropper.join();
  EXPECT_EQ(refreshes.load(), 150);
  EXPECT_GT(rowsSeen.load(), 0);
  gAnchor = savedAnchor;
}

}  // namespace
