// Test support for the store tests: a temporary store directory with a demo hub, and a
// small runner that takes a statement through the whole client call sequence.
#ifndef ZWB_TESTS_STORE_STORE_FIXTURE_H_
#define ZWB_TESTS_STORE_STORE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "support/dbq1store_dir.h"

namespace store_test {

inline std::string Text(const sqlvar* v) {
  const uint16_t type = v->sqltype > 383 ? (v->sqltype & ~1) : v->sqltype;
  const char* data = static_cast<const char*>(v->sqldata);
  if (type == DBQ1_T_INTEGER) {
    int32_t x;
    std::memcpy(&x, data, 4);
    return std::to_string(x);
  }
  if (type == DBQ1_T_SMALLINT) {
    int16_t x;
    std::memcpy(&x, data, 2);
    return std::to_string(x);
  }
  std::string s(data, v->sqllen > 0 ? static_cast<std::size_t>(v->sqllen) : 0);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

using Rows = std::vector<std::vector<std::string>>;

// One path; Run() prepares, instances, opens, fetches to the end and releases.
class Client {
 public:
  explicit Client(const std::string& hub, const DBQ1_LogonIdentity* identity = dbq1cpli()) {
    status_ = Connect(hub, identity, &path_);
  }
  ~Client() { DBQ1_PathRelease(&path_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static int Connect(const std::string& hub, const DBQ1_LogonIdentity* identity,
                     DBQ1_Handle* path) {
    const char* node = nullptr;
    const char* address = nullptr;
    int count = 1;
    DBQ1_Lookup* lookup = nullptr;
    int rc =
        DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, hub.c_str(), 0, 0, 0, 0, &node, &address, &count, &lookup);
    if (rc != 0 || count < 1) {
      DBQ1_DestroyLbLookup(lookup);
      return rc ? rc : 5;
    }
    std::string text = std::string("NCS:{SOCKET=") + address +
                       "} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
    DBQ1_DestroyLbLookup(lookup);
    return dbq1cpth(text.c_str(), identity, path);
  }

  int status() const { return status_; }
  DBQ1_Handle* path() { return &path_; }

  // Runs `sql`; binds `texts` as VARCHAR/CHAR values in marker order. Returns the status
  // (514 becomes 0); rows and, when asked, the output descriptor's entries are copied out.
  int Run(const std::string& sql, Rows* rows = nullptr, const std::vector<std::string>& texts = {},
          std::vector<sqlvar>* columns = nullptr) {
    DBQ1_Handle stmt{}, inst{}, result{};
    DBQ1_Handle* results[1] = {&result};
    int rc = DBQ1_Prepare(&path_, sql.c_str(), &stmt);
    if (rc == 0) rc = DBQ1_MakeInstance(&path_, &inst, 0, 0, nullptr, 0, 1, &stmt, results, 0);
    sqlda* in = nullptr;
    sqlda* out = nullptr;
    if (rc == 0) {
      DBQ1_InputDescriptor(&inst, &in);
      DBQ1_OutputDescriptor(&result, &out);
      for (std::size_t i = 0; i < texts.size() && static_cast<int>(i) < in->sqld; ++i) {
        sqlvar* v = DBQ1_Var(in, static_cast<int>(i));
        std::size_t n = std::min<std::size_t>(texts[i].size(), v->sqlcap);
        std::memcpy(v->sqldata, texts[i].data(), n);
        v->sqllen = static_cast<int16_t>(n);
      }
      if (columns) {
        columns->clear();
        for (int i = 0; i < out->sqld; ++i) columns->push_back(*DBQ1_Var(out, i));
      }
      rc = DBQ1_Open(&inst, in);
    }
    while (rc == 0) {
      rc = DBQ1_Fetch(&result, out);
      if (rc != 0) break;
      if (rows) {
        rows->emplace_back();
        for (int i = 0; i < out->sqld; ++i) rows->back().push_back(Text(DBQ1_Var(out, i)));
      }
    }
    if (rc == DBQ1_NO_MORE_ROWS) rc = 0;
    DBQ1_Close(&inst);
    DBQ1_InstanceRelease(&inst);
    DBQ1_StatementRelease(&stmt);
    return rc;
  }

  // The first column of every row.
  std::vector<std::string> Column(const std::string& sql) {
    Rows rows;
    EXPECT_EQ(Run(sql, &rows), 0) << sql;
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.empty() ? "" : r[0]);
    return out;
  }

 private:
  DBQ1_Handle path_{};
  int status_ = 0;
};

// A temporary store directory (ZWB_HUB_STORES) for the life of the test.
class StoreDir : public dbq1store_test::StoreDir {
 public:
  StoreDir() : dbq1store_test::StoreDir("store_test_") {}

  std::string Create(const std::string& name, const DBQ1_StoreOptions& options = {}) {
    return create(name, options);
  }
  std::string Demo(const std::string& name) {
    DBQ1_StoreOptions o;
    o.demo = true;
    return Create(name, o);
  }

  // Adds tables and rows to the demo hub `name` made before: `sql` holds CREATE TABLE and
  // INSERT statements in the embedded store's SQL, separated by ";". On PostgreSQL the hub
  // is made again from a copy of the schema files that holds them.
  void ExtendDemo(const std::string& name, const std::string& sql) {
    namespace fs = std::filesystem;
    if (!pgserver_test::OnServer()) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((path() + "/" + name + ".db").c_str(), &db), SQLITE_OK);
      char* error = nullptr;
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
          << (error ? error : "");
      sqlite3_free(error);
      sqlite3_close(db);
      return;
    }
    const std::string data = path() + "/data";
    fs::copy(std::string(WEBSQL_SOURCE_DIR) + "/data/hubstore", data, fs::copy_options::recursive);
    std::ofstream schema(data + "/schema.sql", std::ios::app);
    std::ofstream demo(data + "/demo.sql", std::ios::app);
    std::stringstream in(sql);
    for (std::string statement; std::getline(in, statement, ';');) {
      if (statement.rfind("CREATE", 0) == 0) {
        schema << "\n" << statement << ";\n";
      } else if (!statement.empty()) {
        // Blob literals x'0102' are written '\x0102' there.
        for (std::size_t at = statement.find(" x'"); at != std::string::npos;
             at = statement.find(" x'", at)) {
          statement.replace(at, 3, " '\\x");
        }
        demo << "\n" << statement << ";\n";
      }
    }
    schema.close();
    demo.close();
    setenv("ZWB_HUBSTORE_DATA", data.c_str(), 1);
    Demo(name);
    setenv("ZWB_HUBSTORE_DATA", (std::string(WEBSQL_SOURCE_DIR) + "/data/hubstore").c_str(), 1);
  }
};

inline DBQ1_LogonIdentity Identity(const char* user, const char* password) {
  DBQ1_LogonIdentity id;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.userid, user, strnlen(user, 16));
  std::memcpy(id.password, password, strnlen(password, 16));
  return id;
}

}  // namespace store_test

#endif  // ZWB_TESTS_STORE_STORE_FIXTURE_H_
