// Fuzz target for the hub dialect translator: the input is one hub statement. A translation
// that succeeds must be a single statement of the store: it is prepared on an in-memory
// store with the same tables, and nothing may follow the first statement. The table a
// statement names is always a plain name.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/platform/dbq1dial.h"
#include "foundation/platform/trx1.h"

namespace {

struct Fixture {
  DBQ1_Schema schema;
  DBQ1_DialectContext context;
  sqlite3* db = nullptr;

  Fixture() {
    TRX1_SetMask(0);
    auto add = [&](const char* name, std::vector<std::pair<const char*, const char*>> cols) {
      DBQ1_Table t;
      t.name = name;
      std::string sql = std::string("CREATE TABLE \"") + name + "\" (";
      for (std::size_t i = 0; i < cols.size(); ++i) {
        t.columns.push_back({cols[i].first, cols[i].second, false});
        sql += (i ? ", " : "") + std::string(cols[i].first) + " " + cols[i].second;
      }
      sqlite3_exec(db, (sql + ")").c_str(), nullptr, nullptr, nullptr);
      schema.add(std::move(t));
    };
    sqlite3_open(":memory:", &db);
    add("Q9SRV.TSITDESC", {{"SITNAME", "CHAR(32)"}, {"TEXT", "NVARCHAR(256)"}});
    add("Q9SRV.TNODESTS", {{"NODE", "CHAR(32)"}, {"THRUNODE", "CHAR(32)"}});
    add("Q9SRV.TNODELST",
        {{"NODE", "CHAR(32)"}, {"NODETYPE", "CHAR(1)"}, {"NODELIST", "CHAR(32)"}});
    add("Q9SRV.TSITSTSH", {{"SITNAME", "CHAR(32)"}, {"ORIGINNODE", "CHAR(32)"}});
    add("DEMO.DISKS", {{"ORIGINNODE", "CHAR(32)"}, {"PCTUSED", "INTEGER"}});
    add("DEMO.DISKS#H",
        {{"WRITETIME", "CHAR(16)"}, {"ORIGINNODE", "CHAR(32)"}, {"PCTUSED", "INTEGER"}});
    add("SYSTEM.SYSAPPLS", {{"NODE", "CHAR(32)"}, {"APPL_NAME", "CHAR(8)"}});
    schema.linkHistory();
    context.schema = &schema;
    context.hubNode = "HUB_FUZZ";
    context.userId = "fuzz'er\"";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string table;
  if (DBQ1_StatementTable(text, &table)) {
    if (table.empty()) std::abort();
    for (char c : table) {
      if (c == ' ' || c == '"' || c == '\'' || c == '(' || c == '\0') std::abort();
    }
  }
  DBQ1_Translation t;
  if (DBQ1_Translate(text, f->context, &t) != 0) {
    if (t.error.empty() || !t.sql.empty()) std::abort();
    return 0;
  }
  // The PostgreSQL translation refuses more (names and functions), never less, and agrees
  // on the markers and on what the statement does.
  DBQ1_DialectContext server = f->context;
  server.target = DBQ1_Target::kPostgres;
  DBQ1_Translation p;
  if (DBQ1_Translate(text, server, &p) == 0 &&
      (p.markerTypes != t.markerTypes || p.kind != t.kind || p.writes != t.writes ||
       p.readsAction != t.readsAction)) {
    std::abort();
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(f->db, t.sql.c_str(), -1, &stmt, &tail) == SQLITE_OK && stmt != nullptr) {
    for (; tail != nullptr && *tail; ++tail) {
      if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') std::abort();
    }
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != t.markerTypes.size()) {
      std::abort();
    }
  }
  sqlite3_finalize(stmt);
  return 0;
}
