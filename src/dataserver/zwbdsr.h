// Statements on paths of the SQL client to a hub: logon (the hub's shared global path or a
// path of the statement's own, with one re-connect after a communication failure),
// preparation, parameter binding, execution, fetching and release.
//
// Ownership: a statement does not own its SQL text (the creator keeps it alive) nor its hub.
// Its descriptors belong to the SQL client and live until the statement is dropped. A path
// of its own is released by the statement; the hub's global path never is.
// Threading: a statement is used by one thread at a time (Lock()/Unlock() guard it where a
// second thread may finish it); logons of many statements of one hub run at once and meet
// under the hub's lock.
//
// Statuses: 0 success; -1 the statement is not in the state the operation needs (nothing
// was done); 2 stale client handle; 5 hub not found by the lookup; 107 the hub is not
// NLS-capable; 150 to 199 communication failure (the hub then forgets its paths); 514 no
// more rows; 1009 asynchronous request cancelled or run interrupted; 1030 statement time
// limit reached; 1031 the client is stopping; other client statuses pass unchanged.
// Every failure status is also reported to WSQL_Hub::setGlobalPathStatus.
#ifndef ZWB_DATASERVER_ZWBDSR_H_
#define ZWB_DATASERVER_ZWBDSR_H_

#include <cstdint>

#include "foundation/platform/dbq1.h"
#include "foundation/zwblst.h"
#include "foundation/zwbst.h"

class WSQL_Hub;

inline constexpr int DS_WRONG_STATE = -1;
inline constexpr int DS_LOOKUP_FAILED = WSQL_NOT_FOUND;
inline constexpr int DS_HUB_NOT_NLS = 107;
inline constexpr int DS_NO_MORE_ROWS = 514;

// Bit of login's flags: log on under the statement's own identity when the hub validates.
inline constexpr int DS_LOGIN_OWN_IDENTITY = 0x01;

// True for a communication failure with a hub.
inline bool DS_IsCommFailure(int status) { return status >= 150 && status <= 199; }

// True for a logon status by which the hub refused the identity (reported to the client as
// "TRV logon validation failed."); any other logon failure is the hub's, not the client's.
inline bool DS_IsLogonRefusal(int status) {
  for (int refusal : {8, 11, 1005, 1006, 1010, 1011, 1015, 1021}) {
    if (status == refusal) return true;
  }
  return false;
}

// The index of the result column whose name after its first "." (the whole name when it has
// none) equals `name` exactly; -1 when there is none.
int DS_FindResultColumn(sqlda* output, const char* name);

class DS_SQLRequest {
 public:
  enum SQLSTATE : int32_t {
    SQL_IDLE = 0,       // no usable path
    SQL_CONNECTED = 1,  // the path is ready (logged on)
    SQL_CREATED = 2,    // prepared; instance and descriptors obtained
    SQL_OPEN = 3,       // opened; rows may be fetched
  };

  // `sqlText` is not copied (may be null for an object used only to log on); the logon
  // identity starts as the process's default identity.
  DS_SQLRequest(WSQL_Hub* hub, char* sqlText);
  // Drops a created statement, releases the prepared statement and a path of its own (a
  // release failure is reported to the hub). An open statement must be closed first.
  virtual ~DS_SQLRequest();
  DS_SQLRequest(const DS_SQLRequest&) = delete;
  DS_SQLRequest& operator=(const DS_SQLRequest&) = delete;

  // Prepares the SQL text and makes its instance; with `exit`, opens are asynchronous and
  // the client calls the exit once per open with the final status. Needs SQL_CONNECTED.
  // On failure a statement on its own path releases it and returns to SQL_IDLE.
  [[nodiscard]] virtual int create(int flags, DBQ1_Exit* exit);

  // The logon identity that `login` uses for a path of the statement's own; callers
  // overwrite its fields (16 characters each, unterminated when full) before `login`.
  DBQ1_LogonIdentity* loginId() { return &logonIdentity; }
  // The statement runs on the hub's shared global path.
  void useGlobalPath() { globalPath = 1; }
  // The watch given to the client for every instance that create makes: while the statement
  // runs, the client calls `routine(context)` on the running thread, and a non-zero answer
  // ends the run with 1009 (see DBQ1_SetWatch). The context must outlive the statement.
  void setWatch(DBQ1_WatchRoutine routine, void* context) {
    watch = routine;
    watchContext = context;
  }
  // Logs on; DS_LOGIN_OWN_IDENTITY asks for the statement's own identity when the hub
  // validates users. Returns 0 (SQL_CONNECTED) or a status; state stays SQL_IDLE then.
  [[nodiscard]] int login(int flags);
  SQLSTATE CurrentState() const { return state; }
  void Lock() { lock.Lock(); }
  void Unlock() { lock.Unlock(); }

  // Executes with the bound values. Needs SQL_CREATED; on failure the statement is
  // dropped, and one on its own path releases it and returns to SQL_IDLE.
  [[nodiscard]] int open();
  // Needs SQL_OPEN; returns to SQL_CREATED whatever the status.
  int close();
  // Releases the instance. Needs SQL_CREATED; returns to SQL_CONNECTED whatever the status.
  int drop();

  // Binding (each needs SQL_CREATED and an index below the entries allocated, else -1).
  // Copies `length` bytes (at most the entry's capacity) and sets the current length.
  int setInputValue(int index, void const* value, short length);
  // Binds text: copied for text types (448/1018 set the length, 452/1022 keep the blank
  // padding); with length -1 (whole text) converted for numeric and binary types, and any
  // other length is refused with -1 for them.
  int setInputValue(int index, char const* text, short length);
  // Binds a 32-bit integer to a parameter of type 496 (else -1).
  int setInputValue(int index, int value);
  // The entry at `index` with its value cleared (blanks for fixed text, zero bytes for
  // others, 448 untouched), or null (wrong state or index).
  sqlvar* cleanInputValue(int index);

  // The column descriptor; null before create. Owned by the client.
  sqlda* getOutputSQLDA() const { return outputSQLDA; }
  sqlda* getInputSQLDA() const { return inputSQLDA; }
  WSQL_Hub* getHub() const { return hub; }
  bool onGlobalPath() const { return globalPath != 0; }
  // True when the created statement can change the hub's data (DBQ1_StatementChanges: a
  // write, or a read of a command table); false before create.
  bool changesData() const { return changes_; }
  // Why the last create, open or fetch failed, in the store's or the SQL translator's words
  // (DBQ1_LastMessage, at most DBQ1_MESSAGE_MAX - 1 bytes); "" when it gave no reason or the
  // last step succeeded.
  const char* failureReason() const { return reason_; }
  // True when the statement's path is the path of `handle` (same object and check number).
  bool runsOn(DBQ1_Handle const& handle) const {
    return pathHdl.object == handle.object && pathHdl.check == handle.check;
  }

 protected:
  // Releases a path of the statement's own and returns to SQL_IDLE; a non-zero release
  // status is reported to the hub.
  void releaseOwnPath();
  // The steps of login (the *Locked ones run with the hub's lock held).
  int lookupLocked();
  void learnHubLocked(DBQ1_Handle* global);
  int globalPathLocked(int flags, bool* again, bool* report);
  int ownPath(char const* serverPath, bool hubNls, bool* again);

  SQLSTATE state = SQL_IDLE;
  DBQ1_Handle resultHdl{};
  DBQ1_Handle* resultHdlList = nullptr;
  DBQ1_Handle pathHdl{};
  DBQ1_Handle stmtHdl{};
  DBQ1_Handle instanceHdl{};
  sqlda* inputSQLDA = nullptr;
  sqlda* outputSQLDA = nullptr;
  DBQ1_LogonIdentity logonIdentity{};
  char* sqlText = nullptr;
  WSQL_Lock lock;
  int16_t globalPath = 0;
  WSQL_Hub* hub = nullptr;
  // pathHdl is a copy of the hub's global path registered with the hub.
  bool holdsGlobalPath = false;
  bool changes_ = false;
  char reason_[DBQ1_MESSAGE_MAX] = "";
  DBQ1_WatchRoutine watch = nullptr;
  void* watchContext = nullptr;
};

// A statement that returns no rows (insert, update, delete).
class DS_SQLTransaction : public DS_SQLRequest {
 public:
  DS_SQLTransaction(WSQL_Hub* hub, char* sqlText);
  ~DS_SQLTransaction() override;

  // Opens and, when that succeeded, closes. Needs SQL_CREATED. Returns the failing step's
  // status (reported to the hub).
  [[nodiscard]] int executeTransaction();
};

// A statement that reads rows.
class DS_SQLSelect : public DS_SQLRequest {
 public:
  DS_SQLSelect(WSQL_Hub* hub, char* sqlText);
  ~DS_SQLSelect() override;

  // Next row into the output descriptor's buffers. Needs SQL_OPEN. Returns 0, 514 after the
  // last row (the statement stays SQL_OPEN), or a status.
  [[nodiscard]] int fetch();
  // Rows in a batch (DBQ1_FetchRows): `routine(context, row)` reads each row's text and
  // integer values in `row`, the others in the output descriptor, under the store
  // connection's lock (it must not block nor use the statement). Needs SQL_OPEN (else -1). *taken counts the rows taken. Returns 0
  // (the batch ended; rows may follow, a row the routine left comes again), 514 after the last
  // row, or a status, reported as fetch reports it.
  [[nodiscard]] int fetchRows(int maxRows, DBQ1_RowRoutine routine, void* context, int* taken);
  // Copies column `index`'s current value (its current length in bytes) to `dest`, which
  // must hold the column's capacity. Needs SQL_OPEN and an index below the columns in use.
  int GetOutputValue(int index, void* dest);
};

#endif  // ZWB_DATASERVER_ZWBDSR_H_
