// The SQL client: handles, paths, statements, instances, descriptors, asynchronous opens.
#include "foundation/platform/dbq1.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/dbq1int.h"
#include "foundation/platform/dbq1pg.h"
#include "foundation/platform/dbq1store.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"

namespace {

// Reason of the calling thread's last failure in the store or the translator (DBQ1_LastMessage).
thread_local char tlsMessage[DBQ1_MESSAGE_MAX];

void SetMessage(const char* text) {
  std::size_t n = text ? strnlen(text, sizeof tlsMessage - 1) : 0;
  if (n) std::memcpy(tlsMessage, text, n);
  tlsMessage[n] = '\0';
}

constexpr int kWorkers = 4;
constexpr uint16_t kDefaultCapacity = 2048;  // a column or marker of no declared type
constexpr uint16_t kMaxCapacity = 32000;     // current lengths are 16-bit signed
// The store calls the limit check every kProgressSteps instructions, which is cheap (a clock
// read); the watch, which may cost a system call, every kWatchChecks of those checks.
constexpr int kProgressSteps = 1000;
constexpr unsigned kWatchChecks = 64;

std::atomic<unsigned> gTimeoutSeconds{0};
// While stopping: the stop's time plus the grace (nanoseconds of PLT1_GetTime; 0: not
// stopping), and the grace.
std::atomic<int64_t> gStopAt{0};
std::atomic<int64_t> gStopGrace{0};

// ---------------------------------------------------------------------------------------
// Fault hook.

std::atomic<DBQ1_FaultHook> gHook{nullptr};
std::atomic<void*> gHookContext{nullptr};

struct Injected {
  std::mutex m;
  int status[DBQ1_CALL_COUNT] = {};
  int times[DBQ1_CALL_COUNT] = {};
};
Injected& Injections() {
  static Injected* i = new Injected();
  return *i;
}

int InjectedFault(void*, DBQ1_Call call) {
  Injected& in = Injections();
  std::lock_guard<std::mutex> g(in.m);
  if (in.times[call] <= 0) return 0;
  --in.times[call];
  return in.status[call];
}

// At the start of every call, a row's fetch too: inline, and a load while no hook is set.
[[gnu::always_inline]] inline int Fault(DBQ1_Call call) {
  DBQ1_FaultHook hook = gHook.load(std::memory_order_acquire);
  if (hook == nullptr) [[likely]] return 0;
  return hook(gHookContext.load(std::memory_order_acquire), call);
}

// ---------------------------------------------------------------------------------------
// Handles: slots are never freed, so a stale handle always points at a live slot whose
// check number has moved on.

enum class Kind { kPath, kStatement, kInstance, kResult };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

struct Slot;

// The fetch path resolves a result set without the slot's mutex or a reference count (a
// hazard mark): the fetching thread publishes the slot in its own pin record, then reads the
// slot's object. Only the thread whose record the slot names as its fetcher (`fetcher`, set
// under the slot's mutex by a locked fetch while the result set is in the slot, cleared when
// the slot takes a new object) reads the object that way; any other goes the locked way.
// Whoever takes the object away, or the run from the fetcher, first clears what the fetcher
// reads and then waits until that one record no longer shows the slot. All of it sequentially
// consistent, so either the waiter sees the pin or the fetch sees the cleared value. A fetch
// costs one store; the wait, one load.
struct PinRecord {
  std::atomic<const Slot*> slot{nullptr};
  std::atomic<bool> used{false};  // by a living thread
  PinRecord* next = nullptr;      // set before the record joins the list

  // Returns once the thread of this record is inside no fetch on `s` that began before the
  // call. A record taken over by a new thread meanwhile at most makes this wait longer.
  void WaitUnpinned(const Slot* s) const {
    for (int spins = 0; slot.load() == s; ++spins) {
      // A pinned fetch is one row or a short batch: its run was interrupted or ends by
      // itself shortly.
      if (spins < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
  }
};

struct Slot {
  std::mutex m;
  std::atomic<uint16_t> check{1};
  std::shared_ptr<Object> obj;
  // obj.get() while the handle is valid, for the fetch path, which reads it without the mutex
  // and without a reference (see PinRecord).
  std::atomic<Object*> live{nullptr};
  // The record of the thread that may read `live` so while obj is a result set; null when none.
  std::atomic<PinRecord*> fetcher{nullptr};
  uint8_t shard = 0;  // the free list of the handle table it belongs to; set once

  // Names the calling thread as the fetcher of `result` while it is still in the slot.
  void NameFetcher(const Object* result, PinRecord* record) {
    std::lock_guard<std::mutex> g(m);
    if (obj.get() == result) fetcher.store(record);
  }
  // Returns once the fetcher's fetch on the slot, if any, has ended.
  void WaitFetcher() const {
    if (const PinRecord* r = fetcher.load()) r->WaitUnpinned(this);
  }
};

// The records of every thread that fetched, in a list that only grows (a thread's record is
// taken over by a later thread).
class PinTable {
 public:
  PinRecord* Acquire() {
    for (PinRecord* r = head_.load(); r != nullptr; r = r->next) {
      bool free = false;
      if (r->used.compare_exchange_strong(free, true)) return r;
    }
    auto* r = new PinRecord();
    r->used.store(true);
    r->next = head_.load();
    while (!head_.compare_exchange_weak(r->next, r)) {
    }
    return r;
  }
  void Release(PinRecord* r) {
    r->slot.store(nullptr);
    r->used.store(false);
  }

 private:
  std::atomic<PinRecord*> head_{nullptr};
};

PinTable& Pins() {
  static PinTable* t = new PinTable();
  return *t;
}

// The calling thread's pin record, given back when the thread ends.
struct ThreadPin {
  PinRecord* record = Pins().Acquire();
  ~ThreadPin() { Pins().Release(record); }
};
thread_local ThreadPin tPin;

class HandleTable {
 public:
  HandleTable() {
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].index = static_cast<uint8_t>(i);
  }

  void Add(std::shared_ptr<Object> obj, DBQ1_Handle* h) {
    Slot* s = ShardOfThread().Take();
    std::lock_guard<std::mutex> g(s->m);
    s->obj = std::move(obj);
    s->fetcher.store(nullptr);
    s->live.store(s->obj.get());
    std::memset(h, 0, sizeof *h);
    h->check = s->check.load(std::memory_order_relaxed);
    h->object = s;
  }

  template <class T>
  std::shared_ptr<T> Get(const DBQ1_Handle* h, Kind kind) {
    if (h == nullptr || h->object == nullptr) return nullptr;
    Slot* s = static_cast<Slot*>(h->object);
    std::lock_guard<std::mutex> g(s->m);
    if (s->check.load(std::memory_order_relaxed) != h->check || !s->obj || s->obj->kind != kind) {
      return nullptr;
    }
    return std::static_pointer_cast<T>(s->obj);
  }

  // Takes the object out of its slot; a fetch still inside it has ended when this returns.
  std::shared_ptr<Object> Remove(const DBQ1_Handle* h, Kind kind) {
    if (h == nullptr || h->object == nullptr) return nullptr;
    Slot* s = static_cast<Slot*>(h->object);
    std::shared_ptr<Object> obj;
    const PinRecord* fetcher = nullptr;
    {
      std::lock_guard<std::mutex> g(s->m);
      if (s->check.load(std::memory_order_relaxed) != h->check || !s->obj || s->obj->kind != kind) {
        return nullptr;
      }
      obj = std::move(s->obj);
      s->obj.reset();
      s->live.store(nullptr);
      uint16_t next = static_cast<uint16_t>(s->check.load(std::memory_order_relaxed) + 1);
      s->check.store(next == 0 ? 1 : next);
      fetcher = s->fetcher.load();
    }
    if (fetcher != nullptr) fetcher->WaitUnpinned(s);
    shards_[s->shard].Give(s);
    return obj;
  }

 private:
  // Free slots in shards, so that the threads of concurrent requests seldom take the same
  // lock; a thread takes from the shard it was given at its first handle, and a slot goes back
  // to the shard it came from, so a shard's slots are bounded by its own peak of live handles
  // even where one thread makes the handles and another lets them go.
  static constexpr int kChunk = 256;
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex m;
    std::vector<std::unique_ptr<Slot[]>> chunks;
    std::vector<Slot*> free;
    uint8_t index = 0;

    Slot* Take() {
      std::lock_guard<std::mutex> g(m);
      if (free.empty()) {
        chunks.push_back(std::make_unique<Slot[]>(kChunk));
        Slot* chunk = chunks.back().get();
        for (int i = kChunk - 1; i >= 0; --i) {
          chunk[i].shard = index;
          free.push_back(&chunk[i]);
        }
      }
      Slot* s = free.back();
      free.pop_back();
      return s;
    }
    void Give(Slot* s) {
      std::lock_guard<std::mutex> g(m);
      free.push_back(s);
    }
  };

  Shard& ShardOfThread() {
    thread_local const std::size_t mine = nextShard_.fetch_add(1, std::memory_order_relaxed);
    return shards_[mine % kShards];
  }

  std::atomic<std::size_t> nextShard_{0};
  Shard shards_[kShards];
};

HandleTable& Handles() {
  static HandleTable* t = new HandleTable();
  return *t;
}

// ---------------------------------------------------------------------------------------
// Types and descriptors.

struct TypeInfo {
  uint16_t code;
  uint16_t cap;
};

TypeInfo TypeOfDecl(const std::string& declared) {
  std::string d;
  for (char c : declared) d += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t paren = d.find('(');
  std::string base = d.substr(0, paren);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  long n = -1;
  if (paren != std::string::npos) n = std::strtol(d.c_str() + paren + 1, nullptr, 10);
  auto cap = [&](long dflt) {
    long v = n > 0 ? n : dflt;
    return static_cast<uint16_t>(std::min<long>(v, kMaxCapacity));
  };
  if (base == "CHAR" || base == "CHARACTER") return {DBQ1_T_CHAR, cap(1)};
  if (base == "VARCHAR" || base == "CHARACTER VARYING" || base == "VARYING CHARACTER")
    return {DBQ1_T_VARCHAR, cap(254)};
  if (base == "NCHAR" || base == "NATIONAL CHARACTER" || base == "NATIONAL CHAR")
    return {DBQ1_T_NCHAR, cap(1)};
  if (base == "NVARCHAR" || base == "NATIONAL VARCHAR" || base == "NATIONAL CHARACTER VARYING")
    return {DBQ1_T_NVARCHAR, cap(254)};
  if (base == "INTEGER" || base == "INT") return {DBQ1_T_INTEGER, 4};
  if (base == "SMALLINT") return {DBQ1_T_SMALLINT, 2};
  if (base == "REAL" || base == "DOUBLE" || base == "DOUBLE PRECISION" || base == "FLOAT")
    return {DBQ1_T_DOUBLE, 8};
  if (base == "BLOB" || base == "BINARY" || base == "VARBINARY") return {DBQ1_T_BINARY, cap(254)};
  return {DBQ1_T_VARCHAR, kDefaultCapacity};
}

// A descriptor area and its value buffers in one block.
struct Descriptor {
  std::unique_ptr<uint64_t[]> memory;
  sqlda* da = nullptr;
  std::vector<char*> buffers;  // each entry's own value buffer
  // Per entry of fixed-length text: the bytes from here to the capacity are blanks.
  std::vector<uint16_t> blankFrom;
  // Some entry points into the store's current row instead of its buffer (see ReadRow).
  bool shared = false;
  std::vector<DBQ1_Value> row;  // a batch row's values (DBQ1_FetchRows), one per entry

  // Points every entry at its own buffer again: the store's row is about to go away.
  void Unshare() {
    if (!shared) return;
    shared = false;
    for (int i = 0; i < da->sqld; ++i) {
      sqlvar* v = DBQ1_Var(da, i);
      if (v->sqldata != buffers[static_cast<std::size_t>(i)]) {
        v->sqldata = buffers[static_cast<std::size_t>(i)];
        v->sqllen = 0;
      }
    }
  }

  void Build(const std::vector<TypeInfo>& types, const std::vector<std::string>& names,
             const std::vector<bool>& nullable) {
    const int n = static_cast<int>(types.size());
    std::size_t head = (DBQ1_SqldaSize(std::max(n, 1)) + 7) & ~std::size_t{7};
    std::size_t size = head;
    for (const TypeInfo& t : types) size += (t.cap + 8u) & ~std::size_t{7};
    memory = std::make_unique<uint64_t[]>(size / 8 + 1);
    buffers.clear();
    blankFrom.assign(static_cast<std::size_t>(n), 0);
    row.assign(static_cast<std::size_t>(n), DBQ1_Value{});
    char* base = reinterpret_cast<char*>(memory.get());
    std::memset(base, 0, size);
    da = reinterpret_cast<sqlda*>(base);
    std::memcpy(da->sqldaid, "SQLDA   ", 8);
    da->sqldabc = static_cast<int32_t>(DBQ1_SqldaSize(n));
    da->sqln = static_cast<int16_t>(n);
    da->sqld = static_cast<int16_t>(n);
    char* buffer = base + head;
    for (int i = 0; i < n; ++i) {
      sqlvar* v = DBQ1_Var(da, i);
      const bool nul = nullable.empty() ? false : nullable[i];
      v->sqltype = static_cast<uint16_t>(types[i].code + (nul ? 1 : 0));
      v->sqlcap = types[i].cap;
      v->sqldata = buffer;
      buffers.push_back(buffer);
      buffer += (types[i].cap + 8u) & ~std::size_t{7};
      if (i < static_cast<int>(names.size())) {
        std::size_t len = std::min<std::size_t>(names[i].size(), sizeof v->sqlname);
        std::memcpy(v->sqlname, names[i].data(), len);
        v->sqlnamel = static_cast<uint16_t>(len);
      }
      Clear(v);
    }
    size_ = size;
    built_.assign(base, base + head);
  }

  // Back to what Build made, for a new instance of the same statement.
  void Reset() {
    char* base = reinterpret_cast<char*>(memory.get());
    std::memcpy(base, built_.data(), built_.size());
    std::memset(base + built_.size(), 0, size_ - built_.size());
    for (int i = 0; i < da->sqld; ++i) {
      const sqlvar* v = DBQ1_Var(da, i);
      const uint16_t type = DBQ1_BaseType(v->sqltype);
      if (type == DBQ1_T_CHAR || type == DBQ1_T_NCHAR) std::memset(v->sqldata, ' ', v->sqlcap);
    }
    shared = false;
    std::fill(blankFrom.begin(), blankFrom.end(), 0);
    std::fill(row.begin(), row.end(), DBQ1_Value{});
  }

  // The empty value: blanks for fixed text, zero elsewhere.
  static void Clear(sqlvar* v) {
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    char* data = static_cast<char*>(v->sqldata);
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR:
        std::memset(data, ' ', v->sqlcap);
        v->sqllen = static_cast<int16_t>(v->sqlcap);
        break;
      case DBQ1_T_VARCHAR:
      case DBQ1_T_NVARCHAR:
      case DBQ1_T_BINARY:
      case DBQ1_T_CSTRING:
        std::memset(data, 0, v->sqlcap);
        v->sqllen = 0;
        break;
      default:
        std::memset(data, 0, v->sqlcap);
        v->sqllen = static_cast<int16_t>(v->sqlcap);
        break;
    }
    v->sqlind = 0;
  }

 private:
  std::size_t size_ = 0;     // of the block
  std::vector<char> built_;  // the area as Build left it, before the value buffers
};

// The descriptors of a prepared statement's instance, kept with the statement for its next
// instance, with what they were built from: they are built again when SQLite prepared the
// statement again (a schema change), when the store's schema model (the columns' nullability)
// is another, or when the markers' declared types differ.
struct Shape : DBQ1_StatementShape {
  Descriptor input, output;
  int reprepared = 0;
  std::shared_ptr<const DBQ1_Schema> schema;
  std::vector<std::string> markerTypes;

  bool Fits(sqlite3_stmt* stmt, const std::shared_ptr<const DBQ1_Schema>& current,
            const std::vector<std::string>& types) const {
    return input.da != nullptr &&
           reprepared == sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) &&
           schema == current && markerTypes == types;
  }
};

// memcpy of a few bytes without the library call, the common case of a column value.
inline void CopyValue(char* to, const char* from, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// Length of at most `limit` bytes of UTF-8 text that does not end inside a character.
std::size_t Utf8Cut(const char* text, std::size_t length, std::size_t limit) {
  if (length <= limit) return length;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// A store value's text cut at `cap` bytes (*len); null, with *len 0, for NULL.
const char* CutText(sqlite3_value* value, std::size_t cap, std::size_t* len) {
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  *len = text == nullptr
             ? 0
             : Utf8Cut(text, static_cast<std::size_t>(sqlite3_value_bytes(value)), cap);
  return text;
}

// ---------------------------------------------------------------------------------------
// Objects.

struct PathObj : Object {
  PathObj() : Object(Kind::kPath) {}
  // Exactly one of the two: the embedded store file, or a store on a database server.
  std::shared_ptr<DBQ1_Connection> conn;
  std::shared_ptr<DBQ1_ServerStore> server;
  const DBQ1_Meta& meta() const { return server ? server->meta() : conn->meta(); }
  std::string userId;
  // Opened with the process's own identity: its statements act for the requester the host
  // names (DBQ1_SetRequester). Any other path acts for its logon.
  bool trusted = false;
  std::string actor;
  std::atomic<int32_t> codePage{0}, charset{0};
  std::atomic<int> broken{0};
  // Set while the check of the store that opening the path made still stands for its first
  // prepare (a request prepares right after logging on); execution checks again.
  std::atomic<bool> checked{true};
  std::mutex childMutex;
  std::vector<DBQ1_Handle> childHandles;  // statements and instances made on it

  // A communication failure breaks the path for good; a new path is needed.
  int Fail(int status) {
    if (DBQ1_IsCommFailure(status)) {
      int expected = 0;
      broken.compare_exchange_strong(expected, status);
    }
    return status;
  }
  int Broken() const {
    int b = broken.load(std::memory_order_relaxed);
    return b ? DBQ1_COMM_BROKEN : 0;
  }
};

struct StatementObj : Object {
  StatementObj() : Object(Kind::kStatement) {}
  ~StatementObj() override {
    if (path && path->conn) {
      path->conn->KeepStatement(prepared, runsCommand, std::move(shape));
    } else {
      sqlite3_finalize(prepared);
    }
  }
  std::shared_ptr<PathObj> path;
  DBQ1_Translation translation;
  sqlite3_stmt* prepared = nullptr;  // handed to the first instance
  std::unique_ptr<DBQ1_StatementShape> shape;  // kept with `prepared`, handed with it
  std::unique_ptr<DBQ1_ServerStatement> serverPrepared;  // the same on a server store
  bool runsCommand = false;          // reads a table of the store's commands
  bool changes = false;              // see DBQ1_StatementChanges
};

struct Job;

struct InstState;
void FlushFetchTime(InstState& st);

struct InstState {
  ~InstState() {
    FlushFetchTime(*this);
    if (path && path->conn) {
      if (shape != nullptr) {
        shape->input = std::move(input);
        shape->output = std::move(output);
      }
      path->conn->KeepStatement(stmt, runsCommand, std::move(shape));
    } else {
      sqlite3_finalize(stmt);
    }
  }
  std::shared_ptr<PathObj> path;
  sqlite3_stmt* stmt = nullptr;
  std::unique_ptr<DBQ1_ServerStatement> server;  // instead of stmt on a server store
  std::vector<DBQ1_ServerValue> values;          // its bound values
  std::string sql;
  bool runsCommand = false;
  std::string actor;  // the requester its action commands are recorded under
  bool asynchronous = false;
  DBQ1_Exit* exit = nullptr;
  Descriptor input, output;
  std::unique_ptr<Shape> shape;  // what input and output go back to with stmt
  DBQ1_Handle self{}, result{};

  std::mutex m;
  std::condition_variable idle;
  std::shared_ptr<Job> job;  // the pending asynchronous open
  bool cancel = false;
  // The run's state: under m, or outside it by a fetch while `fast` is set (see Exclusive).
  bool rowPending = false;
  bool done = false;
  bool open = false;
  std::atomic<bool> fast{false};
  int64_t fetchNanos = 0;  // fetch time not yet added to the counter

  // The current run's limits, read by the limit check on the thread that steps it.
  std::atomic<bool> interrupt{false};  // set by a close or release from another thread
  int64_t started = 0;                 // nanoseconds of PLT1_GetTime
  int64_t deadline = 0;                // nanoseconds of PLT1_GetTime; 0: no time limit
  int ended = 0;                       // why the check ended the run
  unsigned checks = 0;
  std::mutex watchMutex;  // held while the watch runs, and to change it
  DBQ1_WatchRoutine watch = nullptr;
  void* watchContext = nullptr;
};

struct InstanceObj : Object {
  InstanceObj() : Object(Kind::kInstance) {}
  std::shared_ptr<InstState> st;
};
struct ResultObj : Object {
  ResultObj() : Object(Kind::kResult) {}
  std::shared_ptr<InstState> st;
};

// The result set of a handle for one fetch, without lock or reference (see PinRecord); null
// when the handle is stale, not a result set's, or the calling thread is not its fetcher.
class ResultPin {
 public:
  explicit ResultPin(const DBQ1_Handle* h) {
    if (h == nullptr || h->object == nullptr) return;
    slot_ = static_cast<const Slot*>(h->object);
    record_ = tPin.record;
    record_->slot.store(slot_);
    if (slot_->fetcher.load() != record_) return;
    Object* o = slot_->live.load();
    if (o != nullptr && o->kind == Kind::kResult && slot_->check.load() == h->check) {
      result_ = static_cast<ResultObj*>(o);
    }
  }
  ~ResultPin() { Unpin(); }
  ResultPin(const ResultPin&) = delete;
  ResultPin& operator=(const ResultPin&) = delete;

  ResultObj* get() const { return result_; }
  void Unpin() {
    if (record_ != nullptr) record_->slot.store(nullptr, std::memory_order_release);
    record_ = nullptr;
    result_ = nullptr;
  }

 private:
  const Slot* slot_ = nullptr;
  PinRecord* record_ = nullptr;
  ResultObj* result_ = nullptr;
};

// Holds the instance's mutex and keeps fetches out of the run: every call that changes the
// run or what a fetch reads takes it. A fetch runs outside the mutex while `fast` is set (set
// by a fetch under the mutex once the run is open and no open is pending, which names its
// thread the result set's fetcher); this clears it, then waits for a fetch of the fetcher that
// saw it set to leave (sequentially consistent on both sides).
class Exclusive {
 public:
  explicit Exclusive(InstState& st, bool waitIdle = false) : lock_(st.m) {
    if (waitIdle) st.idle.wait(lock_, [&] { return !st.job; });
    st.fast.store(false);
    if (st.result.object != nullptr) static_cast<const Slot*>(st.result.object)->WaitFetcher();
  }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

struct Job {
  std::shared_ptr<InstState> st;
  DBQ1_ExitRoutine routine = nullptr;
  void* parm = nullptr;
  int preset = 0;  // a fault injected on the open
  std::atomic<bool> claimed{false};
};

int64_t NowNanoseconds() {
  PLT1_Time now{};
  PLT1_GetTime(&now);
  return static_cast<int64_t>(now.seconds) * 1000000000 + now.nanoseconds;
}

// The run whose statement this thread is stepping, for the limit check.
thread_local InstState* tRun = nullptr;

class RunScope {
 public:
  explicit RunScope(InstState* st) : previous_(tRun) { tRun = st; }
  ~RunScope() { tRun = previous_; }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  InstState* previous_;
};

// SQLite's progress handler, installed on every connection a path uses. It ends only the run
// of this thread: other statements of the same connection (the hub's global path is shared)
// are left alone, which an interrupt of the whole connection would not do.
int LimitCheck(void*) {
  InstState* st = tRun;
  if (st == nullptr) return 0;
  const int64_t stopAt = gStopAt.load(std::memory_order_relaxed);
  const int64_t now = stopAt != 0 || st->deadline != 0 ? NowNanoseconds() : 0;
  if (stopAt != 0 && now >= stopAt && now >= st->started + gStopGrace.load()) {
    st->ended = DBQ1_STOPPED;
  } else if (st->interrupt.load(std::memory_order_relaxed)) {
    st->ended = DBQ1_CANCELLED;
  } else if (st->deadline != 0 && now >= st->deadline) {
    st->ended = DBQ1_TIMED_OUT;
  } else if (++st->checks % kWatchChecks == 0) {
    std::lock_guard<std::mutex> g(st->watchMutex);
    if (st->watch != nullptr && st->watch(st->watchContext) != 0) st->ended = DBQ1_CANCELLED;
  }
  return st->ended != 0 ? 1 : 0;
}

// The status of a failed step: the limit that ended it, or the store's error. On the embedded
// store the caller holds the connection's lock, so that the error read is this step's.
int StepFailure(InstState& st, int rc, const char* doing) {
  ZWB_TRACE_BLOCK("dbq1");
  PathObj& path = *st.path;
  if (st.ended != 0) {
    if (st.ended == DBQ1_TIMED_OUT) {
      ZWB_TRACE(TRX1_ERROR, "Statement ended after %u s %s <%s>", gTimeoutSeconds.load(), doing,
                st.sql.c_str());
      char reason[64];
      std::snprintf(reason, sizeof reason, "the statement ran longer than %u s",
                    gTimeoutSeconds.load());
      SetMessage(reason);
    } else {
      ZWB_TRACE(TRX1_ERROR, "Statement interrupted (%d) %s <%s>", st.ended, doing, st.sql.c_str());
    }
    return st.ended;
  }
  int status = DBQ1_StatusOf(sqlite3_extended_errcode(path.conn->db()));
  if (status == 0) status = DBQ1_StatusOf(rc);
  ZWB_TRACE(TRX1_ERROR, "Store error %d (%s) %s <%s>", status, sqlite3_errmsg(path.conn->db()),
            doing, st.sql.c_str());
  SetMessage(sqlite3_errmsg(path.conn->db()));
  return path.Fail(status);
}

void CallExit(const Job& job, int status) {
  ZWB_TRACE_BLOCK("dbq1");
  ZWB_TRACE(TRX1_STATE, "Completion exit status %d parm %p", status, job.parm);
  if (job.routine == nullptr) return;
  try {
    job.routine(status, job.parm);
  } catch (...) {
    ZWB_TRACE(TRX1_ERROR, "Completion exit raised a fault, status %d", status);
  }
}

// Counters of DBQ1_ReadCounters; statement time is kept in nanoseconds.
std::atomic<uint64_t> gStatements{0};
std::atomic<uint64_t> gStatementNanos{0};
std::atomic<uint64_t> gConnectFailures{0};

// Adds the time since it was made to the statement time.
struct StatementTimer {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~StatementTimer() {
    gStatementNanos.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count()));
  }
};

// Fetch time is sampled: a step takes a fraction of a microsecond, two clock reads a good part
// of that, so one step in kFetchSample is timed and counted kFetchSample times. The count runs
// on across the statements of a thread, so that short runs get their share: the sum over many
// fetches is right on average.
constexpr unsigned kFetchSample = 64;
thread_local unsigned tFetchSteps = 0;

int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void FlushFetchTime(InstState& st) {
  if (st.fetchNanos > 0) gStatementNanos.fetch_add(static_cast<uint64_t>(st.fetchNanos));
  st.fetchNanos = 0;
}

// Holds a connection's mutex for a scope: every call of SQLite on the connection runs under
// it (see DBQ1_Connection).
class ConnectionLock {
 public:
  explicit ConnectionLock(const DBQ1_Connection& conn) : lock_(conn.mutex()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

// Names the requester of the statement that runs on this thread for the action tables.
class ActorScope {
 public:
  explicit ActorScope(const std::string& actor) : saved_(dbq1_actor) { dbq1_actor = &actor; }
  ~ActorScope() { dbq1_actor = saved_; }
  ActorScope(const ActorScope&) = delete;
  ActorScope& operator=(const ActorScope&) = delete;

 private:
  const std::string* saved_;
};

void ResetStatement(InstState& st) {
  FlushFetchTime(st);
  st.output.Unshare();
  if (st.server) {
    st.server->Reset();
  } else {
    ConnectionLock lock(*st.path->conn);
    sqlite3_reset(st.stmt);
  }
}

// Runs the statement (its values are bound): reads the first row ahead. Caller holds st.m.
int Execute(InstState& st) {
  ZWB_TRACE_BLOCK("dbq1");
  PathObj& path = *st.path;
  if (int b = path.Broken()) return b;
  if (st.server) {
    // The time limit is the server's own; the stop mark, the interrupt and the watch are
    // checked here while the server runs the statement.
    st.started = NowNanoseconds();
    st.deadline = 0;
    st.ended = 0;
    const auto check = [&st] {
      RunScope run(&st);
      st.checks = kWatchChecks - 1;  // each check is a few milliseconds apart: watch every one
      return LimitCheck(nullptr) != 0 ? st.ended : 0;
    };
    if (int rc =
            st.server->Execute(st.values, gTimeoutSeconds.load(), st.interrupt, st.actor, check)) {
      return path.Fail(rc);
    }
    st.rowPending = st.server->Next();
    st.done = !st.rowPending;
    st.open = true;
    return 0;
  }
  if (int c = path.conn->Check()) {
    ZWB_TRACE(TRX1_ERROR, "Hub store %s unusable, status %d", path.conn->file().c_str(), c);
    return path.Fail(c);
  }
  gStatements.fetch_add(1);
  StatementTimer timer;
  const unsigned limit = gTimeoutSeconds.load(std::memory_order_relaxed);
  st.started = NowNanoseconds();
  st.deadline = limit == 0 ? 0 : st.started + int64_t{limit} * 1000000000;
  st.ended = 0;
  ConnectionLock lock(*path.conn);
  int rc;
  {
    ActorScope scope(st.actor);
    RunScope run(&st);
    rc = sqlite3_step(st.stmt);
  }
  if (rc == SQLITE_ROW) {
    st.rowPending = true;
    st.open = true;
    return 0;
  }
  if (rc == SQLITE_DONE) {
    st.done = true;
    st.open = true;
    return 0;
  }
  int status = StepFailure(st, rc, "running");
  sqlite3_reset(st.stmt);
  return status;
}

// ---------------------------------------------------------------------------------------
// Workers for asynchronous opens.

class Workers {
 public:
  void Submit(std::shared_ptr<Job> job) {
    std::unique_lock<std::mutex> g(m_);
    if (stopping_) {
      g.unlock();
      Cancel(job);
      return;
    }
    if (threads_.empty()) {
      for (int i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { Loop(); });
    }
    queue_.push_back(std::move(job));
    cv_.notify_one();
  }

  void Shutdown() {
    std::deque<std::shared_ptr<Job>> pending;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> g(m_);
      pending.swap(queue_);
      stopping_ = true;
      threads.swap(threads_);
      cv_.notify_all();
    }
    for (auto& job : pending) Cancel(job);
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> g(m_);
    stopping_ = false;
  }

  // The exit of a job that no worker has claimed yet is called here, with 1009.
  static bool Cancel(const std::shared_ptr<Job>& job) {
    if (job->claimed.exchange(true)) return false;
    {
      std::lock_guard<std::mutex> g(job->st->m);
      if (job->st->job == job) job->st->job.reset();
      job->st->cancel = false;
      job->st->idle.notify_all();
    }
    CallExit(*job, DBQ1_CANCELLED);
    return true;
  }

 private:
  void Loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      if (job->claimed.exchange(true)) continue;
      Run(*job);
    }
  }

  static void Run(Job& job) {
    InstState& st = *job.st;
    int status;
    {
      std::lock_guard<std::mutex> g(st.m);
      if (st.cancel) {
        status = DBQ1_CANCELLED;
      } else {
        status = job.preset != 0 ? job.preset : Execute(st);
        if (st.cancel) {
          status = DBQ1_CANCELLED;
          ResetStatement(st);
          st.open = st.rowPending = false;
        }
      }
      st.cancel = false;
      st.job.reset();
      st.idle.notify_all();
    }
    CallExit(job, status);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

Workers& Pool() {
  static Workers* w = new Workers();
  return *w;
}

// Cancels a pending asynchronous open: a queued one gets its exit (1009) here, a running
// one is interrupted (the limit check ends it) and gets its exit when it returns. With
// `wait`, returns only when no open is pending.
void CancelPending(InstState& st, bool wait) {
  st.interrupt.store(true);
  // A statement on a server store runs on a connection of its own: the server cancels it.
  if (st.server) st.server->Interrupt();
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> g(st.m);
    job = st.job;
    if (job) st.cancel = true;
  }
  if (!job) return;
  Workers::Cancel(job);
  if (wait) {
    std::unique_lock<std::mutex> g(st.m);
    st.idle.wait(g, [&] { return !st.job; });
  }
}

// Binds the input descriptor's values (statement reset). Caller holds st.m.
void Bind(InstState& st, sqlda* in) {
  sqlite3_stmt* s = st.stmt;
  ConnectionLock lock(*st.path->conn);
  sqlite3_clear_bindings(s);
  if (in == nullptr) return;
  const int n = std::min<int>(in->sqld, sqlite3_bind_parameter_count(s));
  for (int i = 0; i < n; ++i) {
    sqlvar* v = DBQ1_Var(in, i);
    const int at = i + 1;
    if (v->sqlind < 0 || v->sqldata == nullptr) {
      sqlite3_bind_null(s, at);
      continue;
    }
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    const char* data = static_cast<const char*>(v->sqldata);
    int len = std::clamp<int>(v->sqllen, 0, v->sqlcap);
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR:
        while (len > 0 && (data[len - 1] == ' ' || data[len - 1] == '\0')) --len;
        sqlite3_bind_text(s, at, data, len, SQLITE_TRANSIENT);
        break;
      case DBQ1_T_VARCHAR:
      case DBQ1_T_NVARCHAR:
        sqlite3_bind_text(s, at, data, len, SQLITE_TRANSIENT);
        break;
      case DBQ1_T_CSTRING:
        sqlite3_bind_text(s, at, data, static_cast<int>(strnlen(data, v->sqlcap)),
                          SQLITE_TRANSIENT);
        break;
      case DBQ1_T_INTEGER: {
        int32_t x;
        std::memcpy(&x, data, 4);
        sqlite3_bind_int(s, at, x);
        break;
      }
      case DBQ1_T_UINTEGER: {
        uint32_t x;
        std::memcpy(&x, data, 4);
        sqlite3_bind_int64(s, at, x);
        break;
      }
      case DBQ1_T_SMALLINT: {
        int16_t x;
        std::memcpy(&x, data, 2);
        sqlite3_bind_int(s, at, x);
        break;
      }
      case DBQ1_T_USHORT: {
        uint16_t x;
        std::memcpy(&x, data, 2);
        sqlite3_bind_int(s, at, x);
        break;
      }
      case DBQ1_T_DOUBLE:
      case DBQ1_T_FLOAT: {
        double x;
        std::memcpy(&x, data, 8);
        sqlite3_bind_double(s, at, x);
        break;
      }
      case DBQ1_T_BINARY:
        sqlite3_bind_blob(s, at, data, len, SQLITE_TRANSIENT);
        break;
      default:
        sqlite3_bind_text(s, at, data, len, SQLITE_TRANSIENT);
        break;
    }
  }
}

// The indicator of a value that read as zero (or no data): only then can it be NULL.
inline int16_t Null(sqlite3_value* value, bool maybe) {
  return maybe && sqlite3_value_type(value) == SQLITE_NULL ? -1 : 0;
}

// An integer entry (INTEGER: 4 bytes, SMALLINT: 2) keeps the low bits of the store's value.
inline int32_t EntryInteger(uint16_t type, sqlite3_int64 wide) {
  return type == DBQ1_T_INTEGER ? static_cast<int32_t>(wide) : static_cast<int16_t>(wide);
}
inline int16_t EntryIntegerBytes(uint16_t type) { return type == DBQ1_T_INTEGER ? 4 : 2; }
// Writes `x` into an integer entry's buffer `data`, or reads it from there.
inline void PutEntryInteger(char* data, uint16_t type, int32_t x) {
  if (type == DBQ1_T_INTEGER) {
    std::memcpy(data, &x, 4);
  } else {
    const int16_t y = static_cast<int16_t>(x);
    std::memcpy(data, &y, 2);
  }
}
inline int32_t GetEntryInteger(const char* data, uint16_t type) {
  if (type == DBQ1_T_INTEGER) {
    int32_t x;
    std::memcpy(&x, data, 4);
    return x;
  }
  int16_t y;
  std::memcpy(&y, data, 2);
  return y;
}

// Entry i of the output descriptor from the current row's `value`. With `own` (the result set's
// own descriptor, which is `out`), variable-length text and binary entries point at the
// store's value, valid until its next step, instead of getting a copy (see
// Descriptor::Unshare). The caller holds the connection's lock. The value is read through the
// value calls.
inline void ReadEntry(sqlite3_value* value, sqlda* out, int i, Descriptor* own) {
  sqlvar* v = DBQ1_Var(out, i);
  const uint16_t type = DBQ1_BaseType(v->sqltype);
  char* data = static_cast<char*>(v->sqldata);
  const std::size_t cap = v->sqlcap;
  switch (type) {
    case DBQ1_T_CHAR:
    case DBQ1_T_NCHAR: {
      std::size_t len = 0;
      if (const char* text = CutText(value, cap, &len)) {
        CopyValue(data, text, len);
        v->sqlind = 0;
      } else {
        v->sqlind = -1;
      }
      // The own descriptor's buffers are only written here: blanks past the last value
      // need not be written again.
      if (own != nullptr) {
        uint16_t& blank = own->blankFrom[static_cast<std::size_t>(i)];
        if (len < blank) std::memset(data + len, ' ', blank - len);
        blank = static_cast<uint16_t>(len);
      } else {
        std::memset(data + len, ' ', cap - len);
      }
      v->sqllen = static_cast<int16_t>(cap);
      break;
    }
    case DBQ1_T_VARCHAR:
    case DBQ1_T_NVARCHAR: {
      std::size_t len = 0;
      if (const char* text = CutText(value, cap, &len)) {
        if (own != nullptr) {
          v->sqldata = const_cast<char*>(text);
          own->shared = true;
        } else {
          std::memcpy(data, text, len);
        }
        v->sqlind = 0;
      } else {
        if (own != nullptr) v->sqldata = own->buffers[static_cast<std::size_t>(i)];
        v->sqlind = -1;
      }
      v->sqllen = static_cast<int16_t>(len);
      break;
    }
    case DBQ1_T_INTEGER:
    case DBQ1_T_SMALLINT: {
      const sqlite3_int64 wide = sqlite3_value_int64(value);
      v->sqlind = Null(value, wide == 0);
      PutEntryInteger(data, type, EntryInteger(type, wide));
      v->sqllen = EntryIntegerBytes(type);
      break;
    }
    case DBQ1_T_DOUBLE: {
      double x = sqlite3_value_double(value);
      v->sqlind = Null(value, x == 0.0);
      std::memcpy(data, &x, 8);
      v->sqllen = 8;
      break;
    }
    default: {  // binary
      const void* blob = sqlite3_value_blob(value);
      std::size_t len =
          std::min<std::size_t>(static_cast<std::size_t>(sqlite3_value_bytes(value)), cap);
      if (own != nullptr) {
        v->sqldata =
            blob != nullptr ? const_cast<void*>(blob) : own->buffers[static_cast<std::size_t>(i)];
        own->shared = own->shared || blob != nullptr;
      } else if (blob != nullptr) {
        std::memcpy(data, blob, len);
      }
      v->sqlind = Null(value, blob == nullptr);
      v->sqllen = static_cast<int16_t>(len);
      break;
    }
  }
}

// The current row into the output descriptor (see ReadEntry). Each value is taken once from
// the row.
void ReadRow(sqlite3_stmt* s, sqlda* out, Descriptor* own) {
  const int n = out->sqld;
  for (int i = 0; i < n; ++i) ReadEntry(sqlite3_column_value(s, i), out, i, own);
}

// The current row of a batch (see DBQ1_FetchRows): text and integer values into `row`
// straight from the store, as ReadEntry would read them into their entries; every other entry
// into the own descriptor. The caller holds the connection's lock.
void ReadRowValues(sqlite3_stmt* s, Descriptor& own, DBQ1_Value* row) {
  sqlda* out = own.da;
  const int n = out->sqld;
  for (int i = 0; i < n; ++i) {
    sqlite3_value* value = sqlite3_column_value(s, i);
    const sqlvar* v = DBQ1_Var(out, i);
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR:
      case DBQ1_T_VARCHAR:
      case DBQ1_T_NVARCHAR: {
        std::size_t len = 0;
        const char* text = CutText(value, v->sqlcap, &len);
        row[i] = DBQ1_Value{text, static_cast<int32_t>(len), 0, text == nullptr};
        break;
      }
      case DBQ1_T_INTEGER:
      case DBQ1_T_SMALLINT: {
        const sqlite3_int64 wide = sqlite3_value_int64(value);
        row[i] = DBQ1_Value{nullptr, 0, EntryInteger(type, wide), Null(value, wide == 0) != 0};
        break;
      }
      default:
        ReadEntry(value, out, i, &own);
        row[i] = DBQ1_Value{};
        break;
    }
  }
}

// The text and integer values of a row read into the descriptor `out` (a server store's row),
// as DBQ1_FetchRows gives them.
void RowValuesOf(sqlda* out, DBQ1_Value* row) {
  const int n = out->sqld;
  for (int i = 0; i < n; ++i) {
    const sqlvar* v = DBQ1_Var(out, i);
    const bool null = v->sqlind < 0;
    const char* data = static_cast<const char*>(v->sqldata);
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR:
      case DBQ1_T_VARCHAR:
      case DBQ1_T_NVARCHAR:
        row[i] = null ? DBQ1_Value{nullptr, 0, 0, true} : DBQ1_Value{data, v->sqllen, 0, false};
        break;
      case DBQ1_T_INTEGER:
      case DBQ1_T_SMALLINT:
        row[i] = DBQ1_Value{nullptr, 0, GetEntryInteger(data, type), null};
        break;
      default:
        row[i] = DBQ1_Value{};
        break;
    }
  }
}

// The decimal text of a binary integer of type T in a descriptor buffer.
template <class T>
std::string NumberText(const char* data) {
  T x;
  std::memcpy(&x, data, sizeof x);
  return std::to_string(x);
}

// The input descriptor's values for a statement on a server store: text for every type but
// binary, in the forms the server reads. Caller holds st.m.
void BindServer(InstState& st, sqlda* in) {
  st.values.assign(static_cast<std::size_t>(st.server->markerCount()),
                   DBQ1_ServerValue{true, false, {}});
  if (in == nullptr) return;
  const int n = std::min<int>(in->sqld, st.server->markerCount());
  for (int i = 0; i < n; ++i) {
    sqlvar* v = DBQ1_Var(in, i);
    DBQ1_ServerValue& value = st.values[static_cast<std::size_t>(i)];
    if (v->sqlind < 0 || v->sqldata == nullptr) continue;
    value.null = false;
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    const char* data = static_cast<const char*>(v->sqldata);
    int len = std::clamp<int>(v->sqllen, 0, v->sqlcap);
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR:
        while (len > 0 && (data[len - 1] == ' ' || data[len - 1] == '\0')) --len;
        value.bytes.assign(data, static_cast<std::size_t>(len));
        break;
      case DBQ1_T_CSTRING:
        value.bytes.assign(data, strnlen(data, v->sqlcap));
        break;
      case DBQ1_T_INTEGER:
        value.bytes = NumberText<int32_t>(data);
        break;
      case DBQ1_T_UINTEGER:
        value.bytes = NumberText<uint32_t>(data);
        break;
      case DBQ1_T_SMALLINT:
        value.bytes = NumberText<int16_t>(data);
        break;
      case DBQ1_T_USHORT:
        value.bytes = NumberText<uint16_t>(data);
        break;
      case DBQ1_T_DOUBLE:
      case DBQ1_T_FLOAT: {
        double x;
        std::memcpy(&x, data, 8);
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", x);
        value.bytes = text;
        break;
      }
      case DBQ1_T_BINARY:
        value.binary = true;
        value.bytes.assign(data, static_cast<std::size_t>(len));
        break;
      default:
        value.bytes.assign(data, static_cast<std::size_t>(len));
        break;
    }
    // Text ends at a NUL for the server; the embedded store keeps it.
    if (!value.binary) value.bytes.resize(strnlen(value.bytes.data(), value.bytes.size()));
  }
}

// The current row of a statement on a server store into the output descriptor.
void ReadServerRow(const DBQ1_ServerStatement& s, sqlda* out) {
  const int n = out->sqld;
  for (int i = 0; i < n; ++i) {
    sqlvar* v = DBQ1_Var(out, i);
    const uint16_t type = DBQ1_BaseType(v->sqltype);
    char* data = static_cast<char*>(v->sqldata);
    const std::size_t cap = v->sqlcap;
    const bool null = s.IsNull(i);
    const std::string_view value = null ? std::string_view() : s.Value(i);
    v->sqlind = null ? -1 : 0;
    switch (type) {
      case DBQ1_T_CHAR:
      case DBQ1_T_NCHAR: {
        const std::size_t len = Utf8Cut(value.data(), value.size(), cap);
        if (len > 0) std::memcpy(data, value.data(), len);
        std::memset(data + len, ' ', cap - len);
        v->sqllen = static_cast<int16_t>(cap);
        break;
      }
      case DBQ1_T_VARCHAR:
      case DBQ1_T_NVARCHAR: {
        const std::size_t len = Utf8Cut(value.data(), value.size(), cap);
        if (len > 0) std::memcpy(data, value.data(), len);
        v->sqllen = static_cast<int16_t>(len);
        break;
      }
      case DBQ1_T_INTEGER: {
        const int32_t x =
            static_cast<int32_t>(std::strtoll(std::string(value).c_str(), nullptr, 10));
        std::memcpy(data, &x, 4);
        v->sqllen = 4;
        break;
      }
      case DBQ1_T_SMALLINT: {
        const int16_t x =
            static_cast<int16_t>(std::strtol(std::string(value).c_str(), nullptr, 10));
        std::memcpy(data, &x, 2);
        v->sqllen = 2;
        break;
      }
      case DBQ1_T_DOUBLE: {
        const double x = std::strtod(std::string(value).c_str(), nullptr);
        std::memcpy(data, &x, 8);
        v->sqllen = 8;
        break;
      }
      default: {  // binary
        const std::size_t len = std::min(value.size(), cap);
        if (len > 0) std::memcpy(data, value.data(), len);
        v->sqllen = static_cast<int16_t>(len);
        break;
      }
    }
  }
}

std::string FixedField(const char* field) {
  std::size_t n = strnlen(field, 16);
  std::string text(field, n);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::mutex gLocalMutex;
std::string* gLocalStore = new std::string();

void ReleaseChild(const std::shared_ptr<PathObj>& path, const DBQ1_Handle& h) {
  std::lock_guard<std::mutex> g(path->childMutex);
  auto& hs = path->childHandles;
  hs.erase(std::remove_if(
               hs.begin(), hs.end(),
               [&](const DBQ1_Handle& x) { return x.object == h.object && x.check == h.check; }),
           hs.end());
}

void AddChild(const std::shared_ptr<PathObj>& path, const DBQ1_Handle& h) {
  std::lock_guard<std::mutex> g(path->childMutex);
  path->childHandles.push_back(h);
}

// A path to a store on a database server (dbq1cpth for an address that names one, or for
// the local store when its place is a URL).
int ServerPath(const std::string& address, const DBQ1_LogonIdentity* identity, DBQ1_Handle* path);

// Frees an instance and its result set; a pending open is cancelled without waiting.
int ReleaseInstance(const DBQ1_Handle* h) {
  std::shared_ptr<Object> obj = Handles().Remove(h, Kind::kInstance);
  if (!obj) return DBQ1_STALE_HANDLE;
  auto st = std::static_pointer_cast<InstanceObj>(obj)->st;
  // A fetch running on another thread ends at its next limit check, which the removal of the
  // result set waits for.
  st->interrupt.store(true);
  if (st->server) st->server->Interrupt();
  Handles().Remove(&st->result, Kind::kResult);
  {
    std::lock_guard<std::mutex> g(st->watchMutex);
    st->watch = nullptr;
    st->watchContext = nullptr;
  }
  CancelPending(*st, false);
  ReleaseChild(st->path, *h);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool DBQ1_TranslationCache::Find(std::string_view text, const DBQ1_DialectContext& context,
                                 DBQ1_Translation* out) {
  if (text.size() > kMaxTextBytes) return false;
  std::lock_guard<std::mutex> g(m_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->text == text && it->schema.get() == context.schema && it->target == context.target &&
        it->userId == context.userId && it->hubNode == context.hubNode) {
      *out = it->translation;
      std::rotate(std::next(it).base(), std::next(it).base() + 1, entries_.end());
      return true;
    }
  }
  return false;
}

void DBQ1_TranslationCache::Keep(std::string_view text, const DBQ1_DialectContext& context,
                                 std::shared_ptr<const DBQ1_Schema> schema,
                                 const DBQ1_Translation& translation) {
  if (text.size() > kMaxTextBytes || schema.get() != context.schema) return;
  Entry entry;
  entry.text = text;
  entry.target = context.target;
  entry.hubNode = context.hubNode;
  entry.userId = context.userId;
  entry.schema = std::move(schema);
  entry.translation = translation;
  std::lock_guard<std::mutex> g(m_);
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
}

DBQ1_LogonIdentity* dbq1cpli() {
  static DBQ1_LogonIdentity* identity = [] {
    auto* id = new DBQ1_LogonIdentity();
    std::memset(id, 0, sizeof *id);
    std::memcpy(id->userid, "ZWB", 3);
    return id;
  }();
  return identity;
}

struct DBQ1_Lookup {
  std::string nodeId;
  std::string address;
};

int DBQ1_LbLookup(uint32_t, const char* name, void*, void*, void*, void*, const char** nodeId,
                  const char** address, int* count, DBQ1_Lookup** lookup) {
  ZWB_TRACE_FUNC("dbq1");
  if (lookup) *lookup = nullptr;
  if (int f = Fault(DBQ1_CALL_LOOKUP)) {
    if (count) *count = 0;
    return f == DBQ1_FAULT_NO_ENTRIES ? 0 : f;
  }
  if (count == nullptr || nodeId == nullptr || address == nullptr || lookup == nullptr) {
    return DBQ1_NOT_FOUND;
  }
  *count = 0;
  std::string url, storeName;
  if (name != nullptr && DBQ1_ServerStoreUrl(name, &url, &storeName)) {
    // The address is the store's name, never its URL: server paths are traced.
    std::shared_ptr<DBQ1_ServerStore> server;
    std::string message;
    if (DBQ1_OpenServerStore(name, &server, &message) != 0) {
      ZWB_TRACE(TRX1_ERROR, "Hub store for '%s' not reached: %s", name, message.c_str());
      return DBQ1_NOT_FOUND;
    }
    auto* l = new DBQ1_Lookup{server->meta().nodeName, storeName};
    *lookup = l;
    *nodeId = l->nodeId.c_str();
    *address = l->address.c_str();
    *count = 1;
    return 0;
  }
  std::string file;
  if (DBQ1_StoreFile(nullptr, name, &file) != 0) {
    ZWB_TRACE(TRX1_ERROR, "No hub store can be named by '%s'", name ? name : "");
    return DBQ1_NOT_FOUND;
  }
  std::shared_ptr<DBQ1_Connection> conn;
  std::string message;
  int rc = DBQ1_Connection::Open(file, &conn, &message);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Hub store for '%s' not found: %s", name, message.c_str());
    gConnectFailures.fetch_add(1);
    return DBQ1_NOT_FOUND;
  }
  auto* l = new DBQ1_Lookup{conn->meta().nodeName, file};
  *lookup = l;
  *nodeId = l->nodeId.c_str();
  *address = l->address.c_str();
  *count = 1;
  return 0;
}

int DBQ1_DestroyLbLookup(DBQ1_Lookup* lookup) {
  delete lookup;
  return 0;
}

int DBQ1_WarmStore(const char* name, int count) {
  ZWB_TRACE_FUNC("dbq1");
  constexpr int kMaxWarmConnections = 4;
  std::string url;
  if (name == nullptr || DBQ1_ServerStoreUrl(name, &url)) return 0;
  std::string file;
  if (DBQ1_StoreFile(nullptr, name, &file) != 0) return DBQ1_NOT_FOUND;
  // All are held until the last is open, so that each is a connection of its own; released,
  // they go back to the idle connections.
  std::vector<std::shared_ptr<DBQ1_Connection>> held;
  for (int i = 0; i < std::min(count, kMaxWarmConnections); ++i) {
    std::shared_ptr<DBQ1_Connection> conn;
    std::string message;
    if (int rc = DBQ1_Connection::Open(file, &conn, &message)) {
      ZWB_TRACE(TRX1_STATE, "Hub store for '%s' not opened ahead: %s", name, message.c_str());
      return rc;
    }
    held.push_back(std::move(conn));
  }
  return 0;
}

int dbq1cpth(const char* serverPath, const DBQ1_LogonIdentity* identity, DBQ1_Handle* path) {
  ZWB_TRACE_FUNC("dbq1");
  if (path == nullptr) return DBQ1_STALE_HANDLE;
  std::memset(path, 0, sizeof *path);
  if (int f = Fault(DBQ1_CALL_CPTH)) return f;
  if (serverPath == nullptr || identity == nullptr) return DBQ1_NOT_FOUND;
  std::string_view text(serverPath);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::string file;
  if (text.substr(0, 4) == "NCS:") {
    std::size_t socket = text.find("SOCKET=");
    std::size_t end = socket == std::string_view::npos ? socket : text.find('}', socket);
    if (end == std::string_view::npos) return DBQ1_NOT_FOUND;
    std::string address(text.substr(socket + 7, end - socket - 7));
    std::string url;
    if (address.find('/') == std::string::npos && DBQ1_ServerStoreUrl(address.c_str(), &url)) {
      return ServerPath(address, identity, path);
    }
    if (address.find('/') != std::string::npos) {
      file = address;
    } else if (DBQ1_StoreFile(nullptr, address.c_str(), &file) != 0) {
      return DBQ1_NOT_FOUND;
    }
  } else if (text.substr(0, 6) == "QX/DS:") {
    {
      std::lock_guard<std::mutex> g(gLocalMutex);
      file = *gLocalStore;
    }
    if (file.empty()) {
      ZWB_TRACE(TRX1_ERROR, "No local hub store for path %s", serverPath);
      return DBQ1_COMM_CANT_OPEN;
    }
    if (DBQ1_IsServerUrl(file)) return ServerPath(file, identity, path);
  } else {
    return DBQ1_NOT_FOUND;
  }
  auto p = std::make_shared<PathObj>();
  std::string message;
  if (int rc = DBQ1_Connection::Open(file, &p->conn, &message)) {
    ZWB_TRACE(TRX1_ERROR, "Path to %s not created, status %d: %s", file.c_str(), rc,
              message.c_str());
    gConnectFailures.fetch_add(1);
    return rc;
  }
  p->userId = FixedField(identity->userid);
  p->trusted = identity == dbq1cpli();
  // The process's own identity is trusted; every other one is checked on a validating hub.
  // Its action commands are recorded under the checked user id there; on a store that does
  // not check logons the user id is only a claim, so they go under the requester's address.
  if (p->trusted) {
    p->actor = p->userId;
  } else if (p->conn->meta().validate == 1) {
    std::string password(identity->password, strnlen(identity->password, 16));
    if (int rc = DBQ1_CheckLogon(file, p->userId, password, FixedField(identity->address))) {
      return rc;
    }
    p->actor = p->userId;
  } else {
    p->actor = FixedField(identity->address);
  }
  p->conn->Restrict();
  {
    ConnectionLock lock(*p->conn);
    sqlite3_progress_handler(p->conn->db(), kProgressSteps, LimitCheck, nullptr);
  }
  Handles().Add(p, path);
  ZWB_TRACE(TRX1_STATE, "Path to %s for '%.16s' created", file.c_str(), p->userId.c_str());
  return 0;
}

namespace {

int ServerPath(const std::string& address, const DBQ1_LogonIdentity* identity, DBQ1_Handle* path) {
  ZWB_TRACE_BLOCK("dbq1");
  auto p = std::make_shared<PathObj>();
  std::string message;
  const int rc = DBQ1_IsServerUrl(address)
                     ? DBQ1_OpenPgStore(address, "local", &p->server, &message)
                     : DBQ1_OpenServerStore(address, &p->server, &message);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Path to %s not created, status %d: %s",
              DBQ1_IsServerUrl(address) ? "the local store" : address.c_str(), rc, message.c_str());
    return rc == DBQ1_NOT_FOUND ? DBQ1_COMM_CANT_OPEN : rc;
  }
  p->userId = FixedField(identity->userid);
  p->trusted = identity == dbq1cpli();
  // As for a store file (dbq1cpth).
  if (p->trusted) {
    p->actor = p->userId;
  } else if (p->server->meta().validate == 1) {
    std::string password(identity->password, strnlen(identity->password, 16));
    if (int rc = p->server->CheckLogon(p->userId, password, FixedField(identity->address))) {
      return rc;
    }
    p->actor = p->userId;
  } else {
    p->actor = FixedField(identity->address);
  }
  Handles().Add(p, path);
  ZWB_TRACE(TRX1_STATE, "Path to %s for '%.16s' created", p->server->name().c_str(),
            p->userId.c_str());
  return 0;
}

}  // namespace

int DBQ1_PathGetAttributes(DBQ1_Handle* path, int32_t* list, int32_t* statusWord) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_GET_ATTRIBUTES)) return f;
  auto p = Handles().Get<PathObj>(path, Kind::kPath);
  if (!p) return DBQ1_STALE_HANDLE;
  if (int b = p->Broken()) return b;
  if (statusWord) *statusWord = 0;
  if (list == nullptr) return DBQ1_NOT_FOUND;
  const DBQ1_Meta& m = p->meta();
  const int count = list[0];
  for (int i = 0; i < count; ++i) {
    int32_t& value = list[2 + 2 * i];
    switch (list[1 + 2 * i]) {
      case 100:
        value = m.version;
        break;
      case 110:
        value = m.build;
        break;
      case 103:
        value = m.serverLevel;
        break;
      case 112:
        value = m.validate == 1 ? 1 : 0;
        break;
      case 11:
        value = m.lang1;
        break;
      case 12:
        value = m.lang2;
        break;
      case 111:
      case 108:
        value = 0;
        break;
      case 9:
        value = p->codePage;
        break;
      case 10:
        value = p->charset;
        break;
      default:
        if (statusWord) *statusWord = list[1 + 2 * i];
        return DBQ1_NOT_FOUND;
    }
  }
  return 0;
}

int DBQ1_PathSetAttributes(DBQ1_Handle* path, int32_t* list) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_SET_ATTRIBUTES)) return f;
  auto p = Handles().Get<PathObj>(path, Kind::kPath);
  if (!p) return DBQ1_STALE_HANDLE;
  if (int b = p->Broken()) return b;
  if (list == nullptr) return DBQ1_NOT_FOUND;
  const int count = list[0];
  for (int i = 0; i < count; ++i) {
    const int32_t id = list[1 + 2 * i], value = list[2 + 2 * i];
    if (id == 9) {
      p->codePage = value;
    } else if (id == 10) {
      p->charset = value;
    } else {
      return DBQ1_NOT_FOUND;
    }
  }
  return 0;
}

int DBQ1_PathRelease(DBQ1_Handle* path) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_PATH_RELEASE)) return f;
  std::shared_ptr<Object> obj = Handles().Remove(path, Kind::kPath);
  if (!obj) return DBQ1_STALE_HANDLE;
  auto p = std::static_pointer_cast<PathObj>(obj);
  std::vector<DBQ1_Handle> children;
  {
    std::lock_guard<std::mutex> g(p->childMutex);
    children.swap(p->childHandles);
  }
  for (const DBQ1_Handle& h : children) {
    if (ReleaseInstance(&h) != 0) Handles().Remove(&h, Kind::kStatement);
  }
  return 0;
}

int DBQ1_Prepare(DBQ1_Handle* path, const char* sqlText, DBQ1_Handle* statement) {
  ZWB_TRACE_FUNC("dbq1");
  if (statement) std::memset(statement, 0, sizeof *statement);
  SetMessage(nullptr);
  if (int f = Fault(DBQ1_CALL_PREPARE)) return f;
  auto p = Handles().Get<PathObj>(path, Kind::kPath);
  if (!p || statement == nullptr) return DBQ1_STALE_HANDLE;
  if (int b = p->Broken()) return b;
  // A path to a server store has no file connection to check.
  if (p->conn && !p->checked.exchange(false, std::memory_order_relaxed)) {
    if (int c = p->conn->Check()) return p->Fail(c);
  }
  if (sqlText == nullptr) return DBQ1_DIALECT_ERROR;
  auto s = std::make_shared<StatementObj>();
  s->path = p;
  DBQ1_DialectContext ctx;
  ctx.schema = p->server ? p->server->schema().get() : p->conn->schema().get();
  ctx.target = p->server ? DBQ1_Target::kPostgres : DBQ1_Target::kSqlite;
  ctx.hubNode = p->meta().nodeName;
  ctx.userId = p->userId;
  DBQ1_TranslationCache* kept = p->conn ? &p->conn->translations() : nullptr;
  if (kept == nullptr || !kept->Find(sqlText, ctx, &s->translation)) {
    if (int rc = DBQ1_Translate(sqlText, ctx, &s->translation)) {
      ZWB_TRACE(TRX1_ERROR, "Statement refused (%s): <%s>", s->translation.error.c_str(), sqlText);
      SetMessage(s->translation.error.c_str());
      return rc;
    }
    if (kept != nullptr) kept->Keep(sqlText, ctx, p->conn->schema(), s->translation);
  }
  ZWB_TRACE(TRX1_DETAIL, "Store statement: <%s>", s->translation.sql.c_str());
  if (p->server) {
    if (int rc = p->server->Prepare(s->translation, &s->serverPrepared)) return p->Fail(rc);
    s->changes = s->serverPrepared->changes();
    Handles().Add(s, statement);
    AddChild(p, *statement);
    return 0;
  }
  const char* tail = nullptr;
  int rc = SQLITE_OK;
  s->prepared = p->conn->TakeStatement(s->translation.sql, &s->runsCommand, &s->shape);
  std::unique_lock<std::mutex> lock(p->conn->mutex());  // released before `s` can go
  if (s->prepared == nullptr) {
    DBQ1_PrepareNotes notes;
    dbq1_prepareNotes = &notes;
    rc = sqlite3_prepare_v3(p->conn->db(), s->translation.sql.c_str(), -1,
                            SQLITE_PREPARE_PERSISTENT, &s->prepared, &tail);
    dbq1_prepareNotes = nullptr;
    s->runsCommand = notes.runsCommand;
  }
  if (rc != SQLITE_OK) {
    int status = DBQ1_StatusOf(sqlite3_extended_errcode(p->conn->db()));
    if (status == 0) status = DBQ1_StatusOf(rc);
    ZWB_TRACE(TRX1_ERROR, "Store error %d (%s) preparing <%s>", status,
              sqlite3_errmsg(p->conn->db()), s->translation.sql.c_str());
    SetMessage(sqlite3_errmsg(p->conn->db()));
    return p->Fail(status);
  }
  if (s->prepared == nullptr) return DBQ1_DIALECT_ERROR;
  s->changes = s->runsCommand || !sqlite3_stmt_readonly(s->prepared);
  lock.unlock();
  Handles().Add(s, statement);
  AddChild(p, *statement);
  return 0;
}

namespace {

// The descriptors of an instance of the statement as SQLite prepared it, with the nullability
// of the columns from `schema`, the markers' types from `markerTypes`. Holds the connection's
// lock.
void BuildDescriptors(InstState& st, const DBQ1_Schema& schema,
                      const std::vector<std::string>& markerTypes) {
  const int markers = sqlite3_bind_parameter_count(st.stmt);
  std::vector<TypeInfo> inTypes;
  for (int i = 0; i < markers; ++i) {
    inTypes.push_back(
        TypeOfDecl(i < static_cast<int>(markerTypes.size()) ? markerTypes[i] : ""));
  }
  st.input.Build(inTypes, {}, {});

  const int columns = sqlite3_column_count(st.stmt);
  std::vector<TypeInfo> outTypes;
  std::vector<std::string> names;
  std::vector<bool> nullable;
  for (int i = 0; i < columns; ++i) {
    const char* decl = sqlite3_column_decltype(st.stmt, i);
    outTypes.push_back(TypeOfDecl(decl ? decl : ""));
    const char* name = sqlite3_column_name(st.stmt, i);
    names.emplace_back(name ? name : "");
    bool canBeNull = true;
    const char* table = sqlite3_column_table_name(st.stmt, i);
    const char* origin = sqlite3_column_origin_name(st.stmt, i);
    if (table != nullptr && origin != nullptr) {
      if (const DBQ1_Table* t = schema.find(table)) {
        if (const DBQ1_Column* c = t->column(origin)) canBeNull = !c->notNull;
      }
    }
    nullable.push_back(canBeNull);
  }
  st.output.Build(outTypes, names, nullable);
}

}  // namespace

int DBQ1_MakeInstance(DBQ1_Handle* path, DBQ1_Handle* instance, long, int, DBQ1_Exit* exit, long,
                      int count, DBQ1_Handle* statements, DBQ1_Handle* const* resultList, long) {
  ZWB_TRACE_FUNC("dbq1");
  if (instance) std::memset(instance, 0, sizeof *instance);
  if (int f = Fault(DBQ1_CALL_MAKE_INSTANCE)) return f;
  auto p = Handles().Get<PathObj>(path, Kind::kPath);
  if (!p || instance == nullptr || statements == nullptr) return DBQ1_STALE_HANDLE;
  if (int b = p->Broken()) return b;
  if (count != 1 || resultList == nullptr || resultList[0] == nullptr) return DBQ1_NOT_FOUND;
  if (exit != nullptr && (exit->kind != DBQ1_EXIT_KIND || exit->routine == nullptr)) {
    return DBQ1_NOT_FOUND;
  }
  auto s = Handles().Get<StatementObj>(&statements[0], Kind::kStatement);
  if (!s || s->path != p) return DBQ1_STALE_HANDLE;

  auto st = std::make_shared<InstState>();
  st->path = p;
  st->sql = s->translation.sql;
  st->runsCommand = s->runsCommand;
  st->actor = p->actor;
  st->exit = exit;
  st->asynchronous = exit != nullptr;
  if (p->server) {
    st->server = std::move(s->serverPrepared);
    if (!st->server) {
      if (int rc = p->server->Prepare(s->translation, &st->server)) return p->Fail(rc);
    }
    std::vector<TypeInfo> inTypes, outTypes;
    std::vector<std::string> names;
    std::vector<bool> nullable;
    const auto& types = s->translation.markerTypes;
    for (int i = 0; i < st->server->markerCount(); ++i) {
      inTypes.push_back(TypeOfDecl(i < static_cast<int>(types.size()) ? types[i] : ""));
    }
    for (const DBQ1_ServerColumn& c : st->server->columns()) {
      outTypes.push_back(TypeOfDecl(c.declType));
      names.push_back(c.name);
      nullable.push_back(c.nullable);
    }
    st->input.Build(inTypes, {}, {});
    st->output.Build(outTypes, names, nullable);
  } else if (s->prepared != nullptr) {
    st->stmt = s->prepared;
    s->prepared = nullptr;
    st->shape.reset(static_cast<Shape*>(s->shape.release()));
  } else {
    int rc;
    {
      ConnectionLock lock(*p->conn);
      rc = sqlite3_prepare_v3(p->conn->db(), st->sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                              &st->stmt, nullptr);
    }
    if (rc != SQLITE_OK) return p->Fail(DBQ1_StatusOf(rc));
  }

  if (!p->server) {
    ConnectionLock lock(*p->conn);
    const std::shared_ptr<const DBQ1_Schema>& schema = p->conn->schema();
    const auto& types = s->translation.markerTypes;
    if (st->shape != nullptr && st->shape->Fits(st->stmt, schema, types)) {
      st->input = std::move(st->shape->input);
      st->output = std::move(st->shape->output);
      st->input.Reset();
      st->output.Reset();
    } else {
      BuildDescriptors(*st, *schema, types);
      if (st->shape == nullptr) st->shape = std::make_unique<Shape>();
      st->shape->reprepared = sqlite3_stmt_status(st->stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
      st->shape->schema = schema;
      st->shape->markerTypes = types;
    }
  }

  auto inst = std::make_shared<InstanceObj>();
  inst->st = st;
  auto result = std::make_shared<ResultObj>();
  result->st = st;
  Handles().Add(inst, instance);
  Handles().Add(result, resultList[0]);
  st->self = *instance;
  st->result = *resultList[0];
  AddChild(p, *instance);
  return 0;
}

int DBQ1_StatementChanges(DBQ1_Handle* statement, bool* changes) {
  auto s = Handles().Get<StatementObj>(statement, Kind::kStatement);
  if (!s || changes == nullptr) return DBQ1_STALE_HANDLE;
  *changes = s->changes;
  return 0;
}

int DBQ1_SetRequester(DBQ1_Handle* instance, const char* requester, std::size_t length) {
  auto inst = Handles().Get<InstanceObj>(instance, Kind::kInstance);
  if (!inst) return DBQ1_STALE_HANDLE;
  InstState& st = *inst->st;
  if (!st.path->trusted) return 6;
  std::string name(requester != nullptr ? requester : "",
                   requester != nullptr ? strnlen(requester, length) : 0);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  Exclusive ex(st);
  if (!name.empty()) st.actor = std::move(name);
  return 0;
}

int DBQ1_InputDescriptor(DBQ1_Handle* instance, sqlda** input) {
  auto inst = Handles().Get<InstanceObj>(instance, Kind::kInstance);
  if (!inst || input == nullptr) return DBQ1_STALE_HANDLE;
  *input = inst->st->input.da;
  return 0;
}

int DBQ1_OutputDescriptor(DBQ1_Handle* resultSet, sqlda** output) {
  auto r = Handles().Get<ResultObj>(resultSet, Kind::kResult);
  if (!r || output == nullptr) return DBQ1_STALE_HANDLE;
  *output = r->st->output.da;
  return 0;
}

int DBQ1_Open(DBQ1_Handle* instance, sqlda* input) {
  ZWB_TRACE_FUNC("dbq1");
  SetMessage(nullptr);
  auto inst = Handles().Get<InstanceObj>(instance, Kind::kInstance);
  const int fault = Fault(DBQ1_CALL_OPEN);
  if (fault != 0 && (!inst || !inst->st->asynchronous)) return fault;
  if (!inst) return DBQ1_STALE_HANDLE;
  InstState& st = *inst->st;
  Exclusive ex(st, true);
  if (int b = st.path->Broken()) return b;
  ResetStatement(st);
  st.open = st.rowPending = st.done = false;
  st.cancel = false;
  st.interrupt.store(false);
  if (st.server) {
    BindServer(st, input);
  } else {
    Bind(st, input);
  }
  if (!st.asynchronous) return Execute(st);
  auto job = std::make_shared<Job>();
  job->st = inst->st;
  job->routine = st.exit->routine;
  job->parm = st.exit->parm;
  job->preset = fault;
  st.job = job;
  ex.lock().unlock();
  Pool().Submit(std::move(job));
  return 0;
}

namespace {

// Lets the calling thread's next fetches of `result` take the fast path (see PinRecord).
void NameFetcher(const DBQ1_Handle& handle, const ResultObj* result) {
  auto* slot = static_cast<Slot*>(handle.object);
  if (slot->fetcher.load(std::memory_order_relaxed) != tPin.record) {
    slot->NameFetcher(result, tPin.record);
  }
}

// The next row of an open run, with exclusive use of it (under st.m or on the fast path).
int FetchRow(InstState& st, sqlda* output) {
  if (!st.open) return DBQ1_NO_MORE_ROWS;
  sqlda* out = output != nullptr ? output : st.output.da;
  if (st.server) {
    if (!st.rowPending && (st.done || !st.server->Next())) {
      const bool read = st.done;
      st.done = true;
      if (int rc = read ? 0 : st.server->failure()) return st.path->Fail(rc);
      return DBQ1_NO_MORE_ROWS;
    }
    st.rowPending = false;
    ReadServerRow(*st.server, out);
    return 0;
  }
  Descriptor* own = out == st.output.da ? &st.output : nullptr;
  // Held once over the step and the reads of its row; the reason of a failure is this step's.
  ConnectionLock lock(*st.path->conn);
  if (st.rowPending) {
    st.rowPending = false;
    ReadRow(st.stmt, out, own);
    return 0;
  }
  if (st.done) return DBQ1_NO_MORE_ROWS;
  const bool timed = ++tFetchSteps % kFetchSample == 0;
  const int64_t started = timed ? MonotonicNanoseconds() : 0;
  int rc;
  {
    ActorScope scope(st.actor);
    RunScope run(&st);
    rc = sqlite3_step(st.stmt);
  }
  if (timed) st.fetchNanos += (MonotonicNanoseconds() - started) * kFetchSample;
  if (rc == SQLITE_ROW) {
    ReadRow(st.stmt, out, own);
    return 0;
  }
  st.output.Unshare();
  FlushFetchTime(st);
  st.done = true;
  if (rc == SQLITE_DONE) return DBQ1_NO_MORE_ROWS;
  return StepFailure(st, rc, "fetching");
}

// Whether a batch ends after a row it took: the routine asked for it (0), a close or release
// from another thread interrupted the run (1009, as its next step would have ended), or, on
// the fast path, a caller waits for exclusive use (0; the next fetch goes under st.m).
bool BatchEnds(InstState& st, bool pinned, int answer, int* status) {
  *status = 0;
  if (st.interrupt.load(std::memory_order_relaxed)) {
    st.ended = DBQ1_CANCELLED;
    st.output.Unshare();
    FlushFetchTime(st);
    st.done = true;
    *status = StepFailure(st, 0, "fetching");
    return true;
  }
  return answer == DBQ1_ROW_TAKEN_LAST || (pinned && !st.fast.load(std::memory_order_relaxed));
}

// Rows of an open run into the own descriptor, each handed to `routine` (see DBQ1_FetchRows),
// with exclusive use of the run: under st.m, or on the fast path (`pinned`), where whoever
// takes the run away waits for the batch to leave.
int FetchBatch(InstState& st, bool pinned, int maxRows, DBQ1_RowRoutine routine, void* context,
               int* taken) {
  if (!st.open) return DBQ1_NO_MORE_ROWS;
  maxRows = std::min(maxRows, DBQ1_MAX_BATCH_ROWS);
  int status = 0;
  DBQ1_Value* row = st.output.row.data();
  if (st.server) {
    for (int i = 0; i < maxRows; ++i) {
      if (int rc = FetchRow(st, nullptr)) return rc;
      RowValuesOf(st.output.da, row);
      const int answer = routine(context, row);
      if (answer == DBQ1_ROW_LEFT) {
        st.rowPending = true;  // read again from the server's current row
        return 0;
      }
      ++*taken;
      if (BatchEnds(st, pinned, answer, &status)) return status;
    }
    return 0;
  }
  // Held over the whole batch, which the cap keeps short, and never while the routine could
  // wait: it is told not to.
  ConnectionLock lock(*st.path->conn);
  ActorScope scope(st.actor);
  RunScope run(&st);
  // The batch's text values are not in the descriptor: none of its entries may be left
  // pointing into a row the batch steps past.
  st.output.Unshare();
  for (int i = 0; i < maxRows; ++i) {
    if (st.rowPending) {
      st.rowPending = false;
    } else {
      if (st.done) return DBQ1_NO_MORE_ROWS;
      const bool timed = ++tFetchSteps % kFetchSample == 0;
      const int64_t started = timed ? MonotonicNanoseconds() : 0;
      const int rc = sqlite3_step(st.stmt);
      if (timed) st.fetchNanos += (MonotonicNanoseconds() - started) * kFetchSample;
      if (rc != SQLITE_ROW) {
        st.output.Unshare();
        FlushFetchTime(st);
        st.done = true;
        if (rc == SQLITE_DONE) return DBQ1_NO_MORE_ROWS;
        return StepFailure(st, rc, "fetching");
      }
    }
    ReadRowValues(st.stmt, st.output, row);
    const int answer = routine(context, row);
    if (answer == DBQ1_ROW_LEFT) {
      st.rowPending = true;  // the statement stays on the row: the next fetch reads it again
      return 0;
    }
    ++*taken;
    if (BatchEnds(st, pinned, answer, &status)) return status;
  }
  return 0;
}

}  // namespace

int DBQ1_Fetch(DBQ1_Handle* resultSet, sqlda* output) {
  ZWB_TRACE_BLOCK("dbq1");
  if (int f = Fault(DBQ1_CALL_FETCH)) return f;
  {
    // Row after row of an open run: no lock, no reference (see Exclusive and PinRecord).
    ResultPin pin(resultSet);
    if (ResultObj* r = pin.get()) {
      InstState& st = *r->st;
      if (st.fast.load()) return FetchRow(st, output);
    }
  }
  auto r = Handles().Get<ResultObj>(resultSet, Kind::kResult);
  if (!r) return DBQ1_STALE_HANDLE;
  InstState& st = *r->st;
  std::unique_lock<std::mutex> g(st.m);
  st.idle.wait(g, [&] { return !st.job; });
  const int status = FetchRow(st, output);
  if (st.open) NameFetcher(*resultSet, r.get());
  st.fast.store(st.open);
  return status;
}

int DBQ1_FetchRows(DBQ1_Handle* resultSet, int maxRows, DBQ1_RowRoutine routine, void* context,
                   int* taken) {
  ZWB_TRACE_BLOCK("dbq1");
  *taken = 0;
  if (int f = Fault(DBQ1_CALL_FETCH)) return f;
  {
    // As DBQ1_Fetch: the pin stands for the whole batch.
    ResultPin pin(resultSet);
    if (ResultObj* r = pin.get()) {
      InstState& st = *r->st;
      if (st.fast.load()) return FetchBatch(st, true, maxRows, routine, context, taken);
    }
  }
  auto r = Handles().Get<ResultObj>(resultSet, Kind::kResult);
  if (!r) return DBQ1_STALE_HANDLE;
  InstState& st = *r->st;
  std::unique_lock<std::mutex> g(st.m);
  st.idle.wait(g, [&] { return !st.job; });
  const int status = FetchBatch(st, false, maxRows, routine, context, taken);
  if (st.open) NameFetcher(*resultSet, r.get());
  st.fast.store(st.open);
  return status;
}

int DBQ1_Close(DBQ1_Handle* instance) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_CLOSE)) return f;
  auto inst = Handles().Get<InstanceObj>(instance, Kind::kInstance);
  if (!inst) return DBQ1_STALE_HANDLE;
  InstState& st = *inst->st;
  CancelPending(st, true);
  Exclusive ex(st);
  ResetStatement(st);
  st.open = st.rowPending = st.done = false;
  return 0;
}

int DBQ1_InstanceRelease(DBQ1_Handle* instance) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_INSTANCE_RELEASE)) return f;
  return ReleaseInstance(instance);
}

int DBQ1_StatementRelease(DBQ1_Handle* statement) {
  ZWB_TRACE_FUNC("dbq1");
  if (int f = Fault(DBQ1_CALL_STATEMENT_RELEASE)) return f;
  std::shared_ptr<Object> obj = Handles().Remove(statement, Kind::kStatement);
  if (!obj) return DBQ1_STALE_HANDLE;
  ReleaseChild(std::static_pointer_cast<StatementObj>(obj)->path, *statement);
  return 0;
}

void DBQ1_ReadCounters(DBQ1_Counters* counters) {
  counters->statements = gStatements.load();
  counters->statementSeconds = static_cast<double>(gStatementNanos.load()) / 1e9;
  counters->connectFailures = gConnectFailures.load();
}

int DBQ1_SetLocalStore(const char* storeFile) {
  std::lock_guard<std::mutex> g(gLocalMutex);
  *gLocalStore = storeFile != nullptr ? storeFile : "";
  return 0;
}

int DBQ1_ReadStoreInfo(const char* storeFile, DBQ1_StoreInfo* info) {
  if (storeFile == nullptr || info == nullptr) return DBQ1_NOT_FOUND;
  std::shared_ptr<DBQ1_Connection> conn;
  std::shared_ptr<DBQ1_ServerStore> server;
  std::string message;
  if (DBQ1_IsServerUrl(storeFile)) {
    if (int rc = DBQ1_OpenPgStore(storeFile, "", &server, &message)) return rc;
  } else if (int rc = DBQ1_Connection::Open(storeFile, &conn, &message)) {
    return rc;
  }
  const DBQ1_Meta& m = server ? server->meta() : conn->meta();
  std::memset(info, 0, sizeof *info);
  std::strncpy(info->nodeName, m.nodeName.c_str(), sizeof info->nodeName - 1);
  info->version = m.version;
  info->build = m.build;
  info->serverLevel = m.serverLevel;
  info->validate = m.validate;
  info->lang1 = m.lang1;
  info->lang2 = m.lang2;
  return 0;
}

void DBQ1_NoteFailure(const char* reason) { SetMessage(reason); }

std::size_t DBQ1_LastMessage(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  std::size_t n = std::min(size - 1, std::strlen(tlsMessage));
  std::memcpy(out, tlsMessage, n);
  out[n] = '\0';
  return n;
}

void DBQ1_Shutdown() { Pool().Shutdown(); }

void DBQ1_SetStatementTimeout(unsigned seconds) { gTimeoutSeconds.store(seconds); }

unsigned DBQ1_StatementTimeout() { return gTimeoutSeconds.load(); }

void DBQ1_SetStopping(unsigned graceMilliseconds) {
  const int64_t grace = int64_t{graceMilliseconds} * 1000000;
  gStopGrace.store(grace);
  // A stop at once still needs a non-zero mark.
  gStopAt.store(std::max<int64_t>(1, NowNanoseconds() + grace));
}

void DBQ1_ClearStopping() { gStopAt.store(0); }

int DBQ1_SetWatch(DBQ1_Handle* instance, DBQ1_WatchRoutine routine, void* context) {
  auto inst = Handles().Get<InstanceObj>(instance, Kind::kInstance);
  if (!inst) return DBQ1_STALE_HANDLE;
  InstState& st = *inst->st;
  std::lock_guard<std::mutex> g(st.watchMutex);
  st.watch = routine;
  st.watchContext = routine != nullptr ? context : nullptr;
  return 0;
}

void DBQ1_SetFaultHook(DBQ1_FaultHook hook, void* context) {
  gHookContext.store(context, std::memory_order_release);
  gHook.store(hook, std::memory_order_release);
}

void DBQ1_InjectFault(DBQ1_Call call, int status, int times) {
  if (call < 0 || call >= DBQ1_CALL_COUNT) return;
  {
    Injected& in = Injections();
    std::lock_guard<std::mutex> g(in.m);
    in.status[call] = status;
    in.times[call] = times;
  }
  DBQ1_SetFaultHook(InjectedFault, nullptr);
}

void DBQ1_ClearFaults() {
  {
    Injected& in = Injections();
    std::lock_guard<std::mutex> g(in.m);
    std::memset(in.times, 0, sizeof in.times);
  }
  DBQ1_SetFaultHook(nullptr, nullptr);
}
