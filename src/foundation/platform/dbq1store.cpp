// Embedded hub stores: connections, schema model, users, and making new stores.
#include "foundation/platform/dbq1store.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1int.h"
#include "foundation/platform/dbq1pg.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

#ifndef WEBSQL_SOURCE_DIR
#define WEBSQL_SOURCE_DIR "."
#endif

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  if (text == nullptr) return false;
  for (; *prefix; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

bool InternalName(const char* name) {
  return StartsWithNoCase(name, "zwb_") || StartsWithNoCase(name, "sqlite_");
}

// Client statements may read and change hub tables, nothing else.
int Authorize(void* connection, int action, const char* a, const char*, const char*,
              const char*) {
  if (dbq1_declaringActionTable) return SQLITE_OK;
  const auto* c = static_cast<const DBQ1_Connection*>(connection);
  if (dbq1_prepareNotes != nullptr && action == SQLITE_READ && a != nullptr && c->schema()) {
    const DBQ1_Table* table = c->schema()->find(a);
    if (table != nullptr && table->action) dbq1_prepareNotes->runsCommand = true;
  }
  if (!c->restricted()) return SQLITE_OK;
  switch (action) {
    case SQLITE_READ:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return InternalName(a) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return SQLITE_OK;
    default:
      return SQLITE_DENY;
  }
}

// Schema models are shared by every connection of the same store file and schema version.
struct SchemaKey {
  std::string file;
  ino_t ino;
  int version;
  bool operator<(const SchemaKey& o) const {
    if (file != o.file) return file < o.file;
    if (ino != o.ino) return ino < o.ino;
    return version < o.version;
  }
};
std::mutex gSchemaMutex;
std::map<SchemaKey, std::shared_ptr<const DBQ1_Schema>>* gSchemas =
    new std::map<SchemaKey, std::shared_ptr<const DBQ1_Schema>>();

int ReadSchema(sqlite3* db, std::shared_ptr<const DBQ1_Schema>* out) {
  auto schema = std::make_shared<DBQ1_Schema>();
  StmtGuard list;
  int rc = sqlite3_prepare_v2(
      db, "SELECT name, type, sql FROM sqlite_master WHERE type IN ('table','view')", -1,
      &list.stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  std::vector<DBQ1_Table> tables;
  while ((rc = sqlite3_step(list.stmt)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(list.stmt, 0));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(list.stmt, 1));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(list.stmt, 2));
    if (name == nullptr || InternalName(name)) continue;
    DBQ1_Table t;
    t.name = name;
    t.view = type != nullptr && std::strcmp(type, "view") == 0;
    t.action = StartsWithNoCase(sql, "create virtual table");
    tables.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE) return rc;
  for (DBQ1_Table& t : tables) {
    StmtGuard info;
    std::string pragma = "SELECT name, type, \"notnull\" FROM pragma_table_info(?)";
    rc = sqlite3_prepare_v2(db, pragma.c_str(), -1, &info.stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_text(info.stmt, 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(info.stmt)) == SQLITE_ROW) {
      DBQ1_Column c;
      const char* cn = reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 0));
      const char* ct = reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, 1));
      c.name = cn ? cn : "";
      c.declType = ct ? ct : "";
      c.notNull = sqlite3_column_int(info.stmt, 2) != 0;
      t.columns.push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return rc;
    schema->add(std::move(t));
  }
  schema->linkHistory();
  *out = std::move(schema);
  return SQLITE_OK;
}

int SchemaFor(sqlite3* db, const std::string& file, ino_t ino, int version,
              std::shared_ptr<const DBQ1_Schema>* out) {
  SchemaKey key{file, ino, version};
  {
    std::lock_guard<std::mutex> g(gSchemaMutex);
    auto it = gSchemas->find(key);
    if (it != gSchemas->end()) {
      *out = it->second;
      return SQLITE_OK;
    }
  }
  std::shared_ptr<const DBQ1_Schema> schema;
  int rc = ReadSchema(db, &schema);
  if (rc != SQLITE_OK) return rc;
  std::lock_guard<std::mutex> g(gSchemaMutex);
  (*gSchemas)[key] = schema;
  *out = std::move(schema);
  return SQLITE_OK;
}

// Runs a one-row statement prepared once on the connection (`*stmt` is kept there).
int StepKept(sqlite3* db, const char* sql, sqlite3_stmt** stmt) {
  if (*stmt == nullptr) {
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_reset(*stmt);
  return sqlite3_step(*stmt);
}

int ReadMeta(sqlite3* db, sqlite3_stmt** stmt, DBQ1_Meta* meta) {
  int rc = StepKept(
      db, "SELECT NODENAME, VERSION, BUILD, SERVERLEVEL, VALIDATE, LANG1, LANG2 FROM zwb_meta",
      stmt);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_NOTADB : rc;
  sqlite3_stmt* s = *stmt;
  const char* node = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  meta->nodeName = node ? node : "";
  meta->version = sqlite3_column_int(s, 1);
  meta->build = sqlite3_column_int(s, 2);
  meta->serverLevel = sqlite3_column_int(s, 3);
  meta->validate = sqlite3_column_int(s, 4);
  meta->lang1 = sqlite3_column_int(s, 5);
  meta->lang2 = sqlite3_column_int(s, 6);
  sqlite3_reset(s);
  return SQLITE_OK;
}

// Constant-time comparison of two texts of possibly different lengths.
bool SameText(const char* a, const char* b) {
  std::size_t la = std::strlen(a), lb = std::strlen(b);
  unsigned char diff = la != lb;
  for (std::size_t i = 0; i < la && i < lb; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int NewHash(const std::string& password, std::string* hash) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr &&
      crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    return 8;
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') return 8;
  *hash = out;
  return 0;
}

// A hash to check against when the user is unknown, so that the answer takes as long.
const std::string& DummyHash() {
  static const std::string* hash = [] {
    auto* h = new std::string();
    if (NewHash("unknown-user-placeholder", h) != 0) h->clear();
    return h;
  }();
  return *hash;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

bool ValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' &&
        c != ':') {
      return false;
    }
  }
  return true;
}

int Exec(sqlite3* db, const std::string& sql, std::string* message) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    *message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------

int DBQ1_StatusOf(int code) {
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_IOERR:
      return DBQ1_COMM_IO;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return DBQ1_COMM_CORRUPT;
    case SQLITE_CANTOPEN:
      return DBQ1_COMM_CANT_OPEN;
    default:
      return DBQ1_STORE_ERROR_BASE + (code & 0xff);
  }
}

std::string DBQ1_TimeStamp() {
  PLT1_Time now;
  PLT1_GetTime(&now);
  struct tm local;
  zbxreltm(now.seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%1d%02d%02d%02d%02d%02d%02d%03ld", (local.tm_year / 100) % 10,
                local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, (now.nanoseconds / 1000000) % 1000);
  return text;
}

namespace {

// Connections whose last user let them go, kept open for the next path to the same store: a
// new SQLite connection parses the whole schema on its first statement, which costs more than
// most requests. Only connections without open statements or transaction are kept; the
// pointer is never destroyed, so that no connection is closed during exit.
constexpr std::size_t kIdleConnections = 32;
std::mutex gIdleMutex;
std::vector<DBQ1_Connection*>* gIdle = new std::vector<DBQ1_Connection*>();

// SQLite's memory statistics take one process-wide mutex on every allocation, on which all
// request threads then queue; nothing here reads them. Set while the library loads, before
// SQLite is first used (a later call would be refused and change nothing).
[[maybe_unused]] const int gNoMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
// No bulk page-cache allocation per cache: every IN-subquery of a routed select builds an
// ephemeral table with a cache of its own, and the bulk block (tens of KiB, allocated and
// freed per statement run) made malloc trim and fault its pages in again on every request.
[[maybe_unused]] const int gNoBulkPageCache =
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);

// Test seam, see DBQ1_SetStoreEventHook.
std::atomic<DBQ1_StoreEventHook> gStoreEventHook{nullptr};

// Store files are watched for what can make a connection's file no longer its store: a change
// of its links (removed, or replaced by a rename over it) or modes, a write to it (its header)
// or its move. Any such event of any watched store moves one generation on; a connection whose
// last full check passed at the current generation needs no look at the file (a stat, an
// access check and a header read on every statement cost more than running a small one). The
// kernel queues an event before the call that caused it returns, so a check after that call
// sees it. Not seen as events: a symbolic link on the way retargeted, or a directory above the
// file made unreadable; the next full check (after any store event, or on a new connection)
// finds those. Without inotify every check is a full one.
class StoreWatch {
 public:
  StoreWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  // True when `file` is now watched.
  bool Add(const std::string& file) {
    return fd_ >= 0 && inotify_add_watch(fd_, file.c_str(),
                                         IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                             IN_DELETE_SELF) >= 0;
  }

  // The generation after every queued event was taken, or 0 when it cannot be trusted: while
  // another thread has taken events from the queue and not yet counted them, a change may have
  // happened that the generation does not show yet. A caller given 0 checks the file in full
  // and keeps no generation. Any thread may call it; with nothing queued it reads the queue's
  // size and two atomics, and writes nothing.
  uint64_t Generation() {
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) {
      // The queue's size and its reads are taken under one lock in the kernel: whoever took
      // events before this empty queue was seen had entered readers_ by then, and once it has
      // left, the generation below includes its count.
      if (readers_.load() != 0) return 0;
      return generation_.load(std::memory_order_acquire);
    }
    readers_.fetch_add(1);
    alignas(inotify_event) char events[4096];
    for (;;) {
      ssize_t n = ::read(fd_, events, sizeof events);
      if (n > 0) {
        if (DBQ1_StoreEventHook hook = gStoreEventHook.load(std::memory_order_acquire)) hook();
        generation_.fetch_add(1, std::memory_order_acq_rel);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN: no more events. Any other failure may have lost some: count it as one.
        if (n == 0 || errno != EAGAIN) generation_.fetch_add(1, std::memory_order_acq_rel);
        break;
      }
    }
    // Leaving publishes this reader's count; the last one out sees every other reader's.
    if (readers_.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
    return generation_.load(std::memory_order_acquire);
  }

 private:
  int fd_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<unsigned> readers_{0};  // threads between taking events and counting them
};

StoreWatch& Watch() {
  static StoreWatch* watch = new StoreWatch();  // never destroyed: checks may run during exit
  return *watch;
}

// True when no statement of the connection is running (kept statements are reset).
bool NoBusyStatement(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) return false;
  }
  return true;
}

void Recycle(DBQ1_Connection* c) {
  sqlite3* db = c->db();
  if (db != nullptr && sqlite3_get_autocommit(db) != 0 && NoBusyStatement(db)) {
    c->Unrestrict();  // Open hands out unrestricted connections
    std::lock_guard<std::mutex> g(gIdleMutex);
    if (gIdle->size() < kIdleConnections) {
      gIdle->push_back(c);
      return;
    }
  }
  delete c;
}

}  // namespace

int DBQ1_Connection::Open(const std::string& file, std::shared_ptr<DBQ1_Connection>* out,
                          std::string* message) {
  ZWB_TRACE_BLOCK("dbq1store");
  // The most recently kept idle connection to this file is taken again when its file is
  // still the one it opened (Check); one whose file was replaced or spoiled is closed.
  for (;;) {
    DBQ1_Connection* idle = nullptr;
    {
      std::lock_guard<std::mutex> g(gIdleMutex);
      for (auto it = gIdle->rbegin(); it != gIdle->rend(); ++it) {
        if ((*it)->file_ == file) {
          idle = *it;
          gIdle->erase(std::next(it).base());
          break;
        }
      }
    }
    if (idle == nullptr) break;
    if (idle->Check() == 0 && idle->Refresh() == SQLITE_OK) {
      *out = std::shared_ptr<DBQ1_Connection>(idle, Recycle);
      return 0;
    }
    delete idle;
  }
  // No descriptor of our own is kept on the store: closing one would drop every POSIX lock
  // this process holds on the file, and another process could then remove the WAL that
  // this connection still uses.
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || ::access(file.c_str(), R_OK | W_OK) != 0) {
    *message = "cannot open " + file + ": " + std::strerror(errno);
    return DBQ1_COMM_CANT_OPEN;
  }
  std::unique_ptr<DBQ1_Connection> c(new DBQ1_Connection());
  c->file_ = file;
  c->dev_ = st.st_dev;
  c->ino_ = st.st_ino;
  // Watched before the first check: a change after the stat above fails that check, one
  // after the watch is an event.
  c->watched_ = Watch().Add(file);
  // Multi-thread mode: the connection's users serialize themselves on its mutex() (see
  // dbq1int.h), once per step and row instead of SQLite's lock in every call.
  int rc =
      sqlite3_open_v2(file.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    if (int bad = c->Check()) {
      *message = file + " is not a hub store";
      return bad;
    }
  }
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    rc = DBQ1_RegisterActionModule(c->db_);
  }
  if (rc == SQLITE_OK) rc = sqlite3_set_authorizer(c->db_, Authorize, c.get());
  if (rc == SQLITE_OK) rc = c->Refresh();
  if (rc != SQLITE_OK) {
    *message = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    int status = DBQ1_StatusOf(rc);
    // A file that opens but lacks the store's tables is not a hub store.
    return DBQ1_IsCommFailure(status) ? status : DBQ1_COMM_CORRUPT;
  }
  *out = std::shared_ptr<DBQ1_Connection>(c.release(), Recycle);
  return 0;
}

namespace {

// The wal-index header of a WAL store: the first 48 bytes of its shared memory, kept twice
// (the format's documented layout). Every commit changes it, and a writer publishes it only
// once the commit is whole, copy 1 first; a reader takes copy 0 and then copy 1 and trusts
// them only when they agree. Reads them from the connection's mapping as SQLite's readers do;
// false when they cannot be had or are not settled (being written, not initialised).
constexpr std::size_t kWalIndexHeaderBytes = 48;
constexpr int kWalIndexRegionBytes = 32768;
constexpr uint32_t kWalIndexVersion = 3007000;

// The connection's handle of its store file and its mapping of the wal-index's first region,
// which holds the header; false when they cannot be had.
bool MapWalIndex(sqlite3* db, sqlite3_file** file, const volatile unsigned char** region) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr || f->pMethods->iVersion < 2 ||
      f->pMethods->xShmMap == nullptr || f->pMethods->xShmBarrier == nullptr) {
    return false;
  }
  void volatile* mapped = nullptr;
  if (f->pMethods->xShmMap(f, 0, kWalIndexRegionBytes, 0, &mapped) != SQLITE_OK ||
      mapped == nullptr) {
    return false;
  }
  *file = f;
  *region = static_cast<const volatile unsigned char*>(mapped);
  return true;
}

bool ReadWalIndexHeader(sqlite3_file* file, const volatile unsigned char* shared,
                        unsigned char (&out)[kWalIndexHeaderBytes]) {
  unsigned char second[kWalIndexHeaderBytes];
  for (std::size_t i = 0; i < kWalIndexHeaderBytes; ++i) out[i] = shared[i];
  file->pMethods->xShmBarrier(file);
  for (std::size_t i = 0; i < kWalIndexHeaderBytes; ++i) {
    second[i] = shared[kWalIndexHeaderBytes + i];
  }
  uint32_t version;
  std::memcpy(&version, out, sizeof version);
  const bool initialised = out[12] != 0;
  return version == kWalIndexVersion && initialised &&
         std::memcmp(out, second, kWalIndexHeaderBytes) == 0;
}

}  // namespace

int DBQ1_Connection::Refresh() {
  // Nothing to read again while no commit can have happened since the last full refresh: no
  // commit on this connection (total_changes), no event of a watched store (a write to a
  // store file, as every commit of a store in rollback mode and every change of its journal
  // mode makes) since the generation that refresh saw, and on a WAL store, whose commits go
  // to its WAL file, an unchanged wal-index header. Both were taken before that refresh read
  // the versions, so a commit after them moves one of them on. The generation is the one the
  // check just before this refresh saw (verified_), 0 when the store is not watched or that
  // check could not trust the generation.
  const uint64_t seen = verified_.load(std::memory_order_acquire);
  const int64_t changes = sqlite3_total_changes64(db_);
  unsigned char header[kWalIndexHeaderBytes];
  bool headerRead = false;
  // The mapping that the last full refresh used is still this connection's: only a statement
  // on this connection, after the store left WAL mode (an event of its file), or its close
  // lets it go, and the mapping of a region stays where it is while the connection holds it.
  if (versionsRead_ && seen != 0 && seen == refreshedAt_ && changes == totalChanges_ &&
      walHeaderRead_) {
    if (ReadWalIndexHeader(walFile_, walIndex_, header) &&
        std::memcmp(header, walHeader_, sizeof header) == 0) {
      return SQLITE_OK;
    }
  }
  // The header serves only a watched store. Its journal mode is asked again only after a
  // store event: a change of mode writes the store file. A WAL store's shared memory is mapped
  // then (it is never opened here for a store in rollback mode).
  int rc;
  if (seen != 0 && (!versionsRead_ || seen != refreshedAt_)) {
    rc = StepKept(db_, "PRAGMA journal_mode", &journalModeStmt_);
    if (rc != SQLITE_ROW) return rc;
    const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(journalModeStmt_, 0));
    wal_ = mode != nullptr && std::strcmp(mode, "wal") == 0;
    sqlite3_reset(journalModeStmt_);
  }
  sqlite3_file* walFile = nullptr;
  const volatile unsigned char* walIndex = nullptr;
  if (seen != 0 && wal_ && MapWalIndex(db_, &walFile, &walIndex)) {
    headerRead = ReadWalIndexHeader(walFile, walIndex, header);
  }
  // data_version moves when another connection commits, total_changes when this one does;
  // while neither moves, the metadata and the schema read before still hold.
  rc = StepKept(db_, "PRAGMA data_version", &dataVersionStmt_);
  if (rc != SQLITE_ROW) return rc;
  int64_t data = sqlite3_column_int64(dataVersionStmt_, 0);
  sqlite3_reset(dataVersionStmt_);
  if (!(versionsRead_ && data == dataVersion_ && changes == totalChanges_)) {
    versionsRead_ = false;
    rc = StepKept(db_, "PRAGMA schema_version", &schemaVersionStmt_);
    if (rc != SQLITE_ROW) return rc;
    int schemaVersion = sqlite3_column_int(schemaVersionStmt_, 0);
    sqlite3_reset(schemaVersionStmt_);
    rc = ReadMeta(db_, &metaStmt_, &meta_);
    if (rc == SQLITE_OK && (!schema_ || schemaVersion != schemaVersion_)) {
      rc = SchemaFor(db_, file_, ino_, schemaVersion, &schema_);
    }
    if (rc != SQLITE_OK) return rc;
    schemaVersion_ = schemaVersion;
    dataVersion_ = data;
    totalChanges_ = changes;
    versionsRead_ = true;
  }
  refreshedAt_ = seen;
  walHeaderRead_ = headerRead;
  walFile_ = headerRead ? walFile : nullptr;
  walIndex_ = headerRead ? walIndex : nullptr;
  if (headerRead) std::memcpy(walHeader_, header, sizeof header);
  return SQLITE_OK;
}

DBQ1_Connection::~DBQ1_Connection() {
  for (const Kept& k : statements_) sqlite3_finalize(k.stmt);
  sqlite3_finalize(metaStmt_);
  sqlite3_finalize(dataVersionStmt_);
  sqlite3_finalize(schemaVersionStmt_);
  sqlite3_finalize(journalModeStmt_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

constexpr std::size_t kKeptStatements = 8;

sqlite3_stmt* DBQ1_Connection::TakeStatement(const std::string& sql, bool* runsCommand,
                                             std::unique_ptr<DBQ1_StatementShape>* shape) {
  std::lock_guard<std::mutex> g(statementMutex_);
  for (auto it = statements_.rbegin(); it != statements_.rend(); ++it) {
    const char* text = sqlite3_sql(it->stmt);
    if (text != nullptr && sql == text) {
      sqlite3_stmt* s = it->stmt;
      *runsCommand = it->runsCommand;
      *shape = std::move(it->shape);
      statements_.erase(std::next(it).base());
      return s;
    }
  }
  return nullptr;
}

void DBQ1_Connection::KeepStatement(sqlite3_stmt* stmt, bool runsCommand,
                                    std::unique_ptr<DBQ1_StatementShape> shape) {
  if (stmt == nullptr) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  Kept evicted{nullptr, false, nullptr};
  {
    std::lock_guard<std::mutex> g(statementMutex_);
    if (statements_.size() >= kKeptStatements) {
      evicted = std::move(statements_.front());
      statements_.erase(statements_.begin());
    }
    statements_.push_back(Kept{stmt, runsCommand, std::move(shape)});
  }
  if (evicted.stmt != nullptr) {
    std::lock_guard<std::mutex> g(mutex_);
    sqlite3_finalize(evicted.stmt);
  }
}

int DBQ1_Connection::Check() const {
  if (!watched_) return FullCheck();
  // 0: a generation not to be trusted; as for an unwatched store, a full check, and 0 kept
  // so that the next check and the refresh after this one look again too.
  const uint64_t now = Watch().Generation();
  if (now != 0 && verified_.load(std::memory_order_acquire) == now) return 0;
  const int rc = FullCheck();
  if (rc == 0) verified_.store(now, std::memory_order_release);
  return rc;
}

void DBQ1_SetStoreEventHook(DBQ1_StoreEventHook hook) {
  gStoreEventHook.store(hook, std::memory_order_release);
}

int DBQ1_Connection::FullCheck() const {
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    return DBQ1_COMM_STORE_MISSING;
  }
  if (::access(file_.c_str(), R_OK | W_OK) != 0) return DBQ1_COMM_CANT_OPEN;
  // The header is read through SQLite's own handle of the file (see Open).
  char header[16];
  sqlite3_file* handle = nullptr;
  std::lock_guard<std::mutex> g(mutex_);
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &handle) != SQLITE_OK ||
      handle == nullptr || handle->pMethods == nullptr ||
      handle->pMethods->xRead(handle, header, sizeof header, 0) != SQLITE_OK ||
      std::memcmp(header, kMagic, sizeof header) != 0) {
    return DBQ1_COMM_CORRUPT;
  }
  return 0;
}

void DBQ1_Connection::Restrict() { restricted_.store(true, std::memory_order_relaxed); }
void DBQ1_Connection::Unrestrict() { restricted_.store(false, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------------------
// Logon throttle and cache.
//
// Refusals are counted per user id (of a store) and per client address. From the fifth
// refusal of a key within a minute, the key is locked for a back-off that doubles with each
// further refusal, from 250 ms up to 5 s. An attempt while its key is locked waits for the
// lock to end and is then checked; but logons run on the HTTP library's worker threads and a
// waiting attempt holds one, so at most kMaxLogonWaiters attempts wait at a time and any
// further one is refused at once without looking at the password (parallel guessing thus
// gets no more answers than the back-off allows, and cannot take every worker). A refusal is
// traced once a minute per key with the count.
//
// A logon that succeeded is remembered for ZWB_LOGON_CACHE seconds (default 60, 0 for none)
// under an HMAC-SHA256, with a key drawn per process, of store, user, password and the
// user's stored hash: a later logon with the same password skips the password hash, one with
// another password never matches, and a password changed in the store (a new stored hash)
// matches nothing cached before. The stored hash is read on every logon.

namespace {

using LogonClock = std::chrono::steady_clock;

constexpr int kStrikesBeforeBackoff = 5;
constexpr auto kStrikeWindow = std::chrono::seconds(60);
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kMaxBackoff = std::chrono::seconds(5);
constexpr auto kTraceEvery = std::chrono::seconds(60);
// Keys and cached logons kept at most; past it expired ones are dropped, and a key that
// finds no room is not tracked (its client address still is).
constexpr std::size_t kMaxTrackedKeys = 100000;
constexpr std::size_t kMaxCachedLogons = 10000;
constexpr unsigned kDefaultLogonCacheSeconds = 60;
// Attempts that may sleep out their lock at once; each holds a worker thread of the HTTP
// library, so past this few they are refused at once instead.
constexpr unsigned kMaxLogonWaiters = 4;

struct Strikes {
  int count = 0;
  LogonClock::time_point first;
  LogonClock::time_point lockedUntil;
  LogonClock::time_point traced;
  int untraced = 0;  // refusals since the last trace line
};

struct LogonState {
  std::mutex mutex;
  std::map<std::string, Strikes> strikes;                // "u" store NUL user, "c" client
  std::map<std::string, LogonClock::time_point> cached;  // HMAC -> expiry
  unsigned char key[32] = {};
  bool keyed = false;
  unsigned waiting = 0;  // attempts sleeping out a lock
};

LogonState& logonState() {
  static LogonState* state = new LogonState();  // never destroyed: logons may run at exit
  return *state;
}

DBQ1_LogonClockFn gLogonClock = nullptr;
void sleepFor(LogonClock::duration wait) { std::this_thread::sleep_for(wait); }
DBQ1_LogonSleepFn gLogonSleep = sleepFor;
unsigned gMaxLogonWaiters = kMaxLogonWaiters;
std::atomic<unsigned long> gLogonHashes{0};

LogonClock::time_point logonNow() { return gLogonClock ? gLogonClock() : LogonClock::now(); }

unsigned logonCacheSeconds() {
  const char* text = PLT1_GetEnv("ZWB_LOGON_CACHE", nullptr);
  if (text == nullptr || *text == '\0') return kDefaultLogonCacheSeconds;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  return *end == '\0' && value <= 86400 ? static_cast<unsigned>(value) : kDefaultLogonCacheSeconds;
}

// HMAC of the logon under the process key; false when it cannot be made (no caching then).
bool logonDigest(LogonState& st, const std::string& file, const std::string& user,
                 const std::string& password, const std::string& hash, std::string* digest) {
  if (!st.keyed) {
    if (RAND_bytes(st.key, sizeof st.key) != 1) return false;
    st.keyed = true;
  }
  std::string message;
  for (const std::string* part : {&file, &user, &password, &hash}) {
    message += std::to_string(part->size());
    message += ':';
    message += *part;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  bool ok = HMAC(EVP_sha256(), st.key, sizeof st.key,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
                 &length) != nullptr;
  OPENSSL_cleanse(message.data(), message.size());
  if (ok) digest->assign(reinterpret_cast<char*>(out), length);
  return ok;
}

template <typename Map, typename Expired>
void dropExpired(Map& map, Expired expired) {
  for (auto it = map.begin(); it != map.end();) {
    it = expired(it->second) ? map.erase(it) : std::next(it);
  }
}

// The key's lock, if any, still running at `now`.
LogonClock::time_point lockEnd(LogonState& st, const std::string& key) {
  auto it = st.strikes.find(key);
  return it == st.strikes.end() ? LogonClock::time_point() : it->second.lockedUntil;
}

// Counts a refusal of `key` (`counted`: a checked password; else an attempt refused while
// locked, which does not lengthen the lock); true when a trace line is due for the key
// (`count` gets the refusals since its last line).
bool strike(LogonState& st, const std::string& key, LogonClock::time_point now, bool counted,
            int* count) {
  auto it = st.strikes.find(key);
  if (it == st.strikes.end()) {
    if (st.strikes.size() >= kMaxTrackedKeys) {
      dropExpired(st.strikes, [now](const Strikes& s) {
        return now - s.first > kStrikeWindow && now >= s.lockedUntil;
      });
      if (st.strikes.size() >= kMaxTrackedKeys) return false;
    }
    it = st.strikes.emplace(key, Strikes{}).first;
    it->second.traced = now - kTraceEvery;
  }
  Strikes& s = it->second;
  ++s.untraced;
  if (counted && (s.count == 0 || now - s.first > kStrikeWindow)) {
    s.count = 0;
    s.first = now;
  }
  if (counted && ++s.count >= kStrikesBeforeBackoff) {
    int doublings = std::min(s.count - kStrikesBeforeBackoff, 8);
    auto backoff = std::min<LogonClock::duration>(kFirstBackoff * (1 << doublings), kMaxBackoff);
    s.lockedUntil = now + backoff;
  }
  if (now - s.traced < kTraceEvery) return false;
  *count = s.untraced;
  s.untraced = 0;
  s.traced = now;
  return true;
}

}  // namespace

void DBQ1_SetLogonClock(DBQ1_LogonClockFn clock) { gLogonClock = clock; }

void DBQ1_SetLogonSleep(DBQ1_LogonSleepFn sleep, unsigned maxWaiters) {
  gLogonSleep = sleep ? sleep : sleepFor;
  gMaxLogonWaiters = sleep ? maxWaiters : kMaxLogonWaiters;
}

unsigned long DBQ1_LogonHashes() { return gLogonHashes.load(std::memory_order_relaxed); }

void DBQ1_ResetLogonState() {
  LogonState& st = logonState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.strikes.clear();
  st.cached.clear();
}

int DBQ1_CheckLogon(const std::string& file, const std::string& user, const std::string& password,
                    const std::string& client) {
  if (DBQ1_IsServerUrl(file)) {
    std::shared_ptr<DBQ1_ServerStore> server;
    std::string message;
    if (int rc = DBQ1_OpenPgStore(file, "", &server, &message)) {
      return DBQ1_IsCommFailure(rc) ? rc : DBQ1_LOGON_REFUSED;
    }
    return server->CheckLogon(user, password, client);
  }
  return DBQ1_CheckLogonWith(file, user, password, client, [&](std::string* hash) {
    ZWB_TRACE_BLOCK("dbq1store");
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      StmtGuard s;
      rc =
          sqlite3_prepare_v2(db, "SELECT HASH FROM zwb_users WHERE NAME = ?", -1, &s.stmt, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_bind_text(s.stmt, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_ROW) {
          const char* h = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
          *hash = h ? h : "";
          rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
          rc = SQLITE_OK;
        }
      }
    }
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) {
      int status = DBQ1_StatusOf(rc);
      ZWB_TRACE(TRX1_ERROR, "Logon check failed on %s: status %d", file.c_str(), status);
      return DBQ1_IsCommFailure(status) ? status : DBQ1_LOGON_REFUSED;
    }
    return 0;
  });
}

int DBQ1_CheckLogonWith(const std::string& store, const std::string& user,
                        const std::string& password, const std::string& client,
                        const std::function<int(std::string* hash)>& readHash) {
  ZWB_TRACE_BLOCK("dbq1store");
  LogonState& st = logonState();
  const std::string userKey = "u" + store + '\0' + user;
  const std::string clientKey = client.empty() ? std::string() : "c" + client;
  // Called with the state's mutex held.
  auto refuse = [&](bool counted) {
    const char* why =
        counted ? "user or password not accepted" : "throttled after repeated refusals";
    int count = 0;
    bool traceUser = strike(st, userKey, logonNow(), counted, &count);
    if (traceUser) {
      ZWB_TRACE(TRX1_ERROR,
                "Logon refused for user '%.16s' password '%s' (%s; %d since the last report)",
                user.c_str(), TRX1_PASSWORD_MASK, why, count);
    }
    if (!clientKey.empty() && strike(st, clientKey, logonNow(), counted, &count) && !traceUser) {
      ZWB_TRACE(TRX1_ERROR, "Logon refused for client %s (%s; %d since the last report)",
                client.c_str(), why, count);
    }
    return DBQ1_LOGON_REFUSED;
  };
  {
    std::unique_lock<std::mutex> lock(st.mutex);
    LogonClock::time_point now = logonNow();
    LogonClock::time_point until = lockEnd(st, userKey);
    if (!clientKey.empty()) until = std::max(until, lockEnd(st, clientKey));
    if (now < until) {
      if (st.waiting >= gMaxLogonWaiters) return refuse(false);
      ++st.waiting;
      lock.unlock();
      gLogonSleep(until - now);
      lock.lock();
      --st.waiting;
    }
  }
  std::string hash;
  if (int rc = readHash(&hash)) return rc;
  const bool known = !hash.empty();
  const unsigned cacheSeconds = logonCacheSeconds();
  std::string digest;
  if (known && !password.empty() && cacheSeconds != 0) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (logonDigest(st, store, user, password, hash, &digest)) {
      auto it = st.cached.find(digest);
      if (it != st.cached.end() && logonNow() < it->second) return 0;
    } else {
      digest.clear();
    }
  }
  const std::string& setting = known ? hash : DummyHash();
  bool ok = false;
  if (!setting.empty()) {
    gLogonHashes.fetch_add(1, std::memory_order_relaxed);
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
    ok = out != nullptr && out[0] != '*' && SameText(out, setting.c_str());
  }
  std::lock_guard<std::mutex> lock(st.mutex);
  // Unknown users and wrong passwords get the same status and take the same time, so that
  // the answer does not tell which names exist.
  if (!known || !ok || password.empty()) return refuse(true);
  // A success ends the user's count and lock; its trace stays once a minute.
  if (auto it = st.strikes.find(userKey); it != st.strikes.end()) {
    it->second.count = 0;
    it->second.lockedUntil = LogonClock::time_point();
  }
  if (!digest.empty()) {
    LogonClock::time_point now = logonNow();
    if (st.cached.size() >= kMaxCachedLogons) {
      dropExpired(st.cached, [now](LogonClock::time_point expiry) { return now >= expiry; });
      if (st.cached.size() >= kMaxCachedLogons) st.cached.clear();
    }
    st.cached[digest] = now + std::chrono::seconds(cacheSeconds);
  }
  return 0;
}

int DBQ1_NewHash(const std::string& password, std::string* hash) {
  return NewHash(password, hash) == 0 ? 0 : 8;
}

int DBQ1_SchemaOfText(const std::string& schemaSql, std::shared_ptr<const DBQ1_Schema>* schema,
                      std::vector<std::string>* indexes, std::string* message) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) rc = DBQ1_RegisterActionModule(db);
  if (rc != SQLITE_OK) *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_OK) rc = Exec(db, schemaSql, message);
  if (rc == SQLITE_OK) {
    rc = ReadSchema(db, schema);
    if (rc != SQLITE_OK) *message = sqlite3_errmsg(db);
  }
  if (rc == SQLITE_OK) {
    StmtGuard s;
    rc = sqlite3_prepare_v2(db,
                            "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                            " ORDER BY name",
                            -1, &s.stmt, nullptr);
    while (rc == SQLITE_OK && sqlite3_step(s.stmt) == SQLITE_ROW) {
      indexes->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0)));
    }
  }
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? 0 : 8;
}

// ---------------------------------------------------------------------------------------
// Administration.

std::string DBQ1_StoreDirectory() {
  const char* dir = PLT1_GetEnv("ZWB_HUB_STORES", nullptr);
  if (dir != nullptr && *dir) return dir;
  return std::string(WEBSQL_SOURCE_DIR) + "/data/hubs";
}

std::string DBQ1_StoreDataDirectory() {
  const char* dir = PLT1_GetEnv("ZWB_HUBSTORE_DATA", nullptr);
  if (dir != nullptr && *dir) return dir;
  return std::string(WEBSQL_SOURCE_DIR) + "/data/hubstore";
}

namespace {

// The store name of a hub name: a leading "protocol:" and a trailing "[port]" dropped.
bool StoreName(const char* hubName, std::string* out) {
  if (hubName == nullptr) return false;
  std::string name(hubName);
  std::size_t colon = name.find(':');
  if (colon != std::string::npos) name.erase(0, colon + 1);
  std::size_t bracket = name.find('[');
  if (bracket != std::string::npos && !name.empty() && name.back() == ']') name.erase(bracket);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(0, 1);
  if (!ValidName(name)) return false;
  *out = std::move(name);
  return true;
}

}  // namespace

int DBQ1_StoreFile(const char* directory, const char* hubName, std::string* file) {
  std::string name;
  if (!StoreName(hubName, &name)) return DBQ1_NOT_FOUND;
  std::string dir = directory != nullptr && *directory ? directory : DBQ1_StoreDirectory();
  *file = dir + "/" + name + ".db";
  return 0;
}

bool DBQ1_IsServerUrl(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

bool DBQ1_ServerStoreUrl(const char* hubName, std::string* url, std::string* storeName) {
  std::string name;
  if (!StoreName(hubName, &name)) return false;
  std::string key = "ZWB_HUB_STORE_";
  for (char c : name) {
    key +=
        c == '-' || c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const char* value = PLT1_GetEnv(key.c_str(), nullptr);
  if (value == nullptr) return false;
  std::string text(value);
  if (!DBQ1_IsServerUrl(text)) return false;
  *url = std::move(text);
  if (storeName != nullptr) *storeName = std::move(name);
  return true;
}

int DBQ1_CreateStore(const std::string& file, const std::string& name,
                     const DBQ1_StoreOptions& options, std::string* message) {
  ZWB_TRACE_FUNC("dbq1store");
  if (!ValidName(name)) {
    *message = "invalid hub name '" + name + "'";
    return DBQ1_NOT_FOUND;
  }
  if (DBQ1_IsServerUrl(file)) return DBQ1_CreateServerStore(file, name, options, message);
  std::string node = options.nodeName.empty() ? Upper("HUB_" + name) : options.nodeName;
  if (node.size() > 32) node.resize(32);
  if (!ValidNodeName(node)) {
    *message = "invalid node name '" + node + "'";
    return DBQ1_NOT_FOUND;
  }
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    *message = "hub store " + file + " already exists";
    return 6;
  }
  const std::string data = DBQ1_StoreDataDirectory();
  std::string schema, seed, demo;
  if (DBQ1_ReadTextFile(data + "/schema.sql", &schema) ||
      DBQ1_ReadTextFile(data + "/seed.sql", &seed) ||
      (options.demo && DBQ1_ReadTextFile(data + "/demo.sql", &demo))) {
    *message = "cannot read the store's schema and seed files in " + data;
    return 8;
  }
  const std::string work = file + ".new";
  ::unlink(work.c_str());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(work.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) rc = DBQ1_RegisterActionModule(db);
  if (rc != SQLITE_OK) *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (rc == SQLITE_OK) rc = Exec(db, "BEGIN", message);
  if (rc == SQLITE_OK) rc = Exec(db, schema, message);
  if (rc == SQLITE_OK) {
    StmtGuard s;
    rc = sqlite3_prepare_v2(db,
                            "INSERT INTO zwb_meta (NODENAME, VERSION, BUILD, SERVERLEVEL, VALIDATE,"
                            " LANG1, LANG2) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            -1, &s.stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(s.stmt, 1, node.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s.stmt, 2, options.version);
      sqlite3_bind_int(s.stmt, 3, options.build);
      sqlite3_bind_int(s.stmt, 4, options.serverLevel);
      sqlite3_bind_int(s.stmt, 5, options.validate ? 1 : 0);
      sqlite3_bind_int(s.stmt, 6, options.lang1);
      sqlite3_bind_int(s.stmt, 7, options.lang2);
      rc = sqlite3_step(s.stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) *message = sqlite3_errmsg(db);
  }
  // The node name has only letters, digits and _-.: so it can stand inside a literal.
  if (rc == SQLITE_OK) rc = Exec(db, DBQ1_ReplaceAll(seed, "{{HUB}}", node), message);
  if (rc == SQLITE_OK && options.demo)
    rc = Exec(db, DBQ1_ReplaceAll(demo, "{{HUB}}", node), message);
  if (rc == SQLITE_OK) {
    rc = Exec(db,
              "INSERT INTO \"SYSTEM.SYSTABLES\" (APPL_NAME, TABL_NAME, TYPE)"
              " SELECT substr(name, 1, instr(name, '.') - 1), substr(name, instr(name, '.') + 1),"
              " CASE WHEN type = 'view' THEN 'V'"
              "      WHEN sql LIKE 'CREATE VIRTUAL TABLE%' THEN 'A' ELSE 'T' END"
              " FROM sqlite_master WHERE type IN ('table', 'view') AND instr(name, '.') > 0"
              " AND name NOT LIKE '%#H' AND name NOT LIKE 'zwb\\_%' ESCAPE '\\'"
              " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
              message);
  }
  if (rc == SQLITE_OK) rc = Exec(db, "COMMIT", message);
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA journal_mode=WAL", message);
  sqlite3_close_v2(db);
  if (rc == SQLITE_OK && ::rename(work.c_str(), file.c_str()) != 0) {
    *message = "cannot write " + file + ": " + std::strerror(errno);
    rc = SQLITE_CANTOPEN;
  }
  if (rc != SQLITE_OK) {
    ::unlink(work.c_str());
    ::unlink((work + "-wal").c_str());
    ::unlink((work + "-shm").c_str());
    ZWB_TRACE(TRX1_ERROR, "Hub store %s not made: %s", file.c_str(), message->c_str());
    return 8;
  }
  ZWB_TRACE(TRX1_STATE, "Hub store %s made for node %s", file.c_str(), node.c_str());
  return 0;
}

int DBQ1_SetUser(const std::string& file, const std::string& user, const std::string& password,
                 std::string* message) {
  ZWB_TRACE_FUNC("dbq1store");
  if (user.empty() || user.size() > 16 || user.find_first_of(" \t\r\n") != std::string::npos) {
    *message = "a user name has 1 to 16 characters and no blanks";
    return DBQ1_NOT_FOUND;
  }
  if (password.empty() || password.size() > 16 || password.find('\0') != std::string::npos) {
    *message = "a password has 1 to 16 characters";
    return DBQ1_NOT_FOUND;
  }
  std::string hash;
  if (NewHash(password, &hash) != 0) {
    *message = "the password cannot be hashed";
    return 8;
  }
  if (DBQ1_IsServerUrl(file)) return DBQ1_SetServerUser(file, user, hash, message);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    StmtGuard s;
    rc = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO zwb_users (NAME, HASH) VALUES (?, ?)", -1,
                            &s.stmt, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(s.stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s.stmt, 2, hash.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(s.stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
    }
  }
  if (rc != SQLITE_OK) *message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return 8;
  return 0;
}

int DBQ1_ReadTextFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 8;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return 0;
}

std::string DBQ1_ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}
