// SQL client benchmarks: fetching 1,000,000 rows of a 20-column table through the client
// against bare sqlite3_step and column reads of the same translated statement (the limit),
// the ratio of the two measured in one run, statements translated per second, and prepares of
// a repeated text per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_store.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1dial.h"

namespace {

constexpr int kRows = 1000000;
constexpr const char* kHubSql = "SELECT * FROM BENCH.WIDE";

// The store with BENCH.WIDE, and the statement the client translates the hub text to.
struct BenchStore : bench::WideStore {
  std::string storeSql = "SELECT * FROM \"BENCH.WIDE\"";
  BenchStore() : WideStore("client_bench", kRows) {}
};

BenchStore& Store() {
  static BenchStore store;
  return store;
}

long ClientPass(DBQ1_Handle* path) {
  DBQ1_Handle stmt{}, inst{}, result{};
  DBQ1_Handle* results[1] = {&result};
  if (DBQ1_Prepare(path, kHubSql, &stmt) != 0 ||
      DBQ1_MakeInstance(path, &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0) != 0) {
    return -1;
  }
  sqlda* out = nullptr;
  DBQ1_OutputDescriptor(&result, &out);
  long rows = 0;
  if (DBQ1_Open(&inst, nullptr) == 0) {
    while (DBQ1_Fetch(&result, out) == 0) {
      ++rows;
      benchmark::DoNotOptimize(DBQ1_Var(out, 19)->sqldata);
    }
  }
  DBQ1_Close(&inst);
  DBQ1_InstanceRelease(&inst);
  DBQ1_StatementRelease(&stmt);
  return rows;
}

long BarePass(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  long rows = 0;
  const int n = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < n; ++i) {
      if (i < 14) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, i));
        benchmark::DoNotOptimize(sqlite3_column_bytes(s, i));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, i));
      }
    }
  }
  sqlite3_finalize(s);
  return rows;
}

DBQ1_Handle OpenPath() {
  DBQ1_Handle path{};
  std::string text = "NCS:{SOCKET=" + Store().file + "} QX/DS:{SERVER=SRVR01}";
  if (dbq1cpth(text.c_str(), dbq1cpli(), &path) != 0) std::exit(1);
  return path;
}

void BM_ClientFetch(benchmark::State& state) {
  DBQ1_Handle path = OpenPath();
  long rows = 0;
  for (auto _ : state) rows += ClientPass(&path);
  state.SetItemsProcessed(rows);
  DBQ1_PathRelease(&path);
}
BENCHMARK(BM_ClientFetch)->Unit(benchmark::kMillisecond);

void BM_BareStep(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Store().file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  long rows = 0;
  for (auto _ : state) rows += BarePass(db, Store().storeSql);
  state.SetItemsProcessed(rows);
  sqlite3_close(db);
}
BENCHMARK(BM_BareStep)->Unit(benchmark::kMillisecond);

// Thread CPU time: on a shared machine, the time a pass is scheduled out is not its own.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both in one run, alternating, the best pass of each, so that the ratio is not skewed by
// machine noise. The client's connections run without SQLite's mutexes (multi-thread mode,
// the client serializes a shared connection itself), as the peer's `bare_nomutex` pass does;
// the pass over a connection in SQLite's default (serialized) mode is shown beside it.
void BM_FetchRatio(benchmark::State& state) {
  DBQ1_Handle path = OpenPath();
  sqlite3 *db = nullptr, *bareDb = nullptr;
  sqlite3_open_v2(Store().file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(Store().file.c_str(), &bareDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  double client = 1e30, bare = 1e30, nomutex = 1e30;
  auto best = [](double* slot, double t0) { *slot = std::min(*slot, ThreadSeconds() - t0); };
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    if (BarePass(db, Store().storeSql) != kRows) state.SkipWithError("bare pass");
    best(&bare, t0);
    t0 = ThreadSeconds();
    if (ClientPass(&path) != kRows) state.SkipWithError("client pass");
    best(&client, t0);
    t0 = ThreadSeconds();
    if (BarePass(bareDb, Store().storeSql) != kRows) state.SkipWithError("bare pass");
    best(&nomutex, t0);
  }
  state.counters["client_rows_per_s"] = kRows / client;
  state.counters["bare_rows_per_s"] = kRows / bare;
  state.counters["client_vs_bare"] = bare / client;
  state.counters["bare_nomutex_rows_per_s"] = kRows / nomutex;
  state.counters["client_vs_bare_nomutex"] = nomutex / client;
  sqlite3_close(bareDb);
  sqlite3_close(db);
  DBQ1_PathRelease(&path);
}
BENCHMARK(BM_FetchRatio)->Unit(benchmark::kMillisecond)->Iterations(8);

// Prepares of the same text on one path, as requests repeat theirs: translation (kept per
// connection) and the kept prepared statement.
void BM_Prepare(benchmark::State& state) {
  DBQ1_Handle path = OpenPath();
  const char* sql =
      "SELECT C0, C8, C14 FROM BENCH.WIDE WHERE C0 = 'v0_1' AND C14 > 5 AND C8 <> '&QIBUSER' "
      "ORDER BY C14";
  long n = 0;
  for (auto _ : state) {
    DBQ1_Handle stmt{};
    if (DBQ1_Prepare(&path, sql, &stmt) != 0) state.SkipWithError("prepare");
    DBQ1_StatementRelease(&stmt);
    ++n;
  }
  state.SetItemsProcessed(n);
  DBQ1_PathRelease(&path);
}
BENCHMARK(BM_Prepare);

void BM_Translate(benchmark::State& state) {
  DBQ1_Schema schema;
  auto add = [&](const char* name, std::vector<const char*> cols) {
    DBQ1_Table t;
    t.name = name;
    for (const char* c : cols) t.columns.push_back({c, "CHAR(32)", false});
    schema.add(std::move(t));
  };
  add("Q9SRV.TSITDESC", {"SITNAME", "TEXT", "PDT"});
  add("Q9SRV.TOBJACCL", {"OBJNAME", "NODEL", "OBJCLASS", "QIBCLASSID", "LSTUSRPRF"});
  add("Q9SRV.TSITSTSH", {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE", "DELTASTAT"});
  add("DEMO.DISKS", {"ORIGINNODE", "MOUNTPT", "PCTUSED"});
  DBQ1_DialectContext ctx;
  ctx.schema = &schema;
  ctx.hubNode = "HUB_BENCH";
  ctx.userId = "bench";
  const char* statements[] = {
      "SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME ='DEMO_Disk_Full'",
      "SELECT ORIGINNODE,MOUNTPT,PCTUSED FROM DEMO.DISKS AT (\"*HUB\",\"REMOTE_EAST\")   WHERE  "
      "PCTUSED > 90",
      "INSERT INTO Q9SRV.TSITSTSH AT (\"*HUB\") ( SITNAME,ORIGINNODE,ATOMIZE,TYPE,DELTASTAT) "
      "VALUES( ?, ?, ?, ?, ? )",
      "DELETE FROM Q9SRV.TOBJACCL WHERE SYSTEM.PARMA('QIBUSER','&QIBUSER',10) AND "
      "SYSTEM.PARMA('QIBCLASSID', '5535', 4) AND OBJCLASS='5140' AND OBJNAME='DEMO_High_CPU'",
  };
  long n = 0;
  DBQ1_Translation t;
  for (auto _ : state) {
    for (const char* s : statements) {
      DBQ1_Translate(s, ctx, &t);
      benchmark::DoNotOptimize(t.sql.data());
      ++n;
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Translate);

}  // namespace

BENCHMARK_MAIN();
