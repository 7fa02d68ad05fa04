// The hub's action tables (Q9SRV.CLACTLCL, Q9SRV.CLACTRMT) as a virtual-table module: a
// select whose conditions give ACTSECURE and CLCMD runs the command and answers one row
// with the command and its return code.
//
// Commands:
//   message:severity=S;Category=C;message=TEXT   records a console message (ZWB.CONSOLE)
//   thresh:<overrides document>                   records threshold overrides (ZWB.THRESH)
// Any other command is not run: its row carries return code 4. The store never hands a
// command to the operating system. A command is recorded under the requester of the
// statement that runs it (dbq1_actor: the logged-on user, or the client address on a store
// that does not validate logons); the ACTSECURE the statement names only selects the row.
#include <expat.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/dbq1int.h"
#include "foundation/platform/trx1.h"

thread_local bool dbq1_declaringActionTable = false;
thread_local DBQ1_PrepareNotes* dbq1_prepareNotes = nullptr;
// Borrowed pointer: Filter copies the name when a scan starts, so the string must live at least
// until then. Null means no known requester, and the row then carries an empty ACTSECURE.
thread_local const std::string* dbq1_actor = nullptr;

namespace {

constexpr int kUnsupportedCommand = 4;

// SQLite hands back the sqlite3_vtab pointer and the code casts it to ActionTable, so base must
// stay the first member. The struct comes from sqlite3_malloc and is only zeroed, so it must not
// gain members that need a constructor.
struct ActionTable {
  sqlite3_vtab base;
  sqlite3* db;
};

// Unlike the table, the cursor holds strings, so Open and Close use new and delete. base must stay
// first here too, for the casts in the cursor methods.
struct ActionCursor {
  sqlite3_vtab_cursor base;
  bool eof;
  std::string actsecure;
  std::string command;
  int retcode;
};

// The text is lowered before the comparison but the prefix is not, so callers must pass the prefix
// in lower case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string TrimBlanks(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Binds the values as text to the markers in order and takes one step, turning SQLITE_DONE into
// SQLITE_OK. A statement that yields a row would return SQLITE_ROW, which the callers treat as
// failure, so use it for statements without results.
int Run(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(),
                        static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc;
}

// "severity=S;Category=C;message=TEXT": the message is everything after its key, so it may
// hold semicolons of its own.
int ConsoleMessage(sqlite3* db, const std::string& actsecure, const std::string& body,
                   std::string* error) {
  std::string severity, category, message;
  const std::string kCategory = ";Category=", kMessage = ";message=";
  std::size_t cat = body.find(kCategory);
  // The search starts at the category key, which enforces the order: a ";message=" ahead of
  // ";Category=" is passed over. Both keys are matched in exact case, while the "severity=" test
  // ignores case.
  std::size_t msg = body.find(kMessage, cat == std::string::npos ? 0 : cat);
  if (!StartsWithNoCase(body, "severity=") || cat == std::string::npos ||
      msg == std::string::npos) {
    *error = "console message command is not of the form severity=;Category=;message=";
    return SQLITE_ERROR;
  }
  // For "severity=2;Category=NET;message=a;b", cat is 10 and msg is 23: severity is the 1
  // character from 9, category the 3 from 20, and the message starts at 32 as "a;b".
  severity = TrimBlanks(body.substr(9, cat - 9));
  category = TrimBlanks(body.substr(cat + kCategory.size(), msg - cat - kCategory.size()));
  message = body.substr(msg + kMessage.size());
  int rc = Run(db,
               "INSERT INTO \"ZWB.CONSOLE\" (SEVERITY, CATEGORY, MESSAGE, ACTSECURE, LCLTMSTMP)"
               " VALUES (?, ?, ?, ?, ?)",
               {severity, category, message, TrimBlanks(actsecure), DBQ1_TimeStamp()});
  if (rc != SQLITE_OK) *error = sqlite3_errmsg(db);
  return rc;
}

// ---------------------------------------------------------------------------------------
// Threshold overrides:
// <overrides>
//   <situation name="S">
//     <threshold column="C">V</threshold>                       every row
//     <key column="K" value="KV"><threshold column="C">V</threshold></key>
//     <default><threshold column="C">V</threshold></default>
//   </situation>
// </overrides>

struct Override {
  std::string sitname, keycol, keyvalue, thrcol, thrvalue;
  bool isDefault = false;
};

// Expat passes this object to the handlers as user data. Finished thresholds collect in overrides
// and reach the store only after the whole document has parsed, so a malformed document changes
// nothing.
struct OverrideParser {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // open elements
  std::vector<Override> overrides;
  std::string sitname, keycol, keyvalue;
  bool inKey = false, inDefault = false, inThreshold = false;
  Override current;
  std::string error;
  bool seenRoot = false;

  void Fail(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Expat lists names and values in turn, ended by a null. A missing attribute gives null and an
// empty one "", and the difference counts: key accepts value="" but not a missing value.
const char* Attr(const XML_Char** attrs, const char* name) {
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    if (std::strcmp(attrs[i], name) == 0) return attrs[i + 1];
  }
  return nullptr;
}

// Checks the element against the innermost open one and pushes it on path only once accepted.
// Because key and default are both allowed only directly under situation, inKey and inDefault are
// never set together. A child of threshold falls to the last branch and fails.
void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<OverrideParser*>(data);
  const std::size_t depth = p->path.size();
  const std::string parent = depth ? p->path.back() : "";
  const std::string el = name;
  if (depth == 0) {
    if (el != "overrides" || p->seenRoot) return p->Fail("the document element must be overrides");
    p->seenRoot = true;
  } else if (el == "situation" && parent == "overrides") {
    const char* sit = Attr(attrs, "name");
    if (sit == nullptr || *sit == '\0') return p->Fail("situation without name");
    p->sitname = sit;
  } else if (el == "key" && parent == "situation") {
    const char* col = Attr(attrs, "column");
    const char* value = Attr(attrs, "value");
    if (col == nullptr || *col == '\0' || value == nullptr) {
      return p->Fail("key needs column and value");
    }
    p->keycol = col;
    p->keyvalue = value;
    p->inKey = true;
  } else if (el == "default" && parent == "situation") {
    p->inDefault = true;
  } else if (el == "threshold" &&
             (parent == "situation" || parent == "key" || parent == "default")) {
    const char* col = Attr(attrs, "column");
    if (col == nullptr || *col == '\0') return p->Fail("threshold without column");
    p->current = Override();
    p->current.sitname = p->sitname;
    if (p->inKey) {
      p->current.keycol = p->keycol;
      p->current.keyvalue = p->keyvalue;
    }
    p->current.isDefault = p->inDefault;
    p->current.thrcol = col;
    p->inThreshold = true;
  } else {
    return p->Fail("unexpected element " + el);
  }
  p->path.push_back(el);
}

void XMLCALL EndElement(void* data, const XML_Char*) {
  auto* p = static_cast<OverrideParser*>(data);
  // After XML_StopParser expat may still report the end of an empty element that StartElement
  // refused and did not push, so path can be empty here.
  if (p->path.empty()) return;
  const std::string el = p->path.back();
  p->path.pop_back();
  if (el == "threshold") {
    p->inThreshold = false;
    p->current.thrvalue = TrimBlanks(p->current.thrvalue);
    p->overrides.push_back(p->current);
  } else if (el == "key") {
    p->inKey = false;
  } else if (el == "default") {
    p->inDefault = false;
  }
}

// Expat may split one run of text over several calls and does not end it with a zero, hence the
// append with a length. Outside a threshold only white space is accepted.
void XMLCALL Text(void* data, const XML_Char* text, int length) {
  auto* p = static_cast<OverrideParser*>(data);
  if (p->inThreshold) {
    p->current.thrvalue.append(text, static_cast<std::size_t>(length));
    return;
  }
  for (int i = 0; i < length; ++i) {
    if (!std::isspace(static_cast<unsigned char>(text[i]))) return p->Fail("unexpected text");
  }
}

// Refusing the document type also keeps out entities a document could declare, and so their
// expansion.
void XMLCALL Doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<OverrideParser*>(data)->Fail("document type declarations are not accepted");
}

// Parses the whole document first, then writes the overrides inside one savepoint, so the table
// takes the entire document or none of it. A savepoint also works inside an open transaction,
// where BEGIN would fail.
int Thresholds(sqlite3* db, const std::string& actsecure, const std::string& document,
               std::string* error) {
  OverrideParser p;
  p.parser = XML_ParserCreate("UTF-8");
  if (p.parser == nullptr) {
    *error = "no memory for the overrides parser";
    return SQLITE_NOMEM;
  }
  XML_SetUserData(p.parser, &p);
  XML_SetElementHandler(p.parser, StartElement, EndElement);
  XML_SetCharacterDataHandler(p.parser, Text);
  XML_SetStartDoctypeDeclHandler(p.parser, Doctype);
  // XML_TRUE marks this as the last piece, so a document that breaks off is an error. If a handler
  // failed, its own message is kept over expat's general one.
  XML_Status st = XML_Parse(p.parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (st != XML_STATUS_OK && p.error.empty()) {
    p.error = std::string("overrides document: ") + XML_ErrorString(XML_GetErrorCode(p.parser));
  }
  XML_ParserFree(p.parser);
  if (!p.error.empty() || !p.seenRoot) {
    *error = p.error.empty() ? "overrides document is empty" : p.error;
    return SQLITE_ERROR;
  }
  const std::string stamp = DBQ1_TimeStamp();
  int rc = Run(db, "SAVEPOINT zwb_thresh", {});
  for (const Override& o : p.overrides) {
    if (rc != SQLITE_OK) break;
    const std::string isDefault = o.isDefault ? "Y" : "N";
    // Delete then insert replaces the override with the same situation, key, column and default
    // flag. COALESCE lets rows with a NULL key match the empty strings bound here. If a document
    // repeats a threshold with 5 and then 7, the 7 stays.
    rc = Run(db,
             "DELETE FROM \"ZWB.THRESH\" WHERE SITNAME = ? AND COALESCE(KEYCOL, '') = ?"
             " AND COALESCE(KEYVALUE, '') = ? AND THRCOL = ? AND ISDEFAULT = ?",
             {o.sitname, o.keycol, o.keyvalue, o.thrcol, isDefault});
    if (rc == SQLITE_OK) {
      rc = Run(db,
               "INSERT INTO \"ZWB.THRESH\" (SITNAME, KEYCOL, KEYVALUE, THRCOL, THRVALUE, ISDEFAULT,"
               " ACTSECURE, LCLTMSTMP) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
               {o.sitname, o.keycol, o.keyvalue, o.thrcol, o.thrvalue, isDefault,
                TrimBlanks(actsecure), stamp});
    }
  }
  if (rc == SQLITE_OK) {
    rc = Run(db, "RELEASE zwb_thresh", {});
  } else {
    *error = sqlite3_errmsg(db);
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so RELEASE must follow. The
    // error text is taken before both, as they would overwrite it.
    Run(db, "ROLLBACK TO zwb_thresh", {});
    Run(db, "RELEASE zwb_thresh", {});
  }
  return rc;
}

// Runs one command; 0 with its return code, or an SQLite error with `error` set.
int RunCommand(sqlite3* db, const std::string& actsecure, const std::string& command, int* retcode,
               std::string* error) {
  ZWB_TRACE_BLOCK("dbq1act");
  std::size_t start = 0;
  while (start < command.size() && command[start] == ' ') ++start;
  const std::string cmd = command.substr(start);
  *retcode = 0;
  if (StartsWithNoCase(cmd, "message:")) return ConsoleMessage(db, actsecure, cmd.substr(8), error);
  if (StartsWithNoCase(cmd, "thresh:")) return Thresholds(db, actsecure, cmd.substr(7), error);
  ZWB_TRACE(TRX1_ERROR, "Action command not supported by the store: %.64s", cmd.c_str());
  *retcode = kUnsupportedCommand;
  return SQLITE_OK;
}

// ---------------------------------------------------------------------------------------
// Module.

int Connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char** error) {
  dbq1_declaringActionTable = true;
  int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(ACTSECURE CHAR(10), CLCMD VARCHAR(8192), RETCODE INTEGER)");
  dbq1_declaringActionTable = false;
  if (rc != SQLITE_OK) return rc;
  auto* t = static_cast<ActionTable*>(sqlite3_malloc(sizeof(ActionTable)));
  if (t == nullptr) {
    *error = sqlite3_mprintf("no memory");
    return SQLITE_NOMEM;
  }
  std::memset(t, 0, sizeof *t);
  t->db = db;
  *out = &t->base;
  return SQLITE_OK;
}

int Disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Looks for usable equalities on ACTSECURE (column 0) and CLCMD (column 1) and has their values
// passed to Filter as argv[0] and argv[1]. idxNum 1 tells Filter that both are there.
int BestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  int act = -1, cmd = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (c.iColumn == 0 && act < 0) act = i;
    if (c.iColumn == 1 && cmd < 0) cmd = i;
  }
  if (act >= 0 && cmd >= 0) {
    info->aConstraintUsage[act].argvIndex = 1;
    // With omit set SQLite need not test the condition again. The row shows the requester, which
    // can differ from the ACTSECURE asked for, and a second test would then drop it.
    info->aConstraintUsage[act].omit = 1;
    info->aConstraintUsage[cmd].argvIndex = 2;
    info->aConstraintUsage[cmd].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 1;
    info->estimatedRows = 1;
  } else {
    info->idxNum = 0;  // no command: no rows
    info->estimatedCost = 1e9;
  }
  return SQLITE_OK;
}

int Open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) ActionCursor();
  if (c == nullptr) return SQLITE_NOMEM;
  c->eof = true;
  c->retcode = 0;
  *out = &c->base;
  return SQLITE_OK;
}

int Close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<ActionCursor*>(cursor);
  return SQLITE_OK;
}

std::string TextOf(sqlite3_value* v) {
  // The text call comes first because it may convert the value, and the byte count is that of the
  // converted text. SQL NULL gives an empty string.
  const unsigned char* text = sqlite3_value_text(v);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_value_bytes(v)))
              : std::string();
}

// The command runs here, once per scan, not when the row is read. A join that scans this table
// again runs the command again.
int Filter(sqlite3_vtab_cursor* cursor, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<ActionCursor*>(cursor);
  auto* t = reinterpret_cast<ActionTable*>(cursor->pVtab);
  c->eof = true;
  if (idxNum != 1 || argc != 2) return SQLITE_OK;
  c->actsecure = dbq1_actor != nullptr ? *dbq1_actor : std::string();
  c->command = TextOf(argv[1]);
  std::string error;
  int rc = RunCommand(t->db, c->actsecure, c->command, &c->retcode, &error);
  if (rc != SQLITE_OK) {
    // SQLite frees zErrMsg with sqlite3_free, so it must come from sqlite3_mprintf; the "%s" keeps
    // percent signs in the message from being read as formats.
    sqlite3_free(t->base.zErrMsg);
    t->base.zErrMsg = sqlite3_mprintf("%s", error.c_str());
    return rc == SQLITE_NOMEM ? rc : SQLITE_ERROR;
  }
  c->eof = false;
  return SQLITE_OK;
}

int Next(sqlite3_vtab_cursor* cursor) {
  reinterpret_cast<ActionCursor*>(cursor)->eof = true;
  return SQLITE_OK;
}

int Eof(sqlite3_vtab_cursor* cursor) { return reinterpret_cast<ActionCursor*>(cursor)->eof; }

int Column(sqlite3_vtab_cursor* cursor, sqlite3_context* ctx, int column) {
  auto* c = reinterpret_cast<ActionCursor*>(cursor);
  switch (column) {
    case 0:
      sqlite3_result_text(ctx, c->actsecure.c_str(), static_cast<int>(c->actsecure.size()),
                          SQLITE_TRANSIENT);
      break;
    case 1:
      sqlite3_result_text(ctx, c->command.c_str(), static_cast<int>(c->command.size()),
                          SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_result_int(ctx, c->retcode);
      break;
  }
  return SQLITE_OK;
}

int Rowid(sqlite3_vtab_cursor*, sqlite3_int64* rowid) {
  *rowid = 1;
  return SQLITE_OK;
}

sqlite3_module MakeModule() {
  sqlite3_module m;
  std::memset(&m, 0, sizeof m);
  m.iVersion = 0;
  // With the same function for xCreate and xConnect the module can be queried by its own name
  // without CREATE VIRTUAL TABLE.
  m.xCreate = Connect;
  m.xConnect = Connect;
  m.xBestIndex = BestIndex;
  m.xDisconnect = Disconnect;
  m.xDestroy = Disconnect;
  m.xOpen = Open;
  m.xClose = Close;
  m.xFilter = Filter;
  m.xNext = Next;
  m.xEof = Eof;
  m.xColumn = Column;
  m.xRowid = Rowid;
  return m;
}

// SQLite keeps the pointer to the module, so the object must outlive the connections it is
// registered on.
const sqlite3_module kModule = MakeModule();

}  // namespace

int DBQ1_RegisterActionModule(sqlite3* db) {
  return sqlite3_create_module(db, "zwb_action", &kModule, nullptr);
}
