// Inside the SQL client: the connection to one store file and the pieces shared by the
// client (dbq1.cpp), the store (dbq1store.cpp) and its action tables (dbq1act.cpp).
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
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

// One open SQLite connection on a store file (serialized mode: safe from any thread).
// Owns the handle; closes it when the last holder lets go.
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

  // 0 while the file is the one opened and still looks like a store; else 150 (removed or
  // replaced), 151 (unreadable) or 153 (its header was overwritten).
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
  // Take returns null when none is kept; Keep takes over the statement.
  // `runsCommand` travels with a kept statement: the authorizer that noted it is not called
  // again for a statement taken back.
  sqlite3_stmt* TakeStatement(const std::string& sql, bool* runsCommand);
  void KeepStatement(sqlite3_stmt* stmt, bool runsCommand);

 private:
  DBQ1_Connection() = default;

  sqlite3* db_ = nullptr;
  std::string file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  DBQ1_Meta meta_;
  std::shared_ptr<const DBQ1_Schema> schema_;
  std::atomic<bool> restricted_{false};
  // Reads the metadata and takes the schema model again when the store changed since the
  // last read (see Refresh in dbq1store.cpp). Called with no other user of the connection.
  int Refresh();
  sqlite3_stmt* metaStmt_ = nullptr;  // statements of Refresh, prepared once
  sqlite3_stmt* dataVersionStmt_ = nullptr;
  sqlite3_stmt* schemaVersionStmt_ = nullptr;
  bool versionsRead_ = false;
  int schemaVersion_ = 0;
  int64_t dataVersion_ = 0;
  int64_t totalChanges_ = 0;
  std::mutex statementMutex_;
  struct Kept {
    sqlite3_stmt* stmt;
    bool runsCommand;
  };
  std::vector<Kept> statements_;  // kept statements, oldest first
};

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

// Checks a logon against the store's users: 0, or 1015 (unknown user, wrong or empty
// password, or a user id or client address throttled after repeated refusals); a store that
// cannot be read gives its communication status. `client` is the requester's address ("" when
// unknown). Throttle and cache: see dbq1store.cpp.
int DBQ1_CheckLogon(const std::string& file, const std::string& user, const std::string& password,
                    const std::string& client = std::string());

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

// The hub time stamp CYYMMDDHHMMSSmmm of the current local time.
std::string DBQ1_TimeStamp();

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1INT_H_
