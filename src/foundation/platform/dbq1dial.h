// Translator from the hub's SQL dialect to the embedded store's SQL: a tokenizer and a small
// rewriter over the tokens (no pattern matching over SQL text).
//
// Rules:
//   "..." and '...'        string literals (a doubled quote stands for one quote character)
//   N"..." / N'...'        national literal (the store's text is UTF-8 throughout)
//   APPL.TABLE             the store table "APPL.TABLE"; APPL.TABLE.COL its column
//   T AT ("n1", ...)       route to managing servers (see DBQ1_Translate)
//   T HISTORY()            the history twin "APPL.TABLE#H"
//   SYSTEM.PARMA(n, v, l)  a named parameter: true, except NODELIST (see DBQ1_Translate)
//   action tables          on PostgreSQL, zwb_action(<the CLCMD the conditions name>)
//   &QIBUSER               the path's user id (also inside literals)
//   ?                      bound parameter markers
//   a trailing ";"         ignored
// Everything else passes through token by token. Only SELECT, VALUES, WITH, INSERT, UPDATE
// and DELETE statements are accepted, one per text.
//
// Thread-safety: DBQ1_Translate is a pure function of its arguments; a DBQ1_Schema is
// immutable once built and may be shared by any number of threads.
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1DIAL_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1DIAL_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct DBQ1_Column {
  std::string name;      // upper case
  std::string declType;  // as declared, e.g. "CHAR(32)"; empty for none
  bool notNull = false;
};

struct DBQ1_Table {
  std::string name;         // stored name, e.g. "DEMO.DISKS"
  std::string application;  // part before the first ".", upper case ("" when none)
  std::vector<DBQ1_Column> columns;
  bool view = false;
  bool action = false;                  // a command table (select runs a command)
  bool originNode = false;              // has an ORIGINNODE column
  bool nodeColumn = false;              // has a NODE column
  const DBQ1_Table* history = nullptr;  // the "#H" twin, if any

  const DBQ1_Column* column(std::string_view name) const;  // case-insensitive
};

// The tables of one store, keyed by upper-case name.
class DBQ1_Schema {
 public:
  const DBQ1_Table* find(std::string_view name) const;  // case-insensitive
  DBQ1_Table& add(DBQ1_Table table);
  // Links every table to its "#H" twin; call once after the last add.
  void linkHistory();
  const std::unordered_map<std::string, std::unique_ptr<DBQ1_Table>>& tables() const {
    return tables_;
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<DBQ1_Table>> tables_;
};

// The SQL the translation is written for. On PostgreSQL markers become $1, $2, ..., "=="
// becomes "=", a true PARMA becomes TRUE, and a statement may reach only the hub's tables and
// a fixed set of functions (the server offers many more, some of which reach its files or
// settings): names beginning with pg_ or zwb_, information_schema, and any other function
// are refused.
enum class DBQ1_Target { kSqlite, kPostgres };

struct DBQ1_DialectContext {
  const DBQ1_Schema* schema = nullptr;  // required
  DBQ1_Target target = DBQ1_Target::kSqlite;
  std::string hubNode;                  // the hub's own node name ("*HUB" stands for it)
  std::string userId;                   // replaces &QIBUSER
};

enum class DBQ1_StatementKind { kSelect, kInsert, kUpdate, kDelete };

struct DBQ1_Translation {
  std::string sql;  // the store's statement
  DBQ1_StatementKind kind = DBQ1_StatementKind::kSelect;
  std::vector<std::string> markerTypes;  // declared type per "?" ("" when not known)
  bool readsAction = false;              // reads an action table (running a command)
  // The statement is an INSERT, UPDATE or DELETE, or holds one (a WITH whose part writes): a
  // word INSERT, UPDATE, DELETE or MERGE anywhere outside literals.
  bool writes = false;
  std::string error;                     // why the text was refused
};

// Translates one hub statement. Returns 0, or 300 (DBQ1_DIALECT_ERROR) with out->error set.
//
// AT routing answers as the named managing servers would ("*HUB" is the hub's own node):
//   - a table with an ORIGINNODE column: the rows of managed systems whose managing server
//     (THRUNODE of Q9SRV.TNODESTS) is named; a hub table (Q9SRV) routed to the hub itself
//     keeps every row, since the hub holds the enterprise's copy;
//   - a SYSTEM table with a NODE column: the rows of the servers named;
//   - any other table: all its rows when a known managing server is named, else none;
//   - action tables and the targets of INSERT, UPDATE and DELETE ignore the routing.
// SYSTEM.PARMA("NODELIST", "x", n) in a statement on a table with an ORIGINNODE column
// keeps only the rows of x when x is a known managed system, or of x's members when it is
// a node list; for an unknown x, and for every other parameter, it is true.
int DBQ1_Translate(std::string_view hubSql, const DBQ1_DialectContext& context,
                   DBQ1_Translation* out);

// The table a hub statement names first: the name (NAME or APPL.NAME) after the first FROM,
// INTO or UPDATE that stands outside every parenthesis, found with the tokenizer above, so
// that words in quoted text, in comments and in nested selects never count. False when the
// text does not tokenize or names no table there (FROM (SELECT ...), for example).
bool DBQ1_StatementTable(std::string_view hubSql, std::string* table);

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1DIAL_H_
