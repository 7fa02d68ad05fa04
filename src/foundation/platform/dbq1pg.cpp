// The hub store on PostgreSQL: connection pool, prepared statements, the store's schema and
// users, and the making of a new store from the embedded schema.
#include "foundation/platform/dbq1pg.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/plt1lib.h"
#include "foundation/platform/trx1.h"

namespace {

constexpr int kAcquireWaitSeconds = 30;  // for a pooled connection to become free
constexpr int kConnectTimeoutSeconds = 10;
// Hub statements carry their values as literals, so texts are many: a connection keeps at most
// this many prepared (then drops them all), the store names at most this many texts (then
// forgets the names; a name is never given twice, so a connection never runs a stale one).
constexpr std::size_t kPreparedPerConnection = 128;
constexpr std::size_t kNamedTexts = 4096;
// While the server runs a statement, the run's check (stop, interrupt, watch) is made this
// often.
constexpr int kCheckMilliseconds = 20;
// A statement closed before its last row is cancelled and its rest read and dropped within
// this long; a connection that takes longer is closed instead of pooled.
constexpr int kDrainSeconds = 10;

// The PostgreSQL type identifier (pg_type.oid) of binary values.
constexpr Oid kBytea = 17;

// libpq, loaded on the first connection (plt1lib.h): libpq.so.5, or the library that
// ZWB_LIBPQ names. Its functions, each named without its PQ prefix.
struct PqApi {
  decltype(&PQcancel) cancel;
  decltype(&PQclear) clear;
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQconsumeInput) consumeInput;
  decltype(&PQdescribePrepared) describePrepared;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQexec) exec;
  decltype(&PQexecParams) execParams;
  decltype(&PQfinish) finish;
  decltype(&PQfname) fname;
  decltype(&PQfreeCancel) freeCancel;
  decltype(&PQfreemem) freemem;
  decltype(&PQftable) ftable;
  decltype(&PQftablecol) ftablecol;
  decltype(&PQftype) ftype;
  decltype(&PQgetCancel) getCancel;
  decltype(&PQgetResult) getResult;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQgetlength) getlength;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQisBusy) isBusy;
  decltype(&PQnfields) nfields;
  decltype(&PQnparams) nparams;
  decltype(&PQntuples) ntuples;
  decltype(&PQprepare) prepare;
  decltype(&PQresultErrorField) resultErrorField;
  decltype(&PQresultErrorMessage) resultErrorMessage;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQsendQueryPrepared) sendQueryPrepared;
  decltype(&PQsetSingleRowMode) setSingleRowMode;
  decltype(&PQsocket) socket;
  decltype(&PQstatus) status;
  decltype(&PQtransactionStatus) transactionStatus;
  decltype(&PQunescapeBytea) unescapeBytea;
};

struct PqLoaded {
  PqApi api{};
  std::string failure;
};

const PqLoaded& LoadPq() {
  static const PqLoaded loaded = [] {
    ZWB_TRACE_FUNC("dbq1pg");
    PqLoaded l;
    PLT1_Library lib("ZWB_LIBPQ", "libpq.so.5");
#define ZWB_BIND(f) lib.Bind(&l.api.f, "PQ" #f)
    ZWB_BIND(cancel);
    ZWB_BIND(clear);
    ZWB_BIND(connectdbParams);
    ZWB_BIND(consumeInput);
    ZWB_BIND(describePrepared);
    ZWB_BIND(errorMessage);
    ZWB_BIND(exec);
    ZWB_BIND(execParams);
    ZWB_BIND(finish);
    ZWB_BIND(fname);
    ZWB_BIND(freeCancel);
    ZWB_BIND(freemem);
    ZWB_BIND(ftable);
    ZWB_BIND(ftablecol);
    ZWB_BIND(ftype);
    ZWB_BIND(getCancel);
    ZWB_BIND(getResult);
    ZWB_BIND(getisnull);
    ZWB_BIND(getlength);
    ZWB_BIND(getvalue);
    ZWB_BIND(isBusy);
    ZWB_BIND(nfields);
    ZWB_BIND(nparams);
    ZWB_BIND(ntuples);
    ZWB_BIND(prepare);
    ZWB_BIND(resultErrorField);
    ZWB_BIND(resultErrorMessage);
    ZWB_BIND(resultStatus);
    ZWB_BIND(sendQueryPrepared);
    ZWB_BIND(setSingleRowMode);
    ZWB_BIND(socket);
    ZWB_BIND(status);
    ZWB_BIND(transactionStatus);
    ZWB_BIND(unescapeBytea);
#undef ZWB_BIND
    l.failure = lib.Settle("No PostgreSQL stores");
    return l;
  }();
  return loaded;
}

// The table; only where a connection exists (Connect loaded it).
const PqApi& Pq() { return LoadPq().api; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A result column's name as the hub wrote it: the server folds names written without quotes
// to lower case (hub statements write them in upper case); a name that holds anything else
// was quoted (an alias) and stays as it is.
std::string ColumnName(const char* name) {
  std::string text(name);
  for (char c : text) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return text;
    }
  }
  return Upper(std::move(text));
}

// The client status of a failed result (`conn` tells a lost connection).
int StatusOf(PGconn* conn, const PGresult* result) {
  if (Pq().status(conn) != CONNECTION_OK) return DBQ1_COMM_IO;
  const char* state = result ? Pq().resultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return DBQ1_STORE_ERROR_BASE + 1;
  const std::string s(state);
  if (s == "57014") return DBQ1_STORE_ERROR_BASE + 9;  // cancelled or timed out
  if (s == "25006") return DBQ1_STORE_ERROR_BASE + 8;  // write in a read-only transaction
  if (s.rfind("23", 0) == 0) return DBQ1_STORE_ERROR_BASE + 19;
  if (s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0) return DBQ1_COMM_IO;
  return DBQ1_STORE_ERROR_BASE + 1;
}

std::string ErrorText(PGconn* conn, const PGresult* result) {
  const char* m = result ? Pq().resultErrorMessage(result) : nullptr;
  if (m == nullptr || *m == '\0') m = Pq().errorMessage(conn);
  std::string text(m ? m : "");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first line of a server's error text without its severity word: the cause a client is
// shown ("column \"x\" does not exist").
std::string Reason(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  for (const char* word : {"ERROR:", "FATAL:"}) {
    if (line.rfind(word, 0) == 0) line.erase(0, std::strlen(word));
  }
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

struct ResultGuard {
  explicit ResultGuard(PGresult* r) : result(r) {}
  ~ResultGuard() { Pq().clear(result); }
  ResultGuard(const ResultGuard&) = delete;
  ResultGuard& operator=(const ResultGuard&) = delete;
  PGresult* result;
};

bool ResultOk(const PGresult* r) {
  const ExecStatusType s = Pq().resultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// A libpq connection with its read-only mode and the statements prepared on it.
struct PgConn {
  PGconn* pg = nullptr;
  bool readOnly = false;
  unsigned timeout = 0;  // statement_timeout in force, seconds
  std::unordered_set<std::string> prepared;
  ~PgConn() { Pq().finish(pg); }
};

// Opens a connection; 0 or 151 with `message` set (never with the URL's password).
int Connect(const std::string& url, bool readOnly, std::unique_ptr<PgConn>* out,
            std::string* message) {
  std::string options;
  if (readOnly) options += "-c default_transaction_read_only=on ";
  const std::string connectTimeout = std::to_string(kConnectTimeoutSeconds);
  const char* keys[] = {"dbname",           "options",         "client_encoding",
                        "application_name", "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), options.c_str(),        "UTF8",
                          "websql",    connectTimeout.c_str(), nullptr};
  if (const PqLoaded& pq = LoadPq(); !pq.failure.empty()) {
    *message = "no PostgreSQL client: " + pq.failure;
    return DBQ1_COMM_CANT_OPEN;
  }
  auto c = std::make_unique<PgConn>();
  c->pg = Pq().connectdbParams(keys, values, 1);
  c->readOnly = readOnly;
  if (c->pg == nullptr || Pq().status(c->pg) != CONNECTION_OK) {
    *message = c->pg ? ErrorText(c->pg, nullptr) : "no memory for a connection";
    return DBQ1_COMM_CANT_OPEN;
  }
  *out = std::move(c);
  return 0;
}

// Runs a text without parameters on `conn`; 0 or a status with `message` set.
int Exec(PgConn& conn, const std::string& sql, std::string* message) {
  ResultGuard r(Pq().exec(conn.pg, sql.c_str()));
  if (ResultOk(r.result)) return 0;
  *message = ErrorText(conn.pg, r.result);
  return StatusOf(conn.pg, r.result);
}

int ExecParams(PgConn& conn, const char* sql, const std::vector<std::string>& values,
               PGresult** out, std::string* message) {
  std::vector<const char*> v;
  for (const std::string& s : values) v.push_back(s.c_str());
  PGresult* r = Pq().execParams(conn.pg, sql, static_cast<int>(v.size()), nullptr, v.data(),
                                nullptr, nullptr, 0);
  if (ResultOk(r)) {
    if (out) {
      *out = r;
    } else {
      Pq().clear(r);
    }
    return 0;
  }
  *message = ErrorText(conn.pg, r);
  int status = StatusOf(conn.pg, r);
  Pq().clear(r);
  return status;
}

// ---------------------------------------------------------------------------------------

class PgStore;

class PgStatement : public DBQ1_ServerStatement {
 public:
  PgStatement(std::shared_ptr<PgStore> store, std::string sql, std::string name, bool readOnly,
              bool readsAction)
      : store_(std::move(store)),
        sql_(std::move(sql)),
        name_(std::move(name)),
        readOnly_(readOnly),
        readsAction_(readsAction) {}
  ~PgStatement() override { Reset(); }

  int Describe();
  int markerCount() const override { return markers_; }
  const std::vector<DBQ1_ServerColumn>& columns() const override { return columns_; }
  bool changes() const override { return !readOnly_; }
  int Execute(const std::vector<DBQ1_ServerValue>& values, unsigned timeoutSeconds,
              const std::atomic<bool>& interrupt, const std::string& actor,
              const std::function<int()>& check) override;
  bool Next() override;
  int failure() const override { return failure_; }
  bool IsNull(int column) const override {
    return result_ == nullptr || row_ < 0 || Pq().getisnull(result_, row_, column);
  }
  std::string_view Value(int column) const override;
  void Reset() override;
  void Interrupt() override;

 private:
  int Prepared(PgConn& conn, std::string* message);
  // Waits for the next result of the execution on `conn`, making check_ every
  // kCheckMilliseconds until it comes; a non-zero answer cancels the execution and is left in
  // ended_. Null at the end of the execution's results, or when the connection failed or
  // `deadline` (when set) passed.
  PGresult* Wait(PgConn& conn, const std::chrono::steady_clock::time_point* deadline);
  // The client status of the execution's failed result `r`, with `message` set.
  int Failed(PgConn& conn, const PGresult* r, std::string* message);
  // Reads the execution's remaining results up to its end and hands the connection back.
  void Finish(std::unique_ptr<PgConn> conn);
  // Hands the held connection back when the execution is over (`cancel`: ends it first).
  void Close(bool cancel);
  void Cancel(PgConn& conn);

  std::shared_ptr<PgStore> store_;
  const std::string sql_;
  const std::string name_;
  const bool readOnly_;
  const bool readsAction_;  // runs a command (zwb_action)
  int markers_ = 0;
  std::vector<DBQ1_ServerColumn> columns_;
  std::vector<bool> binary_;
  // Rows come one result at a time (single-row mode) while the execution runs: its
  // connection is held from Execute up to its last result (or Reset), so that no more than a
  // row of the result is in memory at once. Statements run alone, outside any transaction of
  // ours (a read-only one is the connection's default), so a cursor, which needs one, is not
  // used.
  PGresult* result_ = nullptr;
  int row_ = -1;
  mutable std::vector<std::string> decoded_;  // binary values of the current row
  std::unique_ptr<PgConn> conn_;              // of an execution whose rows are not all read
  std::function<int()> check_;                // the run's check while it runs
  int ended_ = 0;                             // the check's non-zero answer
  unsigned timeout_ = 0;                      // the run's time limit, seconds
  int failure_ = 0;                           // why the rows ended early

  std::mutex runMutex_;
  PgConn* running_ = nullptr;  // the connection of an execution in progress
  bool interrupted_ = false;   // Interrupt was called during it
};

class PgStore : public DBQ1_ServerStore, public std::enable_shared_from_this<PgStore> {
 public:
  PgStore(std::string url, std::string name) : url_(std::move(url)), name_(std::move(name)) {}

  int Load(std::string* message);
  const std::string& name() const override { return name_; }
  const DBQ1_Meta& meta() const override { return meta_; }
  const std::shared_ptr<const DBQ1_Schema>& schema() const override { return schema_; }
  int CheckLogon(const std::string& user, const std::string& password,
                 const std::string& client) override;
  int Prepare(const DBQ1_Translation& translation,
              std::unique_ptr<DBQ1_ServerStatement>* out) override;

  // A pooled connection of the kind asked for; 0, 151 or 305.
  int Acquire(bool readOnly, std::unique_ptr<PgConn>* out, std::string* message);
  // Returns a connection to the pool (a broken one is closed).
  void Release(std::unique_ptr<PgConn> conn);
  // The hub table and column of a result column, for its declared type.
  const DBQ1_Column* ColumnOf(Oid table, int attnum) const;
  // A column of the action tables (the results of zwb_action come from no table).
  const DBQ1_Column* ActionColumn(const std::string& name) const {
    for (const auto& [key, table] : schema_->tables()) {
      if (table->action) return table->column(name);
    }
    return nullptr;
  }

 private:
  const std::string url_;
  const std::string name_;
  DBQ1_Meta meta_;
  std::shared_ptr<const DBQ1_Schema> schema_;
  std::unordered_map<Oid, const DBQ1_Table*> tables_;

  std::mutex m_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int open_ = 0;
  std::unordered_map<std::string, std::string> names_;  // statement text -> prepared name
  uint64_t lastName_ = 0;
};

int PgStore::Acquire(bool readOnly, std::unique_ptr<PgConn>* out, std::string* message) {
  {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if ((*it)->readOnly == readOnly) {
          *out = std::move(*it);
          idle_.erase(it);
          return 0;
        }
      }
      if (open_ < kMaxServerConnections) break;
      if (!idle_.empty()) {  // one of the other kind makes room
        idle_.erase(idle_.begin());
        --open_;
        break;
      }
      if (!free_.wait_for(g, std::chrono::seconds(kAcquireWaitSeconds),
                          [&] { return open_ < kMaxServerConnections || !idle_.empty(); })) {
        *message = "no connection to the store's server is free";
        return DBQ1_STORE_ERROR_BASE + 5;
      }
    }
    ++open_;
  }
  int rc = Connect(url_, readOnly, out, message);
  if (rc != 0) {
    std::lock_guard<std::mutex> g(m_);
    --open_;
    free_.notify_one();
  }
  return rc;
}

void PgStore::Release(std::unique_ptr<PgConn> conn) {
  std::lock_guard<std::mutex> g(m_);
  if (conn && Pq().status(conn->pg) == CONNECTION_OK &&
      Pq().transactionStatus(conn->pg) == PQTRANS_IDLE) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  free_.notify_one();
}

int PgStore::Load(std::string* message) {
  std::unique_ptr<PgConn> conn;
  if (int rc = Acquire(true, &conn, message)) return rc;
  PGresult* r = nullptr;
  int rc = ExecParams(*conn,
                      "SELECT nodename, version, build, serverlevel, validate, lang1, lang2"
                      " FROM zwb_meta",
                      {}, &r, message);
  if (rc == 0) {
    ResultGuard g(r);
    if (Pq().ntuples(r) != 1) {
      *message = "the database holds no hub store";
      rc = DBQ1_COMM_CORRUPT;
    } else {
      meta_.nodeName = Pq().getvalue(r, 0, 0);
      meta_.version = std::atoi(Pq().getvalue(r, 0, 1));
      meta_.build = std::atoi(Pq().getvalue(r, 0, 2));
      meta_.serverLevel = std::atoi(Pq().getvalue(r, 0, 3));
      meta_.validate = std::atoi(Pq().getvalue(r, 0, 4));
      meta_.lang1 = std::atoi(Pq().getvalue(r, 0, 5));
      meta_.lang2 = std::atoi(Pq().getvalue(r, 0, 6));
    }
  }
  auto schema = std::make_shared<DBQ1_Schema>();
  if (rc == 0) {
    rc = ExecParams(
        *conn, "SELECT tabl, col, decltype, required, kind FROM zwb_columns ORDER BY tabl, pos", {},
        &r, message);
  }
  if (rc == 0) {
    ResultGuard g(r);
    DBQ1_Table table;
    for (int i = 0; i <= Pq().ntuples(r); ++i) {
      const bool end = i == Pq().ntuples(r);
      if (end || table.name != Pq().getvalue(r, i, 0)) {
        if (!table.name.empty()) schema->add(std::move(table));
        if (end) break;
        table = DBQ1_Table();
        table.name = Pq().getvalue(r, i, 0);
        table.view = Pq().getvalue(r, i, 4)[0] == 'V';
        table.action = Pq().getvalue(r, i, 4)[0] == 'A';
      }
      DBQ1_Column c;
      c.name = Pq().getvalue(r, i, 1);
      c.declType = Pq().getvalue(r, i, 2);
      c.notNull = Pq().getvalue(r, i, 3)[0] == 't';
      table.columns.push_back(std::move(c));
    }
    schema->linkHistory();
  }
  if (rc == 0) {
    rc = ExecParams(*conn,
                    "SELECT c.oid::int8, c.relname FROM pg_class c"
                    " WHERE c.relnamespace = current_schema()::regnamespace"
                    " AND c.relkind IN ('r', 'v')",
                    {}, &r, message);
  }
  if (rc == 0) {
    ResultGuard g(r);
    static constexpr std::string_view kBase = "zwb_base.";
    for (int i = 0; i < Pq().ntuples(r); ++i) {
      std::string_view name = Pq().getvalue(r, i, 1);
      if (name.substr(0, kBase.size()) == kBase) name.remove_prefix(kBase.size());
      if (const DBQ1_Table* t = schema->find(name)) {
        tables_[static_cast<Oid>(std::strtoul(Pq().getvalue(r, i, 0), nullptr, 10))] = t;
      }
    }
    schema_ = std::move(schema);
  }
  if (conn) Release(std::move(conn));
  if (rc != 0 && !DBQ1_IsCommFailure(rc)) rc = DBQ1_COMM_CORRUPT;
  return rc;
}

const DBQ1_Column* PgStore::ColumnOf(Oid table, int attnum) const {
  auto it = tables_.find(table);
  if (it == tables_.end() || attnum < 1) return nullptr;
  const auto& columns = it->second->columns;
  return attnum <= static_cast<int>(columns.size()) ? &columns[attnum - 1] : nullptr;
}

int PgStore::CheckLogon(const std::string& user, const std::string& password,
                        const std::string& client) {
  // Refusals are counted and logons remembered under the store's URL, as under a file's name.
  return DBQ1_CheckLogonWith(url_, user, password, client, [&](std::string* hash) {
    ZWB_TRACE_BLOCK("dbq1pg");
    std::unique_ptr<PgConn> conn;
    std::string message;
    PGresult* r = nullptr;
    int rc = Acquire(true, &conn, &message);
    if (rc == 0) {
      rc = ExecParams(*conn, "SELECT hash FROM zwb_users WHERE name = $1", {user}, &r, &message);
    }
    if (conn) Release(std::move(conn));
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Logon check failed on %s: status %d: %s", name_.c_str(), rc,
                message.c_str());
      return DBQ1_IsCommFailure(rc) ? rc : DBQ1_LOGON_REFUSED;
    }
    ResultGuard g(r);
    if (Pq().ntuples(r) == 1 && !Pq().getisnull(r, 0, 0)) *hash = Pq().getvalue(r, 0, 0);
    return 0;
  });
}

int PgStore::Prepare(const DBQ1_Translation& translation,
                     std::unique_ptr<DBQ1_ServerStatement>* out) {
  ZWB_TRACE_BLOCK("dbq1pg");
  std::string name;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = names_.find(translation.sql);
    if (it == names_.end()) {
      if (names_.size() >= kNamedTexts) names_.clear();
      it = names_.emplace(translation.sql, "zwb_s" + std::to_string(++lastName_)).first;
    }
    name = it->second;
  }
  // The translator's word for what the statement does; the server holds it to that, since a
  // statement told as a read runs in a read-only transaction.
  const bool readOnly = translation.kind == DBQ1_StatementKind::kSelect && !translation.writes &&
                        !translation.readsAction;
  auto s = std::make_unique<PgStatement>(shared_from_this(), translation.sql, name, readOnly,
                                         translation.readsAction);
  if (int rc = s->Describe()) return rc;
  *out = std::move(s);
  return 0;
}

// ---------------------------------------------------------------------------------------

int PgStatement::Prepared(PgConn& conn, std::string* message) {
  if (conn.prepared.count(name_)) return 0;
  if (conn.prepared.size() >= kPreparedPerConnection) {
    if (int rc = Exec(conn, "DEALLOCATE ALL", message)) return rc;
    conn.prepared.clear();
  }
  ResultGuard r(Pq().prepare(conn.pg, name_.c_str(), sql_.c_str(), 0, nullptr));
  if (!ResultOk(r.result)) {
    *message = ErrorText(conn.pg, r.result);
    return StatusOf(conn.pg, r.result);
  }
  conn.prepared.insert(name_);
  return 0;
}

int PgStatement::Describe() {
  ZWB_TRACE_BLOCK("dbq1pg");
  std::unique_ptr<PgConn> conn;
  std::string message;
  int rc = store_->Acquire(readOnly_, &conn, &message);
  if (rc == 0) rc = Prepared(*conn, &message);
  if (rc == 0) {
    ResultGuard r(Pq().describePrepared(conn->pg, name_.c_str()));
    if (!ResultOk(r.result)) {
      message = ErrorText(conn->pg, r.result);
      rc = StatusOf(conn->pg, r.result);
    } else {
      markers_ = Pq().nparams(r.result);
      for (int i = 0; i < Pq().nfields(r.result); ++i) {
        DBQ1_ServerColumn c;
        c.name = ColumnName(Pq().fname(r.result, i));
        const Oid type = Pq().ftype(r.result, i);
        const DBQ1_Column* hub =
            store_->ColumnOf(Pq().ftable(r.result, i), Pq().ftablecol(r.result, i));
        if (hub == nullptr && readsAction_) hub = store_->ActionColumn(c.name);
        if (hub != nullptr) {
          c.declType = hub->declType;
          c.nullable = !hub->notNull;
        }
        // Any other result column (an expression) has no declared type, as in the embedded
        // store: text of the default width.
        binary_.push_back(type == kBytea);
        columns_.push_back(std::move(c));
      }
      decoded_.resize(columns_.size());
    }
  }
  if (conn) store_->Release(std::move(conn));
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Store error %d (%s) preparing <%s>", rc, message.c_str(), sql_.c_str());
    DBQ1_NoteFailure(Reason(message).c_str());
  }
  return rc;
}

PGresult* PgStatement::Wait(PgConn& conn, const std::chrono::steady_clock::time_point* deadline) {
  while (Pq().isBusy(conn.pg)) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return nullptr;
    pollfd p{Pq().socket(conn.pg), POLLIN, 0};
    const int n = ::poll(&p, 1, kCheckMilliseconds);
    if (n < 0 && errno != EINTR) return nullptr;
    if (n > 0 && !Pq().consumeInput(conn.pg)) return nullptr;
    if (ended_ == 0 && check_ && (ended_ = check_()) != 0) Cancel(conn);
  }
  return Pq().getResult(conn.pg);
}

int PgStatement::Failed(PgConn& conn, const PGresult* r, std::string* message) {
  *message = ErrorText(conn.pg, r);
  int rc = StatusOf(conn.pg, r);
  if (rc == DBQ1_STORE_ERROR_BASE + 9) {
    std::lock_guard<std::mutex> g(runMutex_);
    rc = ended_ != 0 ? ended_ : interrupted_ ? DBQ1_CANCELLED : DBQ1_TIMED_OUT;
  }
  return rc;
}

void PgStatement::Finish(std::unique_ptr<PgConn> conn) {
  // A connection whose execution has not ended (the deadline passed) is not idle: Release
  // closes it, so a pooled connection never carries another statement's rows.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainSeconds);
  while (Pq().status(conn->pg) == CONNECTION_OK) {
    PGresult* r = Wait(*conn, &deadline);
    if (r == nullptr) break;
    Pq().clear(r);
  }
  {
    std::lock_guard<std::mutex> g(runMutex_);
    running_ = nullptr;
  }
  check_ = nullptr;
  store_->Release(std::move(conn));
}

void PgStatement::Close(bool cancel) {
  if (!conn_) return;
  if (cancel) {
    ended_ = DBQ1_CANCELLED;  // the check is not made again
    Cancel(*conn_);
  }
  Finish(std::move(conn_));
}

bool PgStatement::Next() {
  if (result_ != nullptr && row_ + 1 < Pq().ntuples(result_)) {
    ++row_;
    for (std::string& d : decoded_) d.clear();
    return true;
  }
  if (!conn_) return false;
  ZWB_TRACE_BLOCK("dbq1pg");
  Pq().clear(result_);
  result_ = nullptr;
  row_ = -1;
  PGresult* r = Wait(*conn_, nullptr);
  if (Pq().resultStatus(r) == PGRES_SINGLE_TUPLE) {
    result_ = r;
    row_ = 0;
    for (std::string& d : decoded_) d.clear();
    return true;
  }
  if (!ResultOk(r)) {
    std::string message;
    failure_ = Failed(*conn_, r, &message);
    ZWB_TRACE(TRX1_ERROR, "Store error %d (%s) reading the rows of <%s>", failure_, message.c_str(),
              sql_.c_str());
    if (failure_ == DBQ1_TIMED_OUT) {
      message = "the statement ran longer than " + std::to_string(timeout_) + " s";
      DBQ1_NoteFailure(message.c_str());
    } else if (failure_ != DBQ1_CANCELLED && failure_ != DBQ1_STOPPED) {
      DBQ1_NoteFailure(Reason(message).c_str());
    }
  }
  Pq().clear(r);
  Close(false);
  return false;
}

void PgStatement::Reset() {
  Close(true);
  Pq().clear(result_);
  result_ = nullptr;
  row_ = -1;
  failure_ = 0;
}

void PgStatement::Cancel(PgConn& conn) {
  ZWB_TRACE_BLOCK("dbq1pg");
  PGcancel* cancel = Pq().getCancel(conn.pg);
  if (cancel == nullptr) return;
  char error[256];
  if (!Pq().cancel(cancel, error, sizeof error)) {
    ZWB_TRACE(TRX1_ERROR, "Cancel of <%s> not sent: %s", sql_.c_str(), error);
  }
  Pq().freeCancel(cancel);
}

int PgStatement::Execute(const std::vector<DBQ1_ServerValue>& values, unsigned timeoutSeconds,
                         const std::atomic<bool>& interrupt, const std::string& actor,
                         const std::function<int()>& check) {
  ZWB_TRACE_BLOCK("dbq1pg");
  Reset();
  std::unique_ptr<PgConn> conn;
  std::string message;
  int rc = store_->Acquire(readOnly_, &conn, &message);
  if (rc == 0 && conn->timeout != timeoutSeconds) {
    rc = Exec(*conn, "SET statement_timeout = " + std::to_string(timeoutSeconds * 1000ull),
              &message);
    if (rc == 0) conn->timeout = timeoutSeconds;
  }
  if (rc == 0) rc = Prepared(*conn, &message);
  if (rc == 0 && readsAction_) {
    rc = ExecParams(*conn,
                    "SELECT set_config('zwb.actor', $1, false), set_config('zwb.stamp', $2, false)",
                    {actor, DBQ1_TimeStamp()}, nullptr, &message);
  }
  if (rc == 0) {
    std::vector<const char*> data(static_cast<std::size_t>(markers_), nullptr);
    std::vector<int> lengths(data.size(), 0), formats(data.size(), 0);
    for (std::size_t i = 0; i < data.size() && i < values.size(); ++i) {
      if (values[i].null) continue;
      data[i] = values[i].bytes.c_str();
      lengths[i] = static_cast<int>(values[i].bytes.size());
      formats[i] = values[i].binary ? 1 : 0;
    }
    {
      std::lock_guard<std::mutex> g(runMutex_);
      if (interrupt.load()) {
        store_->Release(std::move(conn));
        return DBQ1_CANCELLED;
      }
      running_ = conn.get();
      interrupted_ = false;
    }
    ended_ = 0;
    timeout_ = timeoutSeconds;
    check_ = check;
    PGresult* r = nullptr;
    if (Pq().sendQueryPrepared(conn->pg, name_.c_str(), markers_, data.data(), lengths.data(),
                               formats.data(), 0)) {
      // Without single-row mode the whole result would be read before the first row.
      if (!Pq().setSingleRowMode(conn->pg)) {
        ZWB_TRACE(TRX1_ERROR, "Single-row mode not set for <%s>", sql_.c_str());
      }
      r = Wait(*conn, nullptr);
    }
    if (Pq().resultStatus(r) == PGRES_SINGLE_TUPLE) {
      // The first row: the rest are read as the rows are asked for.
      result_ = r;
      conn_ = std::move(conn);
    } else if (ResultOk(r)) {
      result_ = r;
      Finish(std::move(conn));
    } else {
      rc = Failed(*conn, r, &message);
      Pq().clear(r);
      Finish(std::move(conn));
    }
  }
  if (conn) store_->Release(std::move(conn));
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Store error %d (%s) running <%s>", rc, message.c_str(), sql_.c_str());
    // A run that a limit ended gives the embedded store's cause, not the server's words for
    // the cancel.
    if (rc == DBQ1_TIMED_OUT) {
      message = "the statement ran longer than " + std::to_string(timeoutSeconds) + " s";
      DBQ1_NoteFailure(message.c_str());
    } else if (rc != DBQ1_CANCELLED && rc != DBQ1_STOPPED) {
      DBQ1_NoteFailure(Reason(message).c_str());
    }
  }
  return rc;
}

std::string_view PgStatement::Value(int column) const {
  if (result_ == nullptr || row_ < 0) return {};
  const char* text = Pq().getvalue(result_, row_, column);
  const std::size_t length = static_cast<std::size_t>(Pq().getlength(result_, row_, column));
  if (!binary_[static_cast<std::size_t>(column)]) return std::string_view(text, length);
  std::string& d = decoded_[static_cast<std::size_t>(column)];
  if (d.empty() && length > 0) {
    std::size_t n = 0;
    unsigned char* bytes = Pq().unescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
    if (bytes != nullptr) {
      d.assign(reinterpret_cast<const char*>(bytes), n);
      Pq().freemem(bytes);
    }
  }
  return d;
}

void PgStatement::Interrupt() {
  std::lock_guard<std::mutex> g(runMutex_);
  if (running_ == nullptr) return;
  interrupted_ = true;
  Cancel(*running_);
}

// ---------------------------------------------------------------------------------------
// Stores of the process, by URL.

std::mutex gStoresMutex;
std::map<std::string, std::weak_ptr<PgStore>>* gStores =
    new std::map<std::string, std::weak_ptr<PgStore>>();

// ---------------------------------------------------------------------------------------
// Making a store.

std::string Quoted(const std::string& name) {
  return "\"" + DBQ1_ReplaceAll(name, "\"", "\"\"") + "\"";
}
std::string Literal(const std::string& text) {
  return "'" + DBQ1_ReplaceAll(text, "'", "''") + "'";
}

// The server type of a declared hub type (see data/hubstore/schema.sql).
std::string ServerType(const std::string& declared) {
  const std::string d = Upper(declared);
  std::string base = d.substr(0, d.find('('));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  // Widths are the client's, as in the embedded store: values are cut when read, not refused
  // when written. bpchar without a width still compares without regard to trailing blanks.
  if (base == "CHAR" || base == "NCHAR" || base == "CHARACTER") return "bpchar";
  if (base == "VARCHAR" || base == "NVARCHAR") return "text";
  if (base == "INTEGER" || base == "INT") return "integer";
  if (base == "SMALLINT") return "smallint";
  if (base == "REAL" || base == "DOUBLE" || base == "FLOAT") return "double precision";
  if (base == "BLOB" || base == "BINARY" || base == "VARBINARY") return "bytea";
  return "text";
}

// The statements that make the tables, indexes and column records of `schema`.
std::string TablesSql(const DBQ1_Schema& schema, const std::vector<std::string>& indexes) {
  std::map<std::string, const DBQ1_Table*> sorted;
  for (const auto& [key, table] : schema.tables()) sorted[table->name] = table.get();
  std::string sql =
      "CREATE TABLE zwb_meta (nodename text NOT NULL, version integer NOT NULL,"
      " build integer NOT NULL, serverlevel integer NOT NULL, validate integer NOT NULL,"
      " lang1 integer NOT NULL, lang2 integer NOT NULL);\n"
      "CREATE TABLE zwb_users (name text PRIMARY KEY NOT NULL, hash text NOT NULL);\n"
      "CREATE TABLE zwb_columns (tabl text NOT NULL, col text NOT NULL, pos integer NOT NULL,"
      " decltype text NOT NULL, required boolean NOT NULL, kind char(1) NOT NULL,"
      " PRIMARY KEY (tabl, pos));\n";
  for (const auto& [name, table] : sorted) {
    const char* kind = table->view ? "V" : table->action ? "A" : "T";
    int pos = 0;
    for (const DBQ1_Column& c : table->columns) {
      sql += "INSERT INTO zwb_columns VALUES (" + Literal(name) + ", " + Literal(c.name) + ", " +
             std::to_string(++pos) + ", " + Literal(c.declType) + ", " +
             (c.notNull ? "true" : "false") + ", '" + kind + "');\n";
    }
    // Views are written for the server in pg/schema.sql; action tables are the client's.
    if (table->view || table->action) continue;
    sql += "CREATE TABLE " + Quoted(name) + " (";
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      const DBQ1_Column& c = table->columns[i];
      sql +=
          (i ? ", " : "") + c.name + " " + ServerType(c.declType) + (c.notNull ? " NOT NULL" : "");
    }
    sql += ");\n";
  }
  for (const std::string& index : indexes) sql += index + ";\n";
  return sql;
}

}  // namespace

int DBQ1_OpenPgStore(const std::string& url, const std::string& name,
                     std::shared_ptr<DBQ1_ServerStore>* store, std::string* message) {
  std::lock_guard<std::mutex> g(gStoresMutex);
  auto& slot = (*gStores)[url];
  if (auto kept = slot.lock()) {
    *store = std::move(kept);
    return 0;
  }
  auto s = std::make_shared<PgStore>(url, name);
  if (int rc = s->Load(message)) return rc;
  slot = s;
  *store = std::move(s);
  return 0;
}

int DBQ1_OpenServerStore(const std::string& hubName, std::shared_ptr<DBQ1_ServerStore>* store,
                         std::string* message) {
  std::string url, name;
  if (!DBQ1_ServerStoreUrl(hubName.c_str(), &url, &name)) return DBQ1_NOT_FOUND;
  return DBQ1_OpenPgStore(url, name, store, message);
}

int DBQ1_CreateServerStore(const std::string& url, const std::string& name,
                           const DBQ1_StoreOptions& options, std::string* message) {
  ZWB_TRACE_FUNC("dbq1pg");
  std::string node = options.nodeName.empty() ? Upper("HUB_" + name) : options.nodeName;
  if (node.size() > 32) node.resize(32);
  for (char c : node) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("_-.:", c) == nullptr) {
      *message = "invalid node name '" + node + "'";
      return DBQ1_NOT_FOUND;
    }
  }
  const std::string data = DBQ1_StoreDataDirectory();
  std::string schemaSql, serverSql, seed, demo;
  if (DBQ1_ReadTextFile(data + "/schema.sql", &schemaSql) ||
      DBQ1_ReadTextFile(data + "/pg/schema.sql", &serverSql) ||
      DBQ1_ReadTextFile(data + "/seed.sql", &seed) ||
      (options.demo && DBQ1_ReadTextFile(data + "/demo.sql", &demo))) {
    *message = "cannot read the store's schema and seed files in " + data;
    return 8;
  }
  std::shared_ptr<const DBQ1_Schema> schema;
  std::vector<std::string> indexes;
  if (DBQ1_SchemaOfText(schemaSql, &schema, &indexes, message) != 0) return 8;

  std::unique_ptr<PgConn> conn;
  if (Connect(url, false, &conn, message) != 0) return 8;
  PGresult* r = nullptr;
  if (ExecParams(*conn, "SELECT to_regclass('zwb_meta') IS NOT NULL", {}, &r, message) != 0) {
    return 8;
  }
  const bool exists = Pq().getvalue(r, 0, 0)[0] == 't';
  Pq().clear(r);
  if (exists) {
    *message = "the database holds a hub store already";
    return 6;
  }
  int rc = Exec(*conn, "BEGIN", message);
  if (rc == 0) rc = Exec(*conn, TablesSql(*schema, indexes), message);
  if (rc == 0) rc = Exec(*conn, serverSql, message);
  if (rc == 0) {
    rc = ExecParams(*conn,
                    "INSERT INTO zwb_meta (nodename, version, build, serverlevel, validate, lang1,"
                    " lang2) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    {node, std::to_string(options.version), std::to_string(options.build),
                     std::to_string(options.serverLevel), options.validate ? "1" : "0",
                     std::to_string(options.lang1), std::to_string(options.lang2)},
                    nullptr, message);
  }
  // The node name has only letters, digits and _-.: so it can stand inside a literal.
  if (rc == 0) rc = Exec(*conn, DBQ1_ReplaceAll(seed, "{{HUB}}", node), message);
  if (rc == 0 && options.demo) rc = Exec(*conn, DBQ1_ReplaceAll(demo, "{{HUB}}", node), message);
  if (rc == 0) {
    rc = Exec(*conn,
              "INSERT INTO \"SYSTEM.SYSTABLES\" (APPL_NAME, TABL_NAME, TYPE)"
              " SELECT DISTINCT split_part(tabl, '.', 1), substr(tabl, strpos(tabl, '.') + 1),"
              " kind FROM zwb_columns WHERE strpos(tabl, '.') > 0 AND tabl NOT LIKE '%#H'"
              " ORDER BY 1, 2",
              message);
  }
  if (rc == 0) rc = Exec(*conn, "COMMIT", message);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Hub store %s not made: %s", name.c_str(), message->c_str());
    return 8;
  }
  ZWB_TRACE(TRX1_STATE, "Hub store %s made on PostgreSQL for node %s", name.c_str(), node.c_str());
  return 0;
}

int DBQ1_SetServerUser(const std::string& url, const std::string& user, const std::string& hash,
                       std::string* message) {
  ZWB_TRACE_FUNC("dbq1pg");
  std::unique_ptr<PgConn> conn;
  if (Connect(url, false, &conn, message) != 0) return 8;
  if (ExecParams(*conn,
                 "INSERT INTO zwb_users (name, hash) VALUES ($1, $2)"
                 " ON CONFLICT (name) DO UPDATE SET hash = EXCLUDED.hash",
                 {user, hash}, nullptr, message) != 0) {
    return 8;
  }
  return 0;
}
