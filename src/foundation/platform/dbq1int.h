// Inside the SQL client: the connection to one store file, the interface of the store on a
// database server (dbq1pg.cpp), and the pieces shared by the client (dbq1.cpp), the stores
// (dbq1store.cpp, dbq1pg.cpp) and the action tables (dbq1act.cpp).
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/dbq1dial.h"

struct DBQ1_Meta {
  std::string nodeName;
  int version = 0;
  int build = 0;
  int serverLevel = 0;
  int validate = 0;
  int lang1 = 0;
  int lang2 = 0;
};

// Translations of hub statements made on one connection, for the next prepare of the same
// text in the same context (user, hub node, schema): translating is a good part of a small
// request's prepare. Kept per connection, beside its prepared statements, so that what one
// path sends fills only its own connection's; bounded in entries and in text per entry, the
// least recently used going first. Safe from any thread.
class DBQ1_TranslationCache {
 public:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxTextBytes = 4096;  // longer texts are translated each time

  // Copies the translation kept for `text` in `context` into *out: false when none is kept.
  bool Find(std::string_view text, const DBQ1_DialectContext& context, DBQ1_Translation* out);
  // Keeps a successful translation; `schema` is context.schema, held while the entry lives so
  // that a later schema cannot be taken for it.
  void Keep(std::string_view text, const DBQ1_DialectContext& context,
            std::shared_ptr<const DBQ1_Schema> schema, const DBQ1_Translation& translation);

 private:
  struct Entry {
    std::string text;
    DBQ1_Target target = DBQ1_Target::kSqlite;
    std::string hubNode;
    std::string userId;
    std::shared_ptr<const DBQ1_Schema> schema;
    DBQ1_Translation translation;
  };
  std::mutex m_;
  std::vector<Entry> entries_;  // least recently used first
};

// What the client builds from a prepared statement for its instances, kept with the statement
// while it waits for its next prepare (see DBQ1_Connection::KeepStatement).
struct DBQ1_StatementShape {
  virtual ~DBQ1_StatementShape() = default;
};

// One open SQLite connection on a store file. Owns the handle; closes it when the last holder
// lets go. SQLite runs it in multi-thread mode, without a mutex of its own: a path, and so its
// connection, may serve several threads at once, so every use of db() holds mutex() (see
// ConnectionLock in dbq1.cpp), taken once for a whole step and the reads of its row rather than
// by SQLite in every call. What a step calls back on its thread (the authorizer, the progress
// handler, the action tables) runs under it and must not take it again. sqlite3_interrupt is
// the one call safe without it. Open, Refresh, the destructor and the recycling of a connection
// have it to themselves and need no lock.
class DBQ1_Connection {
 public:
  // Opens an existing store. Returns 0, 151 (cannot be opened), 153 (not a store or corrupt).
  static int Open(const std::string& file, std::shared_ptr<DBQ1_Connection>* out,
                  std::string* message);
  ~DBQ1_Connection();
  DBQ1_Connection(const DBQ1_Connection&) = delete;
  DBQ1_Connection& operator=(const DBQ1_Connection&) = delete;

  sqlite3* db() const { return db_; }
  const std::string& file() const { return file_; }
  const DBQ1_Meta& meta() const { return meta_; }
  const std::shared_ptr<const DBQ1_Schema>& schema() const { return schema_; }

  std::mutex& mutex() const { return mutex_; }

  // 0 while the file is the one opened and still looks like a store; else 150 (removed or
  // replaced), 151 (unreadable) or 153 (its header was overwritten). Looks at the file only
  // when something happened to a watched store since this connection's last look (see
  // StoreWatch in dbq1store.cpp). Safe from any thread; takes mutex() itself to read the file.
  int Check() const;
  // From now on client statements cannot reach the store's own tables, attach files, run
  // pragmas or change the schema.
  void Restrict();
  // Lets client statements reach everything again (a connection kept for reuse). Neither
  // call expires prepared statements: the authorizer stays installed and reads the flag.
  void Unrestrict();
  bool restricted() const { return restricted_.load(std::memory_order_relaxed); }

  // Prepared statements whose holders let them go are kept, reset, for the next prepare of
  // the same text on this connection: preparing costs more than running most statements.
  // Take returns null when none is kept; Keep takes over the statement (and takes mutex()
  // itself to reset it).
  // `runsCommand` travels with a kept statement: the authorizer that noted it is not called
  // again for a statement taken back. So does `shape` (null when none was kept).
  sqlite3_stmt* TakeStatement(const std::string& sql, bool* runsCommand,
                              std::unique_ptr<DBQ1_StatementShape>* shape);
  void KeepStatement(sqlite3_stmt* stmt, bool runsCommand,
                     std::unique_ptr<DBQ1_StatementShape> shape);
  DBQ1_TranslationCache& translations() { return translations_; }

 private:
  DBQ1_Connection() = default;

  sqlite3* db_ = nullptr;
  std::string file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool watched_ = false;
  // The store events' generation at this connection's last full check that passed; 0: none.
  mutable std::atomic<uint64_t> verified_{0};
  int FullCheck() const;
  DBQ1_Meta meta_;
  std::shared_ptr<const DBQ1_Schema> schema_;
  std::atomic<bool> restricted_{false};
  // Reads the metadata and takes the schema model again when the store changed since the
  // last read (see Refresh in dbq1store.cpp). Called with no other user of the connection.
  int Refresh();
  sqlite3_stmt* metaStmt_ = nullptr;  // statements of Refresh, prepared once
  sqlite3_stmt* dataVersionStmt_ = nullptr;
  sqlite3_stmt* schemaVersionStmt_ = nullptr;
  sqlite3_stmt* journalModeStmt_ = nullptr;
  bool versionsRead_ = false;
  // What the last full refresh saw before it read the versions: the store events' generation
  // and, on a WAL store, its wal-index header (see Refresh).
  uint64_t refreshedAt_ = 0;
  bool walHeaderRead_ = false;
  bool wal_ = false;  // the journal mode is WAL, as last asked at generation refreshedAt_
  unsigned char walHeader_[48] = {};
  // Where that header was read: the connection's store file and its mapping of the
  // wal-index (see Refresh).
  sqlite3_file* walFile_ = nullptr;
  const volatile unsigned char* walIndex_ = nullptr;
  int schemaVersion_ = 0;
  int64_t dataVersion_ = 0;
  int64_t totalChanges_ = 0;
  mutable std::mutex mutex_;
  std::mutex statementMutex_;
  struct Kept {
    sqlite3_stmt* stmt;
    bool runsCommand;
    std::unique_ptr<DBQ1_StatementShape> shape;
  };
  std::vector<Kept> statements_;  // kept statements, oldest first
  DBQ1_TranslationCache translations_;
};

// ---------------------------------------------------------------------------------------
// A store on a database server. The embedded store is DBQ1_Connection above and the client
// drives it directly; a server store is reached only through these two classes.

// One column of a prepared server statement.
struct DBQ1_ServerColumn {
  std::string name;      // upper case
  std::string declType;  // as the hub schema declares it (see dbq1dial.h), "" when unknown
  bool nullable = true;
};

// A bound value of a server statement: text, or bytes for a binary parameter.
struct DBQ1_ServerValue {
  bool null = false;
  bool binary = false;
  std::string bytes;
};

// A prepared statement of a server store; used by one thread at a time, except Interrupt.
class DBQ1_ServerStatement {
 public:
  virtual ~DBQ1_ServerStatement() = default;
  virtual int markerCount() const = 0;
  virtual const std::vector<DBQ1_ServerColumn>& columns() const = 0;
  // Whether running it can change the store's data (see DBQ1_StatementChanges).
  virtual bool changes() const = 0;
  // Runs it with `values` (one per marker) within `timeoutSeconds` (0: no limit). Returns 0
  // or a client status (1030 past the limit, 1009 after Interrupt or when `interrupt` is
  // set before the server has it: whoever sets the flag calls Interrupt afterwards).
  // While the server runs it, `check` is called on this thread every few milliseconds; a
  // non-zero answer cancels the run on the server, which then ends with that status.
  // A statement that reads an action table records its command under `actor`.
  virtual int Execute(const std::vector<DBQ1_ServerValue>& values, unsigned timeoutSeconds,
                      const std::atomic<bool>& interrupt, const std::string& actor,
                      const std::function<int()>& check) = 0;
  // Moves to the next row: true while there is one. Rows may be read from the server as they
  // are asked for, so false is also a failure of the run: failure() then gives its status.
  virtual bool Next() = 0;
  // 0, or the client status that ended the rows of the last execution early.
  virtual int failure() const { return 0; }
  // Values of the current row; binary columns give their bytes.
  virtual bool IsNull(int column) const = 0;
  virtual std::string_view Value(int column) const = 0;
  // Forgets the rows of the last execution (ending it first when rows are still to come).
  virtual void Reset() = 0;
  // From any thread: cancels an execution that is running; no effect otherwise.
  virtual void Interrupt() = 0;
};

// One store on a database server, shared by every path to it (its connections are pooled).
class DBQ1_ServerStore {
 public:
  virtual ~DBQ1_ServerStore() = default;
  virtual const std::string& name() const = 0;  // for traces: never the URL or its password
  virtual const DBQ1_Meta& meta() const = 0;
  virtual const std::shared_ptr<const DBQ1_Schema>& schema() const = 0;
  // As DBQ1_CheckLogon, against the store's users.
  virtual int CheckLogon(const std::string& user, const std::string& password,
                         const std::string& client) = 0;
  // Prepares a translated statement (DBQ1_Target::kPostgres). Returns 0 or a client status.
  virtual int Prepare(const DBQ1_Translation& translation,
                      std::unique_ptr<DBQ1_ServerStatement>* out) = 0;
};

// The server store a hub name maps to (the setting ZWB_HUB_STORE_<NAME>, see dbq1store.h).
// Returns 0 with *store set, 5 when the name maps to no server store, or a communication
// status when the server cannot be reached or holds no hub store.
int DBQ1_OpenServerStore(const std::string& hubName, std::shared_ptr<DBQ1_ServerStore>* store,
                         std::string* message);

// Records the reason of the calling thread's failure in a store for DBQ1_LastMessage.
void DBQ1_NoteFailure(const char* reason);

// The whole text of a file: 0, or 8 when it cannot be read.
int DBQ1_ReadTextFile(const std::string& path, std::string* text);
// `text` with every `from` replaced by `to` (replacements are not searched again).
std::string DBQ1_ReplaceAll(std::string text, const std::string& from, const std::string& to);

// A new crypt(3) hash of a password: 0, or 8.
int DBQ1_NewHash(const std::string& password, std::string* hash);
// The tables, views, action tables and index statements of the embedded schema text (run on
// an in-memory database), for making a server store of the same shape. Returns 0 or 8.
int DBQ1_SchemaOfText(const std::string& schemaSql, std::shared_ptr<const DBQ1_Schema>* schema,
                      std::vector<std::string>* indexes, std::string* message);

// The client status of a SQLite result code: 152 (I/O), 153 (corrupt, not a database),
// 151 (cannot open), else 300 + the primary code. SQLITE_OK, ROW and DONE give 0.
int DBQ1_StatusOf(int sqliteCode);
inline bool DBQ1_IsCommFailure(int status) { return status >= 150 && status <= 199; }

// True on a thread while the action module declares its table (the authorizer lets that
// one table definition through).
extern thread_local bool dbq1_declaringActionTable;

// Set on a thread while it prepares a client statement: the authorizer notes there whether
// the statement reads a table of the store's commands (a virtual table of the schema).
struct DBQ1_PrepareNotes {
  bool runsCommand = false;
};
extern thread_local DBQ1_PrepareNotes* dbq1_prepareNotes;

// Set on a thread while it runs a client statement: the requester its action commands are
// recorded under (ACTSECURE), whatever the statement names.
extern thread_local const std::string* dbq1_actor;

// Registers the action-table module on a connection.
int DBQ1_RegisterActionModule(sqlite3* db);

// Checks a logon against the store's users (`file` may be a PostgreSQL URL): 0, or 1015 (unknown
// user, wrong or empty password, or a user id or client address throttled after repeated refusals);
// a store that cannot be read gives its communication status. `client` is the requester's address
// ("" when unknown). Throttle and cache: see dbq1store.cpp.
int DBQ1_CheckLogon(const std::string& file, const std::string& user, const std::string& password,
                    const std::string& client = std::string());
// The same for any store: `store` names it for the throttle and cache, `readHash` reads the
// user's crypt(3) hash ("" for an unknown user) and returns 0 or the status to answer.
int DBQ1_CheckLogonWith(const std::string& store, const std::string& user,
                        const std::string& password, const std::string& client,
                        const std::function<int(std::string* hash)>& readHash);

// Test seams of the logon throttle and cache: their clock (null: the steady clock), their
// sleep, the number of password hashes computed so far, and forgetting every refusal counted
// and every logon remembered.
using DBQ1_LogonClockFn = std::chrono::steady_clock::time_point (*)();
void DBQ1_SetLogonClock(DBQ1_LogonClockFn clock);
// How a locked attempt sleeps out its lock, and how many may do so at once (null: a real
// sleep and the built-in bound).
using DBQ1_LogonSleepFn = void (*)(std::chrono::steady_clock::duration wait);
void DBQ1_SetLogonSleep(DBQ1_LogonSleepFn sleep, unsigned maxWaiters);
unsigned long DBQ1_LogonHashes();
void DBQ1_ResetLogonState();

// Test seam of the store watch: called on the thread that took store events from the queue,
// before it counts them (null: none).
using DBQ1_StoreEventHook = void (*)();
void DBQ1_SetStoreEventHook(DBQ1_StoreEventHook hook);

// The hub time stamp CYYMMDDHHMMSSmmm of the current local time.
std::string DBQ1_TimeStamp();

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_
