// Benchmark support: a hub store "bench" in a temporary directory named by ZWB_HUB_STORES,
// holding the table BENCH.WIDE of 20 columns (8 CHAR, 4 VARCHAR, 2 NCHAR and 6 INTEGER) filled
// with a given number of rows, written straight through sqlite3 so that building it costs
// little next to what is measured. The directory is removed with the object.
#ifndef ZWB_BENCH_BENCH_STORE_H_
#define ZWB_BENCH_BENCH_STORE_H_

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "foundation/platform/dbq1store.h"
#include "foundation/platform/trx1.h"

namespace bench {

struct WideStore {
  std::string dir, file;

  // `program` names the temporary directory and the failure message.
  WideStore(const char* program, int rows) {
    TRX1_SetMask(TRX1_ERROR);
    std::string pattern = std::string("/tmp/") + program + "_XXXXXX";
    dir = mkdtemp(pattern.data());
    setenv("ZWB_HUB_STORES", dir.c_str(), 1);
    setenv("ZWB_HUBSTORE_DATA", WEBSQL_SOURCE_DIR "/data/hubstore", 1);
    file = dir + "/bench.db";
    std::string message;
    if (DBQ1_CreateStore(file, "bench", {}, &message) != 0) {
      std::fprintf(stderr, "%s: %s\n", program, message.c_str());
      std::exit(1);
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string create = "CREATE TABLE \"BENCH.WIDE\" (";
    std::string insert = "INSERT INTO \"BENCH.WIDE\" VALUES (";
    for (int i = 0; i < 20; ++i) {
      const char* type = i < 8    ? "CHAR(16) COLLATE RTRIM"
                         : i < 12 ? "VARCHAR(32)"
                         : i < 14 ? "NCHAR(16) COLLATE RTRIM"
                                  : "INTEGER";
      create += (i ? ", C" : "C") + std::to_string(i) + " " + type;
      insert += i ? ", ?" : "?";
    }
    sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &s, nullptr);
    char text[32];
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < 20; ++i) {
        if (i < 14) {
          // Texts repeat after 9973 rows, as real columns repeat their values.
          int n = std::snprintf(text, sizeof text, "v%d_%d", i, r % 9973);
          sqlite3_bind_text(s, i + 1, text, n, SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_int(s, i + 1, r * (i - 13));
        }
      }
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ~WideStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  WideStore(const WideStore&) = delete;
  WideStore& operator=(const WideStore&) = delete;
};

}  // namespace bench

#endif  // ZWB_BENCH_BENCH_STORE_H_
