// The SQL request engine: one request object per client SQL request, built from a parsed
// request record, run on the hub through data-server statements, and answered as result XML.
// Also the process-wide registry of live requests with their handles, persisted requests
// that expire when idle, and the expiry scout thread.
//
// Ownership: a request owns its statements, its SQL text and, when it has one, its own table
// (a history read's copy, a copy that learns columns, or a table the catalog does not know);
// the catalog's tables are only read. The hub, the request context and the parsed record are
// borrowed. Who deletes a request: the client call that made or resumed it, through its
// WSQL_RequestLease (RunOrResume), unless it is persisted and the call succeeded; a persisted
// request left in the registry is deleted by the expiry scout once it has expired while
// inactive, or by termination. Every live request is on the registry list (which does not
// own it); deletion takes it off under the registry mutex, or inside the scout's or
// termination's pass, which holds that mutex already.
// Threading: a request is used by one client call at a time (the active bit); the registry
// mutex serialises handle lookup, the scout's pass and termination, and is always taken
// before a request's own event mutex. The completion exit runs on a client worker thread.
//
// Access: admit is the one gate between a client call and the hub. Only admit logs a client
// request's statements on and prepares them, so nothing of a request runs before it has
// passed: Start calls it for a new request, locateRequest for every resume (a persisted
// request gives its statements and store connection back after each call and gets them
// again only through admit), and compound requests call it for themselves and pass their
// embedded requests through Start and locateRequest.
#ifndef ZWB_REQUEST_ZWBREQ_H_
#define ZWB_REQUEST_ZWBREQ_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "dataserver/zwbdsr.h"
#include "foundation/zwbevt.h"
#include "foundation/zwblst.h"

class WSQL_Hub;
class WSQL_HttpServer;
class WSQL_Table;
class WSQL_Column;
struct WSQL_Request_t;

// reqType bits (the parsed request's options word plus the engine's own).
inline constexpr uint32_t WSQL_REQ_SOAP = 0x80000000;
inline constexpr uint32_t WSQL_REQ_AUX = 0x10000000;
inline constexpr uint32_t WSQL_REQ_SELECT = 0x08000000;
inline constexpr uint32_t WSQL_REQ_INSERT = 0x04000000;
inline constexpr uint32_t WSQL_REQ_DELETE = 0x02000000;
inline constexpr uint32_t WSQL_REQ_UPDATE = 0x01000000;
inline constexpr uint32_t WSQL_REQ_MARKERS = 0x00800000;
inline constexpr uint32_t WSQL_REQ_SINGLE_QUOTE = 0x00400000;
inline constexpr uint32_t WSQL_REQ_ASYNC = 0x00200000;
inline constexpr uint32_t WSQL_REQ_ALL_TARGETS = 0x20000000;

// reqFlags bits.
inline constexpr uint32_t WSQL_FLAG_PERSISTED = 0x80000000;
inline constexpr uint32_t WSQL_FLAG_ACTIVE = 0x40000000;
inline constexpr uint32_t WSQL_FLAG_TERM_WAIT = 0x00000800;
inline constexpr uint32_t WSQL_FLAG_WAITING = 0x00000100;

// Capacity of the SQL text, terminator included.
inline constexpr int WSQL_SQL_CAPACITY = 8096;
// Work buffer of one result row: a value holds at most 5007 bytes.
inline constexpr int WSQL_ROW_WORK = 5008;

// Status of a request cancelled while it waited for its completion.
inline constexpr int WSQL_CANCELLED = 1009;

extern char events_str[];  // "events"

// Several servers over one hub store. Each has an id from ZWB_SERVER_ID (1 to
// RGY1_MAX_SERVER_ID; 0, the default, is a single server) that the handles it issues carry
// (rgy1.h). A resume of a handle that another server holds is forwarded to it
// (WSQL_ForwardResume) or answered with the owner's-gone fault.

// Sets the id of this server's handles from ZWB_SERVER_ID. Returns 0, or 6 (traced) for a
// value that is not a decimal number from 0 to RGY1_MAX_SERVER_ID.
int WSQL_ConfigureServerId();
// The id of the server that holds `handle` when that is another server of the group (this
// server has an id and the handle carries a different one); 0 otherwise.
unsigned WSQL_ResumeOwner(unsigned handle);
// Sets on `server` the fault of a resume of `handle` that server `owner` holds and this server
// cannot have answered: a server fault "Request N is held by server K, which is gone." whose
// detail is `cause`.
void WSQL_ReportOwnerGone(WSQL_HttpServer* server, unsigned handle, unsigned owner,
                          const char* cause);

class WSQL_Request;

// Holds a request for one client call and ends that use when it goes out of scope (or at
// end()): a persisted request whose call succeeded goes back to the registry, inactive, for
// its next call (deactiveRequest); any other request is ended with the call's status (Done)
// and deleted. A call that never reports its status counts as failed. Move-only; used by one
// thread.
class WSQL_RequestLease {
 public:
  WSQL_RequestLease() = default;
  explicit WSQL_RequestLease(WSQL_Request* request) : request_(request) {}
  ~WSQL_RequestLease() { end(); }
  WSQL_RequestLease(WSQL_RequestLease&& other) noexcept;
  WSQL_RequestLease& operator=(WSQL_RequestLease&& other) noexcept;
  WSQL_RequestLease(const WSQL_RequestLease&) = delete;
  WSQL_RequestLease& operator=(const WSQL_RequestLease&) = delete;

  WSQL_Request* get() const { return request_; }
  WSQL_Request* operator->() const { return request_; }
  explicit operator bool() const { return request_ != nullptr; }
  // The status of the call (0: it succeeded).
  void setStatus(int status) { status_ = status; }
  // A persisted request stays registered even when the call failed (a compound request's
  // resumed part: its owner may fetch again).
  void keepWhenFailed() { keepWhenFailed_ = true; }
  // Ends the use now, as the destructor would; the lease is empty afterwards.
  void end();
  // Gives up the request without ending its use (the caller ends it); the lease is empty.
  WSQL_Request* release() { return std::exchange(request_, nullptr); }
  // True when end would delete the request (rather than keep it registered).
  bool deletes() const;

 private:
  WSQL_Request* request_ = nullptr;
  int status_ = 8;
  bool keepWhenFailed_ = false;
};

// How WSQL_Request::RunOrResume treats the call's record.
struct WSQL_RunOptions {
  // The record's handle, when it has one, resumes the registered request of that handle.
  bool resume = false;
  // A resumed persisted request stays registered when the call fails (keepWhenFailed).
  bool keepFailedResume = false;
};

class WSQL_Request {
 public:
  // What a client call does on its admitted request (`resumed`: it came from the registry);
  // returns the call's status.
  using Work = int (*)(void* context, WSQL_Request* request, bool resumed);

  // The one lifecycle of a client call. With options.resume and a handle in `record`, the
  // registered request of that handle is resumed (locateRequest, which passes the call
  // through admit); a refusal ends the call with admit's status, and the request stays its
  // owner's. Otherwise (no handle, or one that no request has) a new request is made on
  // `hub` (InitReq, then Start, which passes it through admit). `work(context, ...)` then
  // runs on the admitted request, and a lease ends the call's use of it (see
  // WSQL_RequestLease). Returns the call's status: InitReq's, Start's or admit's, 7 when no
  // request could be made, else work's.
  static int RunOrResume(WSQL_Hub* hub, WSQL_HttpServer* server, WSQL_Request_t* record,
                         const char* action, WSQL_RunOptions options, Work work, void* context);
  // The same with any callable `work(WSQL_Request*, bool resumed)` returning the status.
  template <class F>
  static int RunOrResume(WSQL_Hub* hub, WSQL_HttpServer* server, WSQL_Request_t* record,
                         const char* action, WSQL_RunOptions options, F&& work) {
    using Callable = std::remove_reference_t<F>;
    return RunOrResume(
        hub, server, record, action, options,
        [](void* context, WSQL_Request* request, bool resumed) {
          return (*static_cast<Callable*>(context))(request, resumed);
        },
        const_cast<void*>(static_cast<const void*>(&work)));
  }

  // Registry. initialize returns the scout thread's creation result; terminate returns 0.
  static int initialize();
  static int terminate();
  static void* deleteExpiredRequests(void*);
  // Resumes the registered request of `handle` for the client call `call` on `server`: marks
  // it active, gives it `server` and the call's record, and passes it through admit. Returns
  // the request; null with *status 0 when the handle is unknown or in use by another call;
  // null with *status set (the fault is set on `server`) when admit refused the call, and
  // the request then stays registered and inactive as it was, or with 8 and the owner's-gone
  // fault when another server holds the handle (WSQL_ResumeOwner) and it came this far.
  static WSQL_Request* locateRequest(unsigned handle, WSQL_HttpServer* server, WSQL_Request_t* call,
                                     int* status);
  // Completion exit of an asynchronous statement; identifies its request by handle only.
  static long Exit(long status, void* parm);
  // Test seam: the scout's period in seconds (60 by default).
  static void setScoutPeriod(int seconds);
  // Test seam: the idle expiry in seconds, as ZWB_REQUEST_EXPIRY sets it at initialize.
  static void setRequestExpiry(int seconds);
  // Persisted requests alive now (for the service's metrics).
  static int persistedAlive();
  // Largest result document in bytes (ZWB_MAX_RESULT_BYTES, set at service start; 0: no
  // limit): a result that grows past it ends with a fault instead of taking more memory.
  static void setMaxResultBytes(unsigned long bytes);

  // Registers the request (handle, active) on the registry list. `server` may be null.
  WSQL_Request(WSQL_Hub* hub, WSQL_HttpServer* server);
  virtual ~WSQL_Request();
  WSQL_Request(const WSQL_Request&) = delete;
  WSQL_Request& operator=(const WSQL_Request&) = delete;

  void setExpiry();
  int hasExpired(int now) const { return now >= _expiry; }
  int isActive() const { return (reqFlags & WSQL_FLAG_ACTIVE) != 0; }
  int isPersisted() const { return (reqFlags & WSQL_FLAG_PERSISTED) != 0; }
  // Ends the client call's use: a persisted request gives back its statements (and with
  // them its store connection) until admit runs again for the next call.
  void deactiveRequest();
  int getType() const { return static_cast<int>(reqType); }
  unsigned getHandle() const { return reqHandle; }
  WSQL_Table* getTable() const { return reqTable; }
  WSQL_HttpServer* getServer() const { return server; }
  DS_SQLSelect* getSelect() const { return sqlSelect.get(); }
  char const* getSQL() const { return reqSQL.c_str(); }
  // Ends the statements (a cancelled one, status 1009, is left open). Returns 0.
  int Done(int status);

  // Building: 0, 5 (no table or offline routing node), 7 (text too long, or a limit of
  // persisted requests reached: ZWB_MAX_PERSISTED (4096) in all, ZWB_MAX_PERSISTED_PER_USER
  // (64) per user id on a hub that validates users, per client address on one that does
  // not), 8 (fault caught).
  int InitReq(WSQL_Request_t* req, const char* action);
  int buildSQL(WSQL_Request_t* req);
  static const char* filterOper(char* op);
  WSQL_Table* CreateHistoricalTable(WSQL_Table* table);
  int buildInsertSQL(WSQL_Request_t* req);
  int buildUpdateSQL(WSQL_Request_t* req);
  int buildDeleteSQL(WSQL_Request_t* req);
  int buildInput(WSQL_Request_t* req);

  // Running: 0 or a status (client messages are set on the request context).
  int Start();
  // The access gate for the client call `call` (its record: user id, password, client
  // address, method bits; null is refused with 5). In order:
  //   1. a hub that validates users needs a user id or password (401, "Missing Userid or
  //      Password for TRV validation.");
  //   2. logon under the caller's identity: the statement's path of its own (SOAP, or a GET
  //      with credentials; else the hub's global path acting for the client address), or,
  //      for a request without statement (a compound request) on a hub that validates, a
  //      logon made only to prove the password; a refusal gives the logon faults of Start;
  //   3. `resumed`, unless the hub is known not to validate users: the caller's user id must
  //      be the one that made the request (6, "Invalid handle"); on a hub that does not
  //      validate, the handle is the only key;
  //   4. the statements are prepared (the secondary one only for a new request);
  //   5. the hub's user lists (verifyUser): update rights when the request changes data (a
  //      status, activation or thresholds method, an insert, update or delete action, a
  //      QX_Export, QX_EMail or QX_Redirect, or a statement the store says can change data:
  //      DS_SQLRequest::changesData), else query rights (6, "Hub User Access List Validation
  //      Failed.").
  // On success the request acts for the caller (its identity fields are the call's). On
  // failure the fault is set on the request context and the statements may be logged on;
  // the caller ends or gives back the request. Returns 0 or the status.
  int admit(WSQL_Request_t* call, bool resumed);
  // Step 5 of admit alone: 0, or 6 when the hub's user lists refuse `call`'s user.
  int verifyUser(WSQL_Request_t* call, bool changes);
  // The step the entries run after every successful Fetch; it does nothing. Returns 0.
  int Process(char* action);
  // Writes the result TABLE into the context's response buffer. With `stream` (a SOAP call
  // that answers alone) the reply streams once it fills a piece (WSQL_HttpServer::Stream::
  // kSoap); compound requests, which need the whole document, pass false.
  int Fetch(char* action, bool stream);

  // Result documents. WriteResponse writes and sends the GET response in the context's
  // result form; for the HTML form it leaves the XML document (without declaration) in the
  // response buffer for the caller to transform, and sends nothing.
  int WriteResponse();
  void cacheAttributes(LinkedList* columns, sqlda* output);
  int writeResultColumn(char* text, unsigned long length, char* work);
  static int getInt(char* data, int length);
  // The element name of a result column or query item: `name` itself when it is an XML name
  // of the ASCII name set, else its mapped form in `scratch` (see the definition; an empty or
  // null name becomes COLUMN_n, n being `position`). The text returned lives as long as both.
  static const char* xmlName(const char* name, int position, std::string* scratch);
  int buildEventsXML();

  // Stands for result columns the catalog does not know; never set, written as nothing.
  static WSQL_Column* _unknownColumn;

 protected:
  std::string reqSQL;  // at most WSQL_SQL_CAPACITY - 1 characters
  // The catalog's table, or ownedTable_ when the request has a table of its own.
  WSQL_Table* reqTable = nullptr;
  std::unique_ptr<WSQL_Table> ownedTable_;
  // The main statement (made by InitReq; a persisted request makes it anew after each call)
  // and the secondary one (a new request's only, gone after the call that made it).
  std::unique_ptr<DS_SQLSelect> sqlSelect;
  std::unique_ptr<DS_SQLSelect> auxSelect;
  uint8_t parseResults = 0;
  // Read by the scout and termination while the client call changes them: atomic words.
  std::atomic<uint32_t> reqType{0};
  WSQL_Hub* reqHub;
  WSQL_Request_t* reqInfo = nullptr;
  uint32_t reqHandle = 0;
  std::atomic<int32_t> _expiry{0};
  WSQL_HttpServer* server;
  std::atomic<uint32_t> reqFlags{0};
  char userid[16] = {};
  char password[16] = {};
  char clientAddr[16] = {};
  DBQ1_Exit exitRecord{};
  ZWB_Event doneEvent{};

 private:
  // Appends formatted text to reqSQL; 7 when it does not fit (the text is then unusable).
  int appendSQL(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int appendLiteral(const char* value, char quote, bool numeric);
  // Appends `length` characters as they stand; WSQL_NO_ROOM as appendSQL.
  int appendText(const char* text, size_t length);
  // The request's own copy of its table, made on first use: columns learnt from one request
  // (its filters, the result of its free SQL) go there, never into the shared catalog.
  WSQL_Table* ownTable();
  // Makes `table` (new, or null) the request's own table and its table.
  void adoptTable(WSQL_Table* table);
  void writeTableOpen(bool withHandle);
  void writeRows(char* action, bool get);
  // How a result's rows are written, made once at its first row (zwbreqr.cpp).
  struct RowPlan;
  // The plan of the columns of cacheAttributes for the descriptor `output`.
  void planRows(LinkedList* columns, sqlda* output, RowPlan* plan);
  // The current row of `output` as a <ROW> element.
  void writeRow(sqlda* output, const RowPlan& plan);
  // The rows after the current one of a direct plan, in batches that the store hands to the
  // writer, as writeRow writes them. True when a row was left for writeRow (the next fetch
  // gives it); false when the rows ended or failed (*rc) or the result passed
  // ZWB_MAX_RESULT_BYTES (*rc 0, `message` set). *rows counts the rows written.
  bool writeDirectRows(sqlda* output, const RowPlan& plan, int* rows, int* rc, char* message,
                       unsigned size);
  // A batch of writeDirectRows and its row routine (DBQ1_RowRoutine).
  struct DirectRows;
  static int writeDirectRow(void* context, const DBQ1_Value* row);
  // The GET result in the JSON or CSV form the context asks for (zwbreqfmt.h); returns 0.
  int writeFormatted(char* action);
  int runSecondary();
  int prepareStatements(int flags, bool resumed);
  int logonFailed(int status, char const* user);
  void giveBack();
  int waitForCompletion();
  void writeInsertAck(bool get);
  struct ValueFormArg {
    char prefix;
    char quote;
  };
  int appendFormValue(ValueFormArg form, char const* value);
  // The parts of buildSQL's SELECT: the column list; the FROM clause with its routing (AT);
  // the SYSTEM.PARMA and filter conditions. Each returns 0, 5 (refused, the fault is set)
  // or 7 (the text is full).
  int writeColumns(WSQL_Request_t* req);
  int writeSource(WSQL_Request_t* req, char quote);
  int writeConditions(WSQL_Request_t* req, char quote);
  int writeFilter(WSQL_Request_t* req, int index, char quote);
  void writeEveryServer(WSQL_Request_t* req, char quote, int* rc);
  void describe(char* out, unsigned size) const;
  // The watch of the request's statements: their runs end once the request is cancelled or
  // expires, or its client has gone.
  static int watchRun(void* request);
  // The fault for a statement that ended early (time limit, stop, cancel), or false.
  static bool limitFault(int status, char* message, unsigned size);
  // True (with the fault text in `message`) once the response is past ZWB_MAX_RESULT_BYTES.
  bool pastResultLimit(char* message, unsigned size);
  // After a fetch loop that stopped with `rc` after `rows` rows (and `message` set when the loop
  // ended it): true when the rows ended as they should; otherwise reports the fault (in place,
  // after the rows, when the reply has begun to leave) and returns false.
  bool rowsEnded(int rc, int rows, char* message, unsigned size);
  // Ends a request whose reply is whole once that reply has left (WSQL_HttpServer's
  // deferred work), as its lease would: Done with endStatus_, then delete.
  static void endAfterReply(void* request);
  int endStatus_ = 0;
  std::atomic<bool> runCancelled_{false};
  char thrunode_[33] = {};  // the managing server found for the request's target
  bool sqlFull_ = false;
  bool countsPersisted_ = false;  // counted among the persisted requests
  std::string persistKey_;        // the user id or client address it is counted under
  char owner_[16] = {};           // user id of the call that made the request
  // The registry's list runs through its requests (zwbreq.cpp): joining and leaving take no
  // allocation and no search.
  static WSQL_Request* firstListed();
  static WSQL_Request* nextListed(const WSQL_Request* req);
  static bool anyActiveRequest();
  WSQL_Request* listedPrev_ = nullptr;
  WSQL_Request* listedNext_ = nullptr;
  bool listed_ = false;
};

#endif  // ZWB_REQUEST_ZWBREQ_H_
