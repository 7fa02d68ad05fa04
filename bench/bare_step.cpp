// The floor of a QX_Get in the store: runs one SQL text over a store file the way the server's
// fetch consumes it (every column read as text), prepared once, and prints the best time of
// one pass over all the rows. Used by server_bench.sh for the limit of SQLite plus the wire.
//
//   bare_step STORE SQL [PASSES]   prints "rows <n> best_us <t>"
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_step STORE SQL [PASSES]\n");
    return 2;
  }
  // As configured in the server: no bulk page-cache block per cache (see dbq1store.cpp).
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  int passes = argc > 3 ? std::atoi(argv[3]) : 50;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "bare_step: cannot open %s\n", argv[1]);
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, argv[2], -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "bare_step: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  double best = 1e30;
  long rows = 0;
  std::size_t bytes = 0;
  for (int p = 0; p < passes; ++p) {
    auto t0 = std::chrono::steady_clock::now();
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        if (sqlite3_column_text(stmt, c) != nullptr) bytes += sqlite3_column_bytes(stmt, c);
      }
      ++rows;
    }
    sqlite3_reset(stmt);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                    .count();
    if (us < best) best = us;
  }
  std::printf("rows %ld best_us %.2f\n", rows, best);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return bytes == 0 && rows > 0 ? 1 : 0;
}
