// SQL client of the hub: location lookup, paths (connections under a logon identity),
// prepared statements, instances, result sets and their descriptor areas, synchronous and
// asynchronous execution. The hub behind it is an embedded store (one SQLite database per
// hub) that speaks the hub's SQL dialect (see dbq1dial.h).
//
// Handles: every object of the client is reached through a 16-byte DBQ1_Handle holding a
// check number and a pointer. A handle whose check number no longer matches its object's
// (the object was released) is stale: the call does nothing and returns 2. So is an
// all-zero handle; a handle the client never filled in at all is not detected.
//
// Statuses (0 is success):
//   2          stale or null handle
//   5          lookup found no such hub store, or an unknown attribute
//   150..199   communication failure: the store is unusable (removed, unreadable, I/O
//              error, corrupt); the path stays broken, a new path works once it is back
//   300        the statement is outside the store's dialect (translator refused it)
//   300+n      the store refused the statement (n is SQLite's primary result code)
//   514        no more rows
//   1009       asynchronous request cancelled, or a statement interrupted (its watch asked
//              for it, or its instance was closed or released while it ran)
//   1015       logon refused (unknown user or wrong password on a validating hub)
//   1030       statement ended after the statement time limit (DBQ1_SetStatementTimeout)
//   1031       statement ended because the client is stopping (DBQ1_SetStopping)
//
// Thread-safety: every call is safe from any thread. One statement, instance or result set
// is used by one thread at a time; a path may be shared by many statements on many threads.
// An instance may be closed or released (or its path released) from another thread while its
// rows are fetched: the fetch under way ends with 1009 and later ones answer 514 or 2.
#ifndef ZWB_FOUNDATION_PLATFORM_DBQ1_H_
#define ZWB_FOUNDATION_PLATFORM_DBQ1_H_

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------
// Statuses.
inline constexpr int DBQ1_OK = 0;
inline constexpr int DBQ1_STALE_HANDLE = 2;
inline constexpr int DBQ1_NOT_FOUND = 5;
inline constexpr int DBQ1_COMM_FIRST = 150;
inline constexpr int DBQ1_COMM_STORE_MISSING = 150;  // store file removed or replaced
inline constexpr int DBQ1_COMM_CANT_OPEN = 151;      // store file cannot be opened
inline constexpr int DBQ1_COMM_IO = 152;             // I/O error on the store
inline constexpr int DBQ1_COMM_CORRUPT = 153;        // not a database or corrupt
inline constexpr int DBQ1_COMM_BROKEN = 154;         // path broken by an earlier failure
inline constexpr int DBQ1_COMM_SHUTDOWN = 155;       // client is shutting down
inline constexpr int DBQ1_COMM_LAST = 199;
inline constexpr int DBQ1_DIALECT_ERROR = 300;
inline constexpr int DBQ1_STORE_ERROR_BASE = 300;
inline constexpr int DBQ1_NO_MORE_ROWS = 514;
inline constexpr int DBQ1_CANCELLED = 1009;
inline constexpr int DBQ1_LOGON_REFUSED = 1015;
inline constexpr int DBQ1_TIMED_OUT = 1030;
inline constexpr int DBQ1_STOPPED = 1031;

// ---------------------------------------------------------------------------------------
// Handles.
struct DBQ1_Handle {
  uint16_t check;   // offset 0
  uint16_t pad[3];  // offset 2
  void* object;     // offset 8
};
static_assert(sizeof(DBQ1_Handle) == 16, "client handle is 16 bytes");

// ---------------------------------------------------------------------------------------
// Descriptor area. Entries are 80 bytes from offset 16; the client owns every sqlda it
// hands out and the value buffers they point to (freed with the instance or result set).
struct sqlvar {
  uint16_t sqltype;    // 0: SQL type code; above 383 the low bit marks a nullable column
  int16_t sqllen;      // 2: current length of the value in bytes
  uint16_t sqlcap;     // 4: capacity of the value buffer in bytes
  int16_t sqlind;      // 6: -1 when the value is NULL, else 0
  char reserved1[8];   // 8
  void* sqldata;       // 16: the value buffer
  char reserved2[24];  // 24
  uint16_t sqlnamel;   // 48: length of the column name
  char sqlname[30];    // 50: column name, not NUL-terminated
};
static_assert(sizeof(sqlvar) == 80, "descriptor entry is 80 bytes");
static_assert(offsetof(sqlvar, sqldata) == 16 && offsetof(sqlvar, sqlnamel) == 48 &&
                  offsetof(sqlvar, sqlname) == 50,
              "descriptor entry layout");

struct sqlda {
  char sqldaid[8];  // 0: "SQLDA   "
  int32_t sqldabc;  // 8: size of the area in bytes
  int16_t sqln;     // 12: entries allocated
  int16_t sqld;     // 14: entries in use
  sqlvar var[1];    // 16: sqln entries follow (reach them with DBQ1_Var)
};
static_assert(offsetof(sqlda, sqln) == 12 && offsetof(sqlda, sqld) == 14 &&
                  offsetof(sqlda, var) == 16,
              "descriptor header layout");

// Entry `index` of a descriptor (no bounds check: callers test against sqln or sqld).
inline sqlvar* DBQ1_Var(sqlda* da, int index) {
  return reinterpret_cast<sqlvar*>(reinterpret_cast<char*>(da) + 16 + 80 * index);
}
// Bytes of a descriptor with `entries` entries.
inline constexpr std::size_t DBQ1_SqldaSize(int entries) { return 16 + 80 * entries; }

// SQL type codes (the nullable variant is the code + 1).
inline constexpr uint16_t DBQ1_T_USHORT = 2;
inline constexpr uint16_t DBQ1_T_VARCHAR = 448;
inline constexpr uint16_t DBQ1_T_CHAR = 452;
inline constexpr uint16_t DBQ1_T_CSTRING = 460;
inline constexpr uint16_t DBQ1_T_DOUBLE = 480;
inline constexpr uint16_t DBQ1_T_DECIMAL = 484;
inline constexpr uint16_t DBQ1_T_INTEGER = 496;
inline constexpr uint16_t DBQ1_T_SMALLINT = 500;
inline constexpr uint16_t DBQ1_T_FLOAT = 1000;
inline constexpr uint16_t DBQ1_T_UINTEGER = 1006;
inline constexpr uint16_t DBQ1_T_BINARY = 1008;
inline constexpr uint16_t DBQ1_T_NVARCHAR = 1018;
inline constexpr uint16_t DBQ1_T_NCHAR = 1022;
// The type code without its nullable bit (the low bit of the codes above 383).
inline constexpr int DBQ1_BaseType(int type) { return type > 383 ? (type & ~1) : type; }

// ---------------------------------------------------------------------------------------
// Completion exit of an asynchronous open. Held by its creator for the statement's life.
using DBQ1_ExitRoutine = long (*)(long status, void* parm);
struct DBQ1_Exit {
  int32_t kind;              // 0: always 2
  char reserved1[12];        // 4
  DBQ1_ExitRoutine routine;  // 16
  char reserved2[8];         // 24
  void* parm;                // 32
  char reserved3[8];         // 40
};
static_assert(offsetof(DBQ1_Exit, routine) == 16 && offsetof(DBQ1_Exit, parm) == 32,
              "exit record layout");
inline constexpr int32_t DBQ1_EXIT_KIND = 2;

// ---------------------------------------------------------------------------------------
// Logon identity: three fixed 16-character fields, not necessarily NUL-terminated.
struct DBQ1_LogonIdentity {
  char userid[16];
  char password[16];
  char address[16];
};
static_assert(sizeof(DBQ1_LogonIdentity) == 48, "logon identity is 48 bytes");

// The process's default identity (the server's own): user id "ZWB", no password. A path
// created with this very block (not a copy) is the hosting process's own and is not checked
// against the store's users.
DBQ1_LogonIdentity* dbq1cpli();

// ---------------------------------------------------------------------------------------
// Location lookup. `name` is a hub name: a leading "protocol:" and a trailing "[port]" are
// dropped, and the rest names the store NAME.db in the store directory ZWB_HUB_STORES
// (default: the data/hubs folder of the installed data). On status 0 with *count > 0,
// *nodeId is the store's node name and *address the text for the server path
// ("NCS:{SOCKET=<address>} ..."); both stay valid until DBQ1_DestroyLbLookup.
struct DBQ1_Lookup;
inline constexpr uint32_t DBQ1_LOOKUP_FLAGS = 0x40000000;
[[nodiscard]] int DBQ1_LbLookup(uint32_t flags, const char* name, void* reserved1, void* reserved2,
                                void* reserved3, void* reserved4, const char** nodeId,
                                const char** address, int* count, DBQ1_Lookup** lookup);
int DBQ1_DestroyLbLookup(DBQ1_Lookup* lookup);

// Opens `count` connections (at most 4) to the store file that the hub name `name` names, as
// DBQ1_LbLookup resolves it, and leaves them idle: the lookup and the paths of a first request
// then take them instead of opening the store and reading its schema each. For a server that
// is starting; safe from any thread. Returns 0, 5 when the name names no store file (a store on
// a database server is left alone: 0), or the status of the open that failed (traced as a
// state, not as an error: the first request that needs the store reports it).
int DBQ1_WarmStore(const char* name, int count);

// ---------------------------------------------------------------------------------------
// Paths. `serverPath` is "NCS:{SOCKET=<address>} QX/DS:{...}" (a store named by its
// address) or "QX/DS:{...}" alone (the hosting process's own store, DBQ1_SetLocalStore).
// The identity is checked against the store's users when the store validates logons.
[[nodiscard]] int dbq1cpth(const char* serverPath, const DBQ1_LogonIdentity* identity,
                           DBQ1_Handle* path);

// Attribute lists: a 32-bit count followed by that many (identifier, value) pairs.
// Read: 100 hub version, 110 hub build, 103 server level, 111 (0), 112 validation mode
// (1: the hub validates logons, 0: it does not), 108 (0), 11 and 12 language indicators.
// Set: 9 (code page) and 10 (character-set word) are accepted and kept on the path.
// Unknown identifiers give status 5 (*statusWord holds the first unknown identifier).
struct DBQ1_AttrPair {
  int32_t id;
  int32_t value;
};
template <int N>
struct DBQ1_AttrList {
  int32_t count = N;
  DBQ1_AttrPair pair[N];
  int32_t* words() { return &count; }
};
[[nodiscard]] int DBQ1_PathGetAttributes(DBQ1_Handle* path, int32_t* attrList, int32_t* statusWord);
[[nodiscard]] int DBQ1_PathSetAttributes(DBQ1_Handle* path, int32_t* attrList);
// Closes the path and releases every statement and instance made on it; their handles
// become stale. An asynchronous open still pending on it ends with 1009.
int DBQ1_PathRelease(DBQ1_Handle* path);

// ---------------------------------------------------------------------------------------
// Statements, instances, result sets.
// Translates the hub-dialect text and prepares it on the path. The text is copied.
[[nodiscard]] int DBQ1_Prepare(DBQ1_Handle* path, const char* sqlText, DBQ1_Handle* statement);
// Makes an executable instance of statements[0] (count must be 1) and its result set, whose
// handle is written through resultList[0]. With an exit (kind 2), opens are asynchronous.
[[nodiscard]] int DBQ1_MakeInstance(DBQ1_Handle* path, DBQ1_Handle* instance, long reserved1,
                                    int flags, DBQ1_Exit* exit, long reserved2, int count,
                                    DBQ1_Handle* statements, DBQ1_Handle* const* resultList,
                                    long reserved3);
// Whether running the prepared statement can change the hub's data: SQLite's own judgement
// (sqlite3_stmt_readonly: a write to any table, whatever the statement's first word) and,
// besides, any read of a table of the store's commands (the action tables Q9SRV.CLACTLCL and
// Q9SRV.CLACTRMT, and every other virtual table the store defines), since reading one runs a
// command. On a PostgreSQL store the translator's answer stands instead (a word INSERT,
// UPDATE, DELETE or MERGE anywhere, or an action table), and the server holds a statement told
// as a read to it: it runs in a read-only transaction. Returns 0 with *changes set, or 2 for a
// stale handle.
[[nodiscard]] int DBQ1_StatementChanges(DBQ1_Handle* statement, bool* changes);
// Names the requester that an instance on the process's own path acts for: the action
// commands it runs are recorded under that name (ACTSECURE), whatever the statement names;
// at most `length` characters, trailing blanks dropped; an empty name keeps the path's own.
// An instance on any other path acts for its logon (the user id on a store that validates
// logons, else the identity's address field) and refuses with 6. Returns 0, 2 or 6.
int DBQ1_SetRequester(DBQ1_Handle* instance, const char* requester, std::size_t length);
// The parameter descriptor (one entry per "?" marker, typed from the column it is
// compared with or inserted into, else VARCHAR(2048)); owned by the instance.
int DBQ1_InputDescriptor(DBQ1_Handle* instance, sqlda** input);
// The column descriptor; owned by the result set.
int DBQ1_OutputDescriptor(DBQ1_Handle* resultSet, sqlda** output);
// Executes with the values bound in `input` (may be null when there are no markers). For
// a select the first row is read ahead. Asynchronous instances return 0 once queued and the
// exit is later called exactly once, on a client worker thread, with the final status.
[[nodiscard]] int DBQ1_Open(DBQ1_Handle* instance, sqlda* input);
// Next row into the output descriptor: 0, or 514 after the last row. Into the result set's
// own descriptor (DBQ1_OutputDescriptor, or `output` null), a VARCHAR, NVARCHAR or BINARY
// value of the embedded store is not copied: its entry's sqldata points into the store's
// current row instead of the entry's buffer, valid until the next DBQ1_Fetch, DBQ1_Open,
// DBQ1_Close or release of the instance (read sqldata again after each fetch); when the rows
// end, every entry points at its own buffer again, with length 0. The caller reads the own
// descriptor's values and never writes to them. Any other descriptor gets copies in its
// buffers. Either way the client owns what the entries point to.
[[nodiscard]] int DBQ1_Fetch(DBQ1_Handle* resultSet, sqlda* output);
// Rows in a batch, for a reader that handles each row in a moment: `routine(context, row)` is
// called once per row on the calling thread, with the row's values straight from the store,
// not copied into the descriptor: row[i] is the value of entry i of the result set's own
// descriptor (DBQ1_OutputDescriptor) when the entry holds text (CHAR, NCHAR, VARCHAR,
// NVARCHAR) or an integer (INTEGER, SMALLINT); every other entry gets the row as DBQ1_Fetch
// would give it, and its row[i] is empty. A batch does not keep the descriptor's text and
// integer entries up to date (read them after a DBQ1_Fetch only); none of them points into the
// store past its row. The routine runs while the client holds the store connection's
// lock, so it only reads the row, the descriptor and its own memory: it must not block (no
// network, no waits) nor call the client. It answers DBQ1_ROW_TAKEN (next row),
// DBQ1_ROW_TAKEN_LAST (the row is taken and the batch ends) or DBQ1_ROW_LEFT (the row is not
// taken: the batch ends, and the next DBQ1_Fetch or DBQ1_FetchRows gives that row again). At
// most `maxRows` rows, and never more than DBQ1_MAX_BATCH_ROWS, so the lock is held for a
// bounded time; fewer when another thread waits for the run. *taken is the number of rows
// taken. Returns 0 (the batch ended, rows may follow), 514 once the rows have ended (after the
// rows taken), or a status as DBQ1_Fetch does: a close or release from another thread ends the
// batch under way with 1009 after the row being read. The fault hook sees each call as one
// DBQ1_CALL_FETCH.
//
// A value of a batch row. Text: `text` and `length`, the bytes DBQ1_Fetch would give the entry
// (cut at its capacity on a character boundary), where a fixed-length entry's padding blanks
// may be left out; a NULL has a null `text` and length 0. `text` is valid until the routine
// returns. Integers: `integer`, the value the entry would hold (0 for NULL, which `null`
// marks). Text or integer, `null` is set for a NULL value.
struct DBQ1_Value {
  const char* text;
  int32_t length;
  int32_t integer;
  bool null;
};
using DBQ1_RowRoutine = int (*)(void* context, const DBQ1_Value* row);
inline constexpr int DBQ1_ROW_TAKEN = 0;
inline constexpr int DBQ1_ROW_TAKEN_LAST = 1;
inline constexpr int DBQ1_ROW_LEFT = 2;
inline constexpr int DBQ1_MAX_BATCH_ROWS = 64;
[[nodiscard]] int DBQ1_FetchRows(DBQ1_Handle* resultSet, int maxRows, DBQ1_RowRoutine routine,
                                 void* context, int* taken);
// Ends the execution; a pending asynchronous open is cancelled (its exit gets 1009).
int DBQ1_Close(DBQ1_Handle* instance);
// Frees the instance and its result set (cancelling a pending open as DBQ1_Close does).
int DBQ1_InstanceRelease(DBQ1_Handle* instance);
int DBQ1_StatementRelease(DBQ1_Handle* statement);

// The reason of the calling thread's last failure in the store or the dialect translator: the
// store's own message ("no such column: THRUNODE") or the translator's ("only SELECT, INSERT,
// UPDATE and DELETE statements are accepted"). Cleared by each DBQ1_Prepare and DBQ1_Open;
// set by a failing DBQ1_Prepare, synchronous DBQ1_Open, DBQ1_Fetch or DBQ1_FetchRows (an
// asynchronous open fails on a worker thread, whose reason is not kept). Copies at most size - 1
// bytes into `out`, terminated; returns the length copied ("" when there is no reason).
inline constexpr std::size_t DBQ1_MESSAGE_MAX = 256;
std::size_t DBQ1_LastMessage(char* out, std::size_t size);

// ---------------------------------------------------------------------------------------
// Host set-up.
// The store that "QX/DS:{...}" (a path without NCS part) reaches; null clears it.
int DBQ1_SetLocalStore(const char* storeFile);

// Facts of a store from its metadata, for a host that builds its local-hub record.
struct DBQ1_StoreInfo {
  char nodeName[33];
  int32_t version;
  int32_t build;
  int32_t serverLevel;
  int32_t validate;  // 1: the store checks logons against its users
  int32_t lang1;
  int32_t lang2;
};
[[nodiscard]] int DBQ1_ReadStoreInfo(const char* storeFile, DBQ1_StoreInfo* info);

// Counters since the process started, for the service's metrics.
struct DBQ1_Counters {
  uint64_t statements = 0;       // executions (opens) run
  double statementSeconds = 0;   // time spent running statements and fetching rows
  uint64_t connectFailures = 0;  // paths and lookups that could not reach their store
};
void DBQ1_ReadCounters(DBQ1_Counters* counters);

// Cancels every queued asynchronous open (exit with 1009) and joins the workers, once the
// opens they run have ended (a released instance's run ends at once, any run at the stop, see
// DBQ1_SetStopping). Later asynchronous opens start new workers.
void DBQ1_Shutdown();

// ---------------------------------------------------------------------------------------
// Statement limits. A statement's run lasts from its open to its last fetch; while it steps
// through the store, the client checks (every few thousand store instructions, on the thread
// that runs it) the stop mark, the run's own interrupt, the time limit and the watch of its
// instance, and ends the run with 1031, 1009, 1030 or 1009. Only the statement concerned ends:
// other statements that share its path or connection go on.

// Time limit of a run in seconds (0: none, the default); runs that open later use it.
void DBQ1_SetStatementTimeout(unsigned seconds);
unsigned DBQ1_StatementTimeout();

// Stopping: every run ends with 1031 once it has run for `graceMilliseconds` past the later
// of this call and its own open, so that runs in flight, and short ones opened meanwhile,
// finish first. DBQ1_ClearStopping lifts it. Safe from any thread.
void DBQ1_SetStopping(unsigned graceMilliseconds);
void DBQ1_ClearStopping();

// Called on the thread that runs a statement of the instance, every few milliseconds of
// store work; a non-zero answer ends the run with 1009. The routine must not call the client.
using DBQ1_WatchRoutine = int (*)(void* context);
// Sets (routine non-null) or removes the watch of an instance. Once a release or removal has
// returned, the routine is not called any more with the old context. 2 for a stale handle.
int DBQ1_SetWatch(DBQ1_Handle* instance, DBQ1_WatchRoutine routine, void* context);

// ---------------------------------------------------------------------------------------
// Test seam: a fault hook consulted at the start of every call. Returning non-zero makes
// the call return that status without doing anything (an asynchronous open reports it
// through its exit). Null removes the hook.
enum DBQ1_Call {
  DBQ1_CALL_LOOKUP,
  DBQ1_CALL_CPTH,
  DBQ1_CALL_GET_ATTRIBUTES,
  DBQ1_CALL_SET_ATTRIBUTES,
  DBQ1_CALL_PATH_RELEASE,
  DBQ1_CALL_PREPARE,
  DBQ1_CALL_MAKE_INSTANCE,
  DBQ1_CALL_OPEN,
  DBQ1_CALL_FETCH,
  DBQ1_CALL_CLOSE,
  DBQ1_CALL_INSTANCE_RELEASE,
  DBQ1_CALL_STATEMENT_RELEASE,
  DBQ1_CALL_COUNT
};
using DBQ1_FaultHook = int (*)(void* context, DBQ1_Call call);
// Hook answer for DBQ1_CALL_LOOKUP only: the lookup succeeds (status 0) but finds no entry
// (count 0).
inline constexpr int DBQ1_FAULT_NO_ENTRIES = -514;
void DBQ1_SetFaultHook(DBQ1_FaultHook hook, void* context);
// Convenience over the hook: the next `times` calls of kind `call` return `status`.
void DBQ1_InjectFault(DBQ1_Call call, int status, int times);
void DBQ1_ClearFaults();

#endif  // ZWB_FOUNDATION_PLATFORM_DBQ1_H_
