// Test support for the engine suites that run on both stores: the test's own connection to a
// hub store beside the engine's, for set-up statements and checks (SQLite on the store file,
// libpq on the PostgreSQL database of pgserver.h), and a fixture base whose hub stores are
// made on the kind of store the run names (ZWB_TEST_STORE, see dbq1store_dir.h).
#ifndef ZWB_TESTS_SUPPORT_HUBSTORE_SQL_H_
#define ZWB_TESTS_SUPPORT_HUBSTORE_SQL_H_

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/dbq1store.h"
#include "support/dbq1store_dir.h"
#include "support/pgserver.h"

namespace hubstore_test {

// True when the suite's hub stores are on the PostgreSQL test server.
inline bool OnServer() { return pgserver_test::OnServer(); }

// One connection to the store at `place` (the file or URL StoreDir::create returned). Statements
// are in the store's own SQL; a failed statement fails the test with the store's message.
class Connection {
 public:
  explicit Connection(const std::string& place) {
    if (DBQ1_IsServerUrl(place)) {
      pg_ = PQconnectdb(place.c_str());
      EXPECT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
      PQclear(PQexec(pg_, "SET client_min_messages = warning"));
    } else {
      EXPECT_EQ(sqlite3_open(place.c_str(), &db_), SQLITE_OK) << place;
      sqlite3_busy_timeout(db_, 5000);
    }
  }
  ~Connection() {
    if (pg_ != nullptr) PQfinish(pg_);
    if (db_ != nullptr) sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql`, one statement or several separated by ";".
  void exec(const std::string& sql) {
    if (pg_ != nullptr) {
      PGresult* result = PQexec(pg_, sql.c_str());
      const ExecStatusType status = PQresultStatus(result);
      EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
          << sql << ": " << PQerrorMessage(pg_);
      PQclear(result);
      return;
    }
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  // Every row of `sql`, its columns joined by "|" (NULL as "").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    if (pg_ != nullptr) {
      PGresult* result = PQexec(pg_, sql.c_str());
      EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(pg_);
      for (int r = 0; r < PQntuples(result); ++r) {
        std::string row;
        for (int c = 0; c < PQnfields(result); ++c) {
          if (c) row += '|';
          row += PQgetvalue(result, r, c);
        }
        out.push_back(row);
      }
      PQclear(result);
      return out;
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* value = sqlite3_column_text(statement, i);
        if (i) row += '|';
        if (value) row += reinterpret_cast<const char*>(value);
      }
      out.push_back(row);
    }
    sqlite3_finalize(statement);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  PGconn* pg_ = nullptr;
};

// Runs set-up statements on the store at `place` on a connection of their own.
inline void Exec(const std::string& place, const std::string& sql) { Connection(place).exec(sql); }

// A fixture base: a temporary store directory for each test (for suites that share their
// stores, the suite's one between MakeSuiteStores and DropSuiteStores), in which hub stores are
// made on SQLite or PostgreSQL by ZWB_TEST_STORE.
class HubStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { stores_ = std::make_unique<dbq1store_test::StoreDir>("hubstore_"); }
  void TearDown() override { stores_.reset(); }

  // Makes hub `name` (demo data unless `options` say otherwise); returns its place.
  std::string makeHub(const std::string& name, const DBQ1_StoreOptions& options = DemoOptions()) {
    return places_[name] = stores_->create(name, options);
  }
  // Runs set-up statements on hub `name` made before.
  void store(const std::string& sql, const std::string& name = "quorvex") {
    Exec(place(name), sql);
  }
  const std::string& place(const std::string& name) const { return places_.at(name); }

  static DBQ1_StoreOptions DemoOptions() {
    DBQ1_StoreOptions options;
    options.demo = true;
    return options;
  }

  // The suite-wide store directory and its hubs.
  static void MakeSuiteStores() {
    SuiteStores() = std::make_unique<dbq1store_test::StoreDir>("hubstore_");
  }
  static void DropSuiteStores() { SuiteStores().reset(); }
  static std::string MakeSuiteHub(const std::string& name,
                                  const DBQ1_StoreOptions& options = DemoOptions()) {
    return SuiteStores()->create(name, options);
  }
  static dbq1store_test::StoreDir& SuiteStoreDir() { return *SuiteStores(); }

 private:
  static std::unique_ptr<dbq1store_test::StoreDir>& SuiteStores() {
    static std::unique_ptr<dbq1store_test::StoreDir> stores;
    return stores;
  }

  std::unique_ptr<dbq1store_test::StoreDir> stores_;
  std::map<std::string, std::string> places_;
};

}  // namespace hubstore_test

#endif  // ZWB_TESTS_SUPPORT_HUBSTORE_SQL_H_
