// Request registry, handles, expiry scout, termination and statement building.
#include "request/zwbreq.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/dbq1dial.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/rgy1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbcache.h"
#include "hub/zwbhub.h"
#include "request/zwbreqi.h"
#include "request/zwbreqrec.h"

char events_str[] = "events";

namespace {

using zwbreq::reportError;

WSQL_Column unknownColumnPlaceholder("", nullptr, true);

// Registry state. The list of requests (linked through them; it owns none) is there once
// the registry is initialised. Its links change under requestLinks; a request also holds
// requestListMutex to leave it, so a pass holding that mutex reads every request it meets
// while new ones join at the tail.
std::atomic<bool> listing{false};
std::mutex requestLinks;
WSQL_Request* listHead = nullptr;  // guarded by requestLinks
WSQL_Request* listTail = nullptr;  // guarded by requestLinks
pthread_mutex_t requestListMutex = PTHREAD_MUTEX_INITIALIZER;
// Set while this thread holds requestListMutex for a pass that deletes requests (the scout's,
// termination's): a request deleted there leaves the list without taking the mutex again.
thread_local bool tPassHoldsRegistry = false;
// Initialised once and kept for the process: requests that outlive a termination, and a
// second termination, may still use it.
ZWB_Event requestListTimer = {PTHREAD_COND_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, 0, 0};
bool registryUp = false;
pthread_t requestListThreadID;
bool scoutRunning = false;
std::atomic<int32_t> requestExpiry{3600};
std::atomic<int> scoutPeriod{60};
// Live requests that were created persisted, and their limit (ZWB_MAX_PERSISTED).
std::atomic<int> persistedCount{0};
std::atomic<int> maxPersisted{4096};
// Persisted requests per user id (hubs that validate users) or client address (hubs that
// do not), and their limit (ZWB_MAX_PERSISTED_PER_USER), so that one client cannot take
// every slot. A waiting persisted request holds no store connection (deactiveRequest gives
// it back), so neither limit is a bound on file descriptors: measured, 200 persisted
// requests kept 400 descriptors open while they held their paths and none once they give
// them back (an idle-connection pool of 32 stays, see dbq1store.cpp).
std::mutex persistedByMutex;
std::unordered_map<std::string, int>* persistedBy = new std::unordered_map<std::string, int>();
std::atomic<int> maxPersistedPerUser{64};

int nowSeconds() {
  PLT1_Time now{};
  PLT1_GetTime(&now);
  return static_cast<int32_t>(now.seconds);
}

PLT1_Time inSeconds(int seconds) {
  PLT1_Time t{};
  PLT1_GetTime(&t);
  t.seconds += seconds;
  return t;
}

bool describeOn() {
  ZWB_TRACE_BLOCK("zwbreq");
  return ZWB_TRACE_ON(TRX1_ERROR) && ZWB_TRACE_ON(TRX1_STATE) && ZWB_TRACE_ON(TRX1_DETAIL);
}

// An optional sign, digits and at most one decimal point, with at least one digit.
bool isNumber(const char* v) {
  if (*v == '+' || *v == '-') ++v;
  bool digit = false, point = false;
  for (; *v; ++v) {
    if (std::isdigit(static_cast<unsigned char>(*v))) {
      digit = true;
    } else if (*v == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

// Names written into statements as they stand (columns, tables, filter attributes) must be
// plain SQL names, so a client value can never change what a statement does.
bool isSqlName(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_' && c != '.' && c != '$' && c != '#' && c != '@' &&
        c != '*') {
      return false;
    }
  }
  return true;
}

// The "prefix.Vrest" form of a view name falls back to the table "prefix.rest".
WSQL_Table* lookupVTable(WSQL_Catalog* catalog, WSQL_Request_t* req) {
  char const* name = req->table;
  char const* dot = std::strchr(name, '.');
  if (!dot || dot == name || dot[1] != 'V') return nullptr;
  size_t prefix = static_cast<size_t>(dot - name);
  char const* rest = dot + 2;
  size_t restLength = std::strlen(rest);
  if (restLength == 0 || restLength > 31 || prefix + 1 + restLength > 63) return nullptr;
  char plain[64];
  std::snprintf(plain, sizeof plain, "%.*s.%s", static_cast<int>(prefix), name, rest);
  req->rawTableName = 1;
  return catalog->GetTable(plain);
}

// A table the catalog does not describe, made for one request: its columns are learnt from
// the request's own filters and results and die with it, so nothing a client names reaches
// the catalog that every other request builds from.
WSQL_Table* requestTable(char const* name) {
  auto* table = new WSQL_Table(name, name, "DynamicObject");
  table->setDynamic(true);
  return table;
}

}  // namespace

WSQL_Column* WSQL_Request::_unknownColumn = &unknownColumnPlaceholder;

// ---------------------------------------------------------------------------------------
// Registry.

int WSQL_Request::persistedAlive() { return persistedCount.load(); }

void WSQL_Request::setScoutPeriod(int seconds) { scoutPeriod = seconds > 0 ? seconds : 60; }
void WSQL_Request::setRequestExpiry(int seconds) { requestExpiry = seconds; }

int WSQL_Request::initialize() {
  ZWB_TRACE_FUNC("zwbreq");
  pthread_mutex_lock(&requestListMutex);
  listing = true;
  pthread_mutex_lock(&requestListTimer.mutex);
  requestListTimer.code = 0;
  requestListTimer.posted = 0;
  pthread_mutex_unlock(&requestListTimer.mutex);
  registryUp = true;
  const char* limit = PLT1_GetEnv("ZWB_MAX_PERSISTED", nullptr);
  maxPersisted = limit ? std::max(1, std::atoi(limit)) : 4096;
  const char* perUser = PLT1_GetEnv("ZWB_MAX_PERSISTED_PER_USER", nullptr);
  maxPersistedPerUser = perUser ? std::max(1, std::atoi(perUser)) : 64;
  if (const char* expiry = PLT1_GetEnv("ZWB_REQUEST_EXPIRY", nullptr)) {
    requestExpiry = std::atoi(expiry);
    ZWB_TRACE(TRX1_STATE, "Request expiry interval set to %d seconds", requestExpiry.load());
  }
  int rc = pthread_create(&requestListThreadID, nullptr, deleteExpiredRequests, nullptr);
  scoutRunning = rc == 0;
  pthread_mutex_unlock(&requestListMutex);
  return rc;
}

void WSQL_Request::describe(char* out, unsigned size) const {
  out[0] = '\0';
  if (!describeOn()) return;
  std::snprintf(out, size, "%s %.16s[%.16s] (%p) %d", reqTable ? reqTable->TableName() : "",
                userid, clientAddr, static_cast<const void*>(this), reqHandle);
}

void* WSQL_Request::deleteExpiredRequests(void*) {
  ZWB_TRACE_FUNC("zwbreq");
  int rc = 0;
  uint32_t code = 0;
  char text[160];
  for (;;) {
    PLT1_Time deadline = inSeconds(scoutPeriod);
    rc = zbxvmtwf(&requestListTimer, &code, &deadline);
    if (rc != ETIMEDOUT || code != 0) break;
    ZWB_TRACE(TRX1_STATE, "Scouting for expired requests - Wakeup at %d/%d rc=%d code=%d",
              nowSeconds(), static_cast<int>(deadline.seconds), rc, code);
    pthread_mutex_lock(&requestListMutex);
    tPassHoldsRegistry = true;
    int now = nowSeconds();
    std::vector<WSQL_Request*> expired;  // deleted after the walk, as in terminate()
    {
      for (WSQL_Request* req = firstListed(); req; req = nextListed(req)) {
        req->describe(text, sizeof text);
        if (!req->isPersisted()) {
          ZWB_TRACE(TRX1_DETAIL, "Skipping Non-Persisted Request %s", text);
        } else if (!req->hasExpired(now)) {
          ZWB_TRACE(TRX1_DETAIL, "Skipping Non-Expired Persist Request %s", text);
        } else if (!req->isActive()) {
          ZWB_TRACE(TRX1_STATE, "Deleting Expired Persist Request %s", text);
          expired.push_back(req);
        } else if (!(req->reqType & WSQL_REQ_ASYNC)) {
          ZWB_TRACE(TRX1_STATE, "Skipping Active Expired Persist Request %s", text);
        } else {
          pthread_mutex_lock(&req->doneEvent.mutex);
          if (req->reqFlags & WSQL_FLAG_WAITING) {
            ZWB_TRACE(TRX1_STATE, "Signal Cancel Persist Request status=>%d %s", WSQL_CANCELLED,
                      text);
            req->runCancelled_.store(true);
            req->reqFlags &= ~WSQL_FLAG_PERSISTED;
            zwbEventPostLocked(&req->doneEvent, WSQL_CANCELLED);
          } else {
            ZWB_TRACE(TRX1_STATE, "Skipping Active Expired Persist Asynch Request %s", text);
          }
          pthread_mutex_unlock(&req->doneEvent.mutex);
        }
      }
    }
    for (WSQL_Request* req : expired) {
      req->Done(0);
      delete req;
    }
    tPassHoldsRegistry = false;
    pthread_mutex_unlock(&requestListMutex);
  }
  ZWB_TRACE(TRX1_STATE, "Signal received: exiting rc=%d code=%d", rc, code);
  return nullptr;
}

WSQL_Request* WSQL_Request::firstListed() {
  std::lock_guard<std::mutex> lock(requestLinks);
  return listHead;
}

WSQL_Request* WSQL_Request::nextListed(const WSQL_Request* req) {
  std::lock_guard<std::mutex> lock(requestLinks);
  return req->listedNext_;
}

bool WSQL_Request::anyActiveRequest() {
  pthread_mutex_lock(&requestListMutex);
  bool active = false;
  for (WSQL_Request* req = firstListed(); req; req = nextListed(req)) {
    if (req->isActive()) {
      active = true;
      break;
    }
  }
  pthread_mutex_unlock(&requestListMutex);
  return active;
}

int WSQL_Request::watchRun(void* request) {
  auto* req = static_cast<WSQL_Request*>(request);
  if (req->runCancelled_.load()) return 1;
  WSQL_HttpServer* context = req->server;
  return context != nullptr && context->clientGone() ? 1 : 0;
}

int WSQL_Request::terminate() {
  ZWB_TRACE_FUNC("zwbreq");
  pthread_mutex_lock(&requestListMutex);
  bool up = registryUp;
  registryUp = false;
  pthread_mutex_unlock(&requestListMutex);
  if (!up) return 0;
  if (scoutRunning) {
    zwbEventPost(&requestListTimer, 1);
    pthread_join(requestListThreadID, nullptr);
    scoutRunning = false;
  }
  char text[160];
  bool activeSeen = false;
  // Deleted once the walk is over: a request deleted during it would be found for removal
  // behind every one deleted before it (they stay in the list while it is walked).
  std::vector<WSQL_Request*> inactive;
  pthread_mutex_lock(&requestListMutex);
  tPassHoldsRegistry = true;
  {
    for (WSQL_Request* req = firstListed(); req; req = nextListed(req)) {
      req->describe(text, sizeof text);
      if (req->reqType & WSQL_REQ_ASYNC) {
        pthread_mutex_lock(&req->doneEvent.mutex);
        if (req->reqFlags & WSQL_FLAG_WAITING) {
          ZWB_TRACE(TRX1_STATE, "Signal Cancel status=>%d %s", WSQL_CANCELLED, text);
          req->runCancelled_.store(true);
          req->reqFlags &= ~WSQL_FLAG_PERSISTED;
          req->reqFlags |= WSQL_FLAG_TERM_WAIT;
          zwbEventPostLocked(&req->doneEvent, WSQL_CANCELLED);
          pthread_mutex_unlock(&req->doneEvent.mutex);
          ZWB_TRACE(TRX1_STATE, "Wait on request cancel to Complete %s", text);
          uint32_t code = 0;
          PLT1_Time deadline = inSeconds(1);
          int rc = zbxvmtwf(&requestListTimer, &code, &deadline);
          ZWB_TRACE(TRX1_STATE, "Request cancel wait Completed rc=%d code=%d. %s", rc, code,
                    text);
          continue;
        }
        pthread_mutex_unlock(&req->doneEvent.mutex);
      }
      if (req->isPersisted() && !req->isActive()) {
        ZWB_TRACE(TRX1_STATE, "Deleting Inactive Persist Request %s", text);
        inactive.push_back(req);
        continue;
      }
      if (req->isPersisted()) {
        ZWB_TRACE(TRX1_STATE, "Skipping Active Persist Request %s", text);
      } else {
        ZWB_TRACE(TRX1_STATE, "Skipping Active Request %s", text);
      }
      activeSeen = true;
    }
  }
  for (WSQL_Request* req : inactive) {
    req->Done(0);
    delete req;
  }
  tPassHoldsRegistry = false;
  pthread_mutex_unlock(&requestListMutex);
  if (ZWB_TRACE_ON(TRX1_STATE) && ZWB_TRACE_ON(TRX1_DETAIL)) {
    if (activeSeen) {
      ZWB_TRACE(TRX1_STATE, "Waiting %d seconds for Active Request(s) to complete", 10);
    } else {
      ZWB_TRACE(TRX1_STATE, "Yielding requestList");
    }
  }
  // The wait also ends once no request is active any more (the stop ends their statements).
  PLT1_Time deadline = inSeconds(activeSeen ? 10 : 0);
  for (;;) {
    PLT1_Time slice{};
    PLT1_GetTime(&slice);
    slice.nanoseconds += 100000000;
    if (slice.nanoseconds >= 1000000000) {
      slice.nanoseconds -= 1000000000;
      ++slice.seconds;
    }
    bool last = slice.seconds > deadline.seconds ||
                (slice.seconds == deadline.seconds && slice.nanoseconds >= deadline.nanoseconds);
    uint32_t code = 0;
    int rc = zbxvmtwf(&requestListTimer, &code, last ? &deadline : &slice);
    if (last || (rc == 0 && code == 4) || !anyActiveRequest()) break;
  }

  pthread_mutex_lock(&requestListMutex);
  {
    for (WSQL_Request* req = firstListed(); req; req = nextListed(req)) {
      ZWB_TRACE(TRX1_DETAIL, "Active Request detected (%p) %d a=%d p=%d",
                static_cast<void*>(req), req->reqHandle, req->isActive(), req->isPersisted());
    }
  }
  // The list stays for the life of the process: the service threads go on making and
  // deleting requests until their HTTP servers are deleted, which the stop does after this
  // termination.
  pthread_mutex_unlock(&requestListMutex);
  return 0;
}

int WSQL_ConfigureServerId() {
  ZWB_TRACE_BLOCK("zwbreq");
  const char* text = PLT1_GetEnv("ZWB_SERVER_ID", "");
  const std::size_t length = std::strlen(text);
  const unsigned id = length == 0 ? 0 : static_cast<unsigned>(std::atoi(text));
  if (length > 2 || std::strspn(text, "0123456789") != length || RGY1_SetServerId(id) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Error : ZWB_SERVER_ID \"%s\" is not a number from 0 to %u", text,
              RGY1_MAX_SERVER_ID);
    return 6;
  }
  ZWB_TRACE(TRX1_STATE, "Server id %u", id);
  return 0;
}

unsigned WSQL_ResumeOwner(unsigned handle) {
  const unsigned own = RGY1_ServerId();
  const unsigned owner = RGY1_AliasServer(handle);
  return own != 0 && owner != 0 && owner != own ? owner : 0;
}

void WSQL_ReportOwnerGone(WSQL_HttpServer* server, unsigned handle, unsigned owner,
                          const char* cause) {
  ZWB_TRACE_BLOCK("zwbreq");
  ZWB_TRACE(TRX1_ERROR, "Resume of request %u held by server %u not answered: %s", handle, owner,
            cause);
  char message[96];
  std::snprintf(message, sizeof message, "Request %u is held by server %u, which is gone.", handle,
                owner);
  server->setRequestError(false, message, nullptr, 0);
  server->setErrorCause(cause);
}

WSQL_Request* WSQL_Request::locateRequest(unsigned handle, WSQL_HttpServer* context,
                                          WSQL_Request_t* call, int* status) {
  ZWB_TRACE_FUNC("zwbreq");
  *status = 0;
  WSQL_Request* found = nullptr;
  pthread_mutex_lock(&requestListMutex);
  void* object = nullptr;
  if (RGY1_ConvertAlias(handle, &object) == 0) found = static_cast<WSQL_Request*>(object);
  // A request that another call is using is not handed out twice.
  if (found && found->isActive()) found = nullptr;
  if (found) {
    found->server = context;
    found->reqFlags |= WSQL_FLAG_ACTIVE;
  }
  pthread_mutex_unlock(&requestListMutex);
  if (!found) {
    // Another server's handle is never answered by a new request here: the client would take
    // that for its own request going on.
    if (unsigned owner = WSQL_ResumeOwner(handle); owner != 0) {
      WSQL_ReportOwnerGone(context, handle, owner, "this server does not hold the request");
      *status = 8;
    }
    return nullptr;
  }
  // Active now, so the scout leaves it alone while the gate logs on.
  int rc = found->admit(call, true);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Resume of request %u refused, status %d", handle, rc);
    found->deactiveRequest();
    *status = rc;
    return nullptr;
  }
  return found;
}

void WSQL_Request::giveBack() {
  // The secondary statement ran once, for the call that made the request; its text belonged
  // to that call.
  auxSelect.reset();
  if (sqlSelect && sqlSelect->CurrentState() != DS_SQLRequest::SQL_IDLE) {
    Done(0);
    sqlSelect.reset(new DS_SQLSelect(reqHub, reqSQL.data()));
  }
}

void WSQL_Request::deactiveRequest() {
  if (isPersisted()) giveBack();
  reqFlags &= ~WSQL_FLAG_ACTIVE;
}

long WSQL_Request::Exit(long status, void* parm) {
  ZWB_TRACE_BLOCK("zwbreq");
  auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parm));
  XCP1_Guard("zwbreq", __LINE__, "Request Exit Abend", 0, [&] {
    // Posted with the registry's lock held: the handle's release, which comes first in the
    // destructor, waits for it, so an exit never posts to a request that is being destroyed.
    struct Post {
      long status;
      uint32_t handle;
      bool posted;
    } post{status, handle, false};
    auto visit = [](void* object, void* context) {
      auto* p = static_cast<Post*>(context);
      auto* req = static_cast<WSQL_Request*>(object);
      if (!req) return;
      ZWB_TRACE(TRX1_STATE, "Signal request status=%d %s %.16s[%.16s] (%p) %d",
                static_cast<int>(p->status), req->reqTable ? req->reqTable->TableName() : "",
                req->userid, req->clientAddr, object, p->handle);
      zwbEventPost(&req->doneEvent, static_cast<uint32_t>(p->status));
      p->posted = true;
    };
    if (RGY1_VisitAlias(handle, visit, &post) != 0 || !post.posted) {
      ZWB_TRACE(TRX1_ERROR, "Request Exit alias %d object(%p) != parm(%p) reqStatus %d",
                handle, static_cast<void*>(nullptr), parm, static_cast<int>(status));
    }
    return 0;
  });
  return 0;
}

WSQL_Request::WSQL_Request(WSQL_Hub* hub, WSQL_HttpServer* context)
    : reqHub(hub), server(context) {
  ZWB_TRACE_FUNC("zwbreq");
  setExpiry();
  RGY1_ReserveAlias(&reqHandle, this);
  reqFlags |= WSQL_FLAG_ACTIVE;
  if (listing.load()) {
    std::lock_guard<std::mutex> lock(requestLinks);
    listedPrev_ = listTail;
    (listTail ? listTail->listedNext_ : listHead) = this;
    listTail = this;
    listed_ = true;
  }
}

WSQL_Request::~WSQL_Request() {
  ZWB_TRACE_FUNC("zwbreq");
  reqFlags &= ~WSQL_FLAG_ACTIVE;
  RGY1_ReleaseAlias(reqHandle);
  if (reqType & WSQL_REQ_ASYNC) {
    ZWB_TRACE(TRX1_DETAIL, "Get lock request (%p) %d", static_cast<void*>(this), reqHandle);
    pthread_mutex_lock(&doneEvent.mutex);
    if (reqFlags & WSQL_FLAG_TERM_WAIT) {
      reqFlags &= ~WSQL_FLAG_TERM_WAIT;
      ZWB_TRACE(TRX1_STATE, "Signal term wait (%p) %d", static_cast<void*>(this), reqHandle);
      zwbEventPost(&requestListTimer, 4);
    }
    pthread_mutex_unlock(&doneEvent.mutex);
    ZWB_TRACE(TRX1_DETAIL, "Rel lock request (%p) %d", static_cast<void*>(this), reqHandle);
  }
  // The scout and termination walk the list under the registry mutex and read the requests
  // they meet: a request leaves the list only while no such pass runs (or from within it).
  if (listed_) {
    auto unlink = [this] {
      std::lock_guard<std::mutex> lock(requestLinks);
      (listedPrev_ ? listedPrev_->listedNext_ : listHead) = listedNext_;
      (listedNext_ ? listedNext_->listedPrev_ : listTail) = listedPrev_;
      listed_ = false;
    };
    if (tPassHoldsRegistry) {
      unlink();
    } else {
      pthread_mutex_lock(&requestListMutex);
      unlink();
      pthread_mutex_unlock(&requestListMutex);
    }
  }
  if (countsPersisted_) {
    persistedCount.fetch_sub(1);
    std::lock_guard<std::mutex> guard(persistedByMutex);
    auto it = persistedBy->find(persistKey_);
    if (it != persistedBy->end() && --it->second <= 0) persistedBy->erase(it);
  }
  auxSelect.reset();
  sqlSelect.reset();
  ownedTable_.reset();
  if (reqType & WSQL_REQ_ASYNC) zwbEventDestroy(&doneEvent);
}

WSQL_RequestLease::WSQL_RequestLease(WSQL_RequestLease&& other) noexcept
    : request_(other.request_), status_(other.status_), keepWhenFailed_(other.keepWhenFailed_) {
  other.request_ = nullptr;
}

WSQL_RequestLease& WSQL_RequestLease::operator=(WSQL_RequestLease&& other) noexcept {
  if (this != &other) {
    end();
    request_ = other.request_;
    status_ = other.status_;
    keepWhenFailed_ = other.keepWhenFailed_;
    other.request_ = nullptr;
  }
  return *this;
}

bool WSQL_RequestLease::deletes() const {
  return request_ != nullptr && !(request_->isPersisted() && (status_ == 0 || keepWhenFailed_));
}

void WSQL_RequestLease::end() {
  if (request_ == nullptr) return;
  bool remove = deletes();
  WSQL_Request* request = release();
  if (!remove) {
    request->deactiveRequest();
    return;
  }
  request->Done(status_);
  delete request;
}

void WSQL_Request::endAfterReply(void* object) {
  auto* request = static_cast<WSQL_Request*>(object);
  WSQL_RequestLease lease(request);
  lease.setStatus(request->endStatus_);
}

int WSQL_Request::RunOrResume(WSQL_Hub* hub, WSQL_HttpServer* server, WSQL_Request_t* record,
                              const char* action, WSQL_RunOptions options, Work work,
                              void* context) {
  ZWB_TRACE_FUNC("zwbreq");
  // The request before this one of the same reply (an embedded request) ends first.
  if (server != nullptr) server->runDeferred();
  WSQL_RequestLease lease;
  bool resumed = false;
  if (options.resume && record->handle != nullptr) {
    unsigned handle = static_cast<unsigned>(std::strtoul(record->handle, nullptr, 10));
    int refused = 0;
    lease = WSQL_RequestLease(locateRequest(handle, server, record, &refused));
    // Refused by the access gate: the fault is set and the request stays its owner's.
    if (refused != 0) return refused;
    resumed = static_cast<bool>(lease);
    if (resumed && options.keepFailedResume) lease.keepWhenFailed();
  }
  int status = 0;
  if (!lease) {
    lease = WSQL_RequestLease(new (std::nothrow) WSQL_Request(hub, server));
    if (!lease) return 7;
    status = lease->InitReq(record, action);
    if (status == 0) status = lease->Start();
  }
  if (status == 0) status = work(context, lease.get(), resumed);
  lease.setStatus(status);
  // A request that only read and is not kept ends once the reply has left, so the client does
  // not wait for its statements to be dropped. One that is kept goes back to the registry
  // before: the client may resume it as soon as it has the reply. One that wrote, or waits for
  // a completion, ends as before.
  constexpr uint32_t kEndsNow =
      WSQL_REQ_INSERT | WSQL_REQ_DELETE | WSQL_REQ_UPDATE | WSQL_REQ_ASYNC;
  if (server != nullptr && lease.deletes() && (lease->getType() & kEndsNow) == 0) {
    lease->endStatus_ = status;
    server->deferUntilSent(&WSQL_Request::endAfterReply, lease.release());
  }
  return status;
}

void WSQL_Request::setExpiry() {
  ZWB_TRACE_BLOCK("zwbreq");
  _expiry = nowSeconds() + requestExpiry;
  ZWB_TRACE(TRX1_STATE, "_expiry set to %d", _expiry.load());
}

int WSQL_Request::Done(int status) {
  if (auxSelect) {
    WSQL_LockGuard guard(auxSelect.get());
    auxSelect->close();
    auxSelect->drop();
  }
  if (sqlSelect) {
    WSQL_LockGuard guard(sqlSelect.get());
    if (sqlSelect->CurrentState() == DS_SQLRequest::SQL_OPEN && status != WSQL_CANCELLED) {
      sqlSelect->close();
    }
    sqlSelect->drop();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Building.

int WSQL_Request::appendSQL(const char* format, ...) {
  if (sqlFull_) return WSQL_NO_ROOM;
  // Most pieces are short: formatted once into the stack, longer ones again at their size.
  char piece[256];
  va_list args;
  va_list again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  size_t used = reqSQL.size();
  if (n < 0 || used + static_cast<size_t>(n) >= static_cast<size_t>(WSQL_SQL_CAPACITY)) {
    va_end(again);
    sqlFull_ = true;
    return WSQL_NO_ROOM;
  }
  if (static_cast<size_t>(n) < sizeof piece) {
    reqSQL.append(piece, static_cast<size_t>(n));
  } else {
    reqSQL.resize(used + static_cast<size_t>(n));
    // Writes the n characters and the terminator that the string keeps after them.
    std::vsnprintf(reqSQL.data() + used, static_cast<size_t>(n) + 1, format, again);
  }
  va_end(again);
  return 0;
}

// Writes a value as a literal: unquoted when `numeric` and it is a number, else between
// quote characters with each quote inside doubled.
int WSQL_Request::appendText(const char* text, size_t length) {
  if (sqlFull_) return WSQL_NO_ROOM;
  if (reqSQL.size() + length >= static_cast<size_t>(WSQL_SQL_CAPACITY)) {
    sqlFull_ = true;
    return WSQL_NO_ROOM;
  }
  reqSQL.append(text, length);
  return 0;
}

int WSQL_Request::appendLiteral(const char* value, char quote, bool numeric) {
  if (!value) value = "";
  if (numeric && isNumber(value)) return appendText(value, std::strlen(value));
  if (appendText(&quote, 1)) return WSQL_NO_ROOM;
  // Runs between quotes are appended whole, each quote inside doubled.
  for (const char* p = value;;) {
    const char* q = std::strchr(p, quote);
    size_t run = q ? static_cast<size_t>(q - p) + 1 : std::strlen(p);
    if (appendText(p, run)) return WSQL_NO_ROOM;
    if (!q) break;
    if (appendText(&quote, 1)) return WSQL_NO_ROOM;
    p = q + 1;
  }
  return appendText(&quote, 1);
}

namespace {

// Why free SQL names no table the request can answer for.
const char* statementWithoutTable(const char* sql) {
  while (*sql == ' ' || *sql == '\t' || *sql == '\r' || *sql == '\n' || *sql == '(') ++sql;
  for (const char* word : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
    size_t n = std::strlen(word);
    if (strncasecmp(sql, word, n) == 0 && !std::isalnum(static_cast<unsigned char>(sql[n]))) {
      return "the statement names no table after FROM, INTO or UPDATE";
    }
  }
  return "only SELECT, INSERT, UPDATE and DELETE statements are accepted";
}

}  // namespace

const char* WSQL_Request::filterOper(char* op) {
  static const struct {
    const char* word;
    const char* sql;
  } kOps[] = {{"EQ", "="}, {"NE", "<>"},   {"GE", ">="},  {"LE", "<="},    {"LT", "<"},
              {"GT", ">"}, {"AND", "AND"}, {"OR", "OR"},  {"LIKE", "LIKE"}};
  if (!op) return "";
  for (const auto& o : kOps) {
    if (WSQL_CaseCompare(op, o.word) == 0) return o.sql;
  }
  return "";
}

WSQL_Table* WSQL_Request::CreateHistoricalTable(WSQL_Table* table) {
  auto* copy = new WSQL_Table(*table);
  auto* column = new WSQL_Column("WRITETIME", "Write_Time", false);
  column->SetType(DBQ1_T_CHAR);
  copy->InsertColumn(column);
  return copy;
}

void WSQL_Request::adoptTable(WSQL_Table* table) {
  ownedTable_.reset(table);
  reqTable = table;
}

WSQL_Table* WSQL_Request::ownTable() {
  if (reqTable && !ownedTable_) adoptTable(new WSQL_Table(*reqTable));
  return reqTable;
}

int WSQL_Request::InitReq(WSQL_Request_t* req, const char* action) {
  ZWB_TRACE_BLOCK("zwbreq");
  return XCP1_Guard("zwbreq", __LINE__, "Abend detected creating Client Request", WSQL_FAULT, [&] {
    WSQL_Catalog* catalog = WSQL_GetCatalog();
    ZWB_TRACE(TRX1_STATE, "req->methods = %#.08X", req->methods);
    char const* name = req->table ? req->table : "";
    // A statement sent without a table answers on the table it names first (a table of the
    // request's own when the catalog does not know it), so its result columns are written
    // by attribute name where the catalog knows them and by column name otherwise. Table names
    // are at most 63 characters.
    std::string derived;
    bool fromSql =
        !*name && req->sql && DBQ1_StatementTable(req->sql, &derived) && derived.size() < 64;
    if (fromSql) name = derived.c_str();
    bool byObject = (req->methods & WSQL_QX_GET) && (req->elements & WSQL_ELEM_OBJECT);
    // The get-method setup's table, where it looked the same name up the same way.
    WSQL_Table* table =
        byObject == ((req->elements & WSQL_ELEM_OBJECT) != 0) ? req->catalogTable : nullptr;
    if (!table && catalog) {
      if (byObject) {
        table = catalog->GetTableByObject(name);
      } else {
        table = catalog->GetTable(name);
        if (!table && req->table && *req->table) table = lookupVTable(catalog, req);
      }
    }
    ownedTable_.reset();
    reqTable = table;
    if (!table && *name && (fromSql || req->columnCount != 0) && !byObject) {
      adoptTable(requestTable(name));
    }
    reqInfo = req;
    reqType = req->options;
    std::memcpy(userid, req->userid, sizeof userid);
    std::memcpy(password, req->password, sizeof password);
    std::memcpy(clientAddr, req->clientAddr, sizeof clientAddr);
    std::memcpy(owner_, req->userid, sizeof owner_);
    if (req->elements & WSQL_ELEM_PERSIST) {
      // Each persisted request is kept until it expires, so their number is bounded in all
      // and per client: beyond it one client could take every slot or exhaust the process.
      bool open = reqHub->getValidate() == WSQL_VALIDATE_NO;
      char const* key = open ? req->clientAddr : req->userid;
      std::string owner(key, strnlen(key, 16));
      if (persistedCount.fetch_add(1) >= maxPersisted.load()) {
        persistedCount.fetch_sub(1);
        ZWB_TRACE(TRX1_ERROR, "Persisted request refused: %d requests are already persisted",
                  maxPersisted.load());
        reportError(server, false, "Too many persisted requests.", nullptr);
        return WSQL_NO_ROOM;
      }
      {
        std::lock_guard<std::mutex> guard(persistedByMutex);
        int& count = (*persistedBy)[owner];
        if (count >= maxPersistedPerUser.load()) {
          if (count == 0) persistedBy->erase(owner);
          persistedCount.fetch_sub(1);
          ZWB_TRACE(TRX1_ERROR, "Persisted request refused: '%s' already has %d", owner.c_str(),
                    maxPersistedPerUser.load());
          reportError(server, false, "Too many persisted requests for this user.", nullptr);
          return WSQL_NO_ROOM;
        }
        ++count;
      }
      persistKey_ = std::move(owner);
      countsPersisted_ = true;
      reqFlags |= WSQL_FLAG_PERSISTED;
      reqType |= WSQL_REQ_ASYNC;
      if (req->filterCount > 0 || req->valueCount > 0) reqType |= WSQL_REQ_MARKERS;
    }
    if (reqType & WSQL_REQ_ASYNC) {
      zwbEventInit(&doneEvent);
      exitRecord.kind = DBQ1_EXIT_KIND;
      exitRecord.routine = &WSQL_Request::Exit;
      // The exit names its request by handle, never by address.
      exitRecord.parm = reinterpret_cast<void*>(static_cast<uintptr_t>(reqHandle));
    }
    if (!reqTable) {
      ZWB_TRACE(TRX1_ERROR, "Unable to find table/object %s", name);
      reportError(server, true, "Invalid object name", *name ? name : nullptr);
      if (server && !*name && req->sql) server->setErrorCause(statementWithoutTable(req->sql));
      return WSQL_NOT_FOUND;
    }
    if (req->history) {
      adoptTable(CreateHistoricalTable(reqTable));
    }
    char const* act = action ? action : "";
    // An operator the request language does not know is refused, never left out of the
    // statement; an insert takes its filters as values.
    for (int i = 0;
         WSQL_CaseCompare(act, "insert") != 0 && i < req->filterCount && i < WSQL_MAX_FILTERS;
         ++i) {
      char* oper = req->filters[i].oper;
      if (oper && !*filterOper(oper)) {
        ZWB_TRACE(TRX1_ERROR, "Unknown filter operator %s on %s", oper,
                  req->filters[i].attribute ? req->filters[i].attribute : "");
        std::string detail = std::string(oper) + ": use EQ, NE, LT, LE, GT, GE or LIKE";
        reportError(server, true, "Invalid filter operator", detail.c_str());
        return WSQL_NOT_FOUND;
      }
    }
    int rc;
    if (WSQL_CaseCompare(act, "insert") == 0) {
      rc = buildInsertSQL(req);
      if (rc == 0) reqType |= WSQL_REQ_INSERT;
    } else if (WSQL_CaseCompare(act, "delete") == 0) {
      rc = buildDeleteSQL(req);
      if (rc == 0) reqType |= WSQL_REQ_DELETE;
    } else if (WSQL_CaseCompare(act, "update") == 0) {
      rc = buildUpdateSQL(req);
      if (rc == 0) reqType |= WSQL_REQ_UPDATE;
    } else {
      rc = buildSQL(req);
      if (rc == 0) reqType |= WSQL_REQ_SELECT;
    }
    if (rc == 0) {
      // The statement keeps a pointer to the text, which no longer changes: it holds just
      // the statement from here on (a persisted request keeps it for its whole life).
      reqSQL.shrink_to_fit();
      sqlSelect.reset(new DS_SQLSelect(reqHub, reqSQL.data()));
      sqlSelect->setWatch(&WSQL_Request::watchRun, this);
      parseResults = req->parseResults;
      if ((reqType & WSQL_REQ_AUX) && req->subSql) {
        auxSelect.reset(new DS_SQLSelect(reqHub, req->subSql));
        auxSelect->setWatch(&WSQL_Request::watchRun, this);
      }
    }
    return rc;
  });
}

namespace {

// The hub's own server in AT lists: its node id when the service runs hosted in the hub
// process and the host's record does not say otherwise, else "*HUB".
char const* ownNodeName(WSQL_Hub* hub) {
  char const* node = hub->getNodeID();
  return hub->inHubProcess() && node ? node : "*HUB";
}

bool isRemote(WSQL_Request_t* req, WSQL_Hub* hub) {
  return req->thrunode && *req->thrunode &&
         (!hub->getNodeID() || std::strcmp(req->thrunode, hub->getNodeID()) != 0);
}

}  // namespace

int WSQL_Request::buildSQL(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  reqSQL.clear();
  sqlFull_ = false;
  if (req->sql) {
    size_t length = std::strlen(req->sql);
    if (length >= static_cast<size_t>(WSQL_SQL_CAPACITY)) {
      ZWB_TRACE(TRX1_ERROR, "Error: Pre-built SQL length (%d chars) exceeds maximum of %d",
                static_cast<int>(length), WSQL_SQL_CAPACITY);
      return 7;
    }
    reqSQL.assign(req->sql, length);
    ownTable()->setDynamic(true);
    ZWB_TRACE(TRX1_DETAIL, "Using pre-built SQL: %s", reqSQL.c_str());
    return 0;
  }
  char quote = (req->options & WSQL_REQ_SINGLE_QUOTE) ? '\'' : '"';
  int rc = appendSQL("SELECT ");
  ZWB_TRACE(TRX1_DETAIL, "%s[%s]", reqTable->TableName(), reqTable->ObjectName());
  // A refusal (5) wins over text that did not fit (7); once the text is full every further
  // piece is refused by appendSQL, so the parts need not know of each other's status.
  int columns = writeColumns(req);
  if (columns == 5) return 5;
  int source = writeSource(req, quote);
  if (source == 5) return 5;
  if (rc == 0) rc = columns != 0 ? columns : source;
  if (rc == 0) rc = writeConditions(req, quote);
  if (rc == 0) ZWB_TRACE(TRX1_DETAIL, "Using SQL: %s", reqSQL.c_str());
  return rc;
}

int WSQL_Request::writeColumns(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  int rc = 0;
  bool wrote = false;
  auto writeName = [&](char const* column) {
    if (rc == 0) rc = appendSQL("%s%s", wrote ? "," : "", column);
    wrote = true;
  };
  if (req->columnCount == 0) {
    LinkedListIter it(reqTable->Columns());
    while (auto* c = static_cast<WSQL_Column*>(it.Next())) {
      if (!c->Hidden()) writeName(c->ColName());
    }
  } else {
    for (uint32_t i = 0; i < req->columnCount && i < WSQL_MAX_COLUMNS; ++i) {
      char const* entry = req->columns[i];
      if (!entry) continue;
      if (req->attrNames) {
        WSQL_Column* c = reqTable->GetAttr(entry);
        if (!c) {
          ZWB_TRACE(TRX1_STATE, "attribute '%s' not found excluded from select for table '%s'",
                    entry, reqTable->TableName());
          continue;
        }
        writeName(c->ColName());
      } else if (!isSqlName(entry)) {
        reportError(server, true, "Invalid column name", entry);
        return 5;
      } else {
        writeName(entry);
      }
    }
  }
  if (!wrote) {
    reportError(server, true, "No valid attributes found for object", reqTable->ObjectName());
  }
  return rc;
}

int WSQL_Request::writeSource(WSQL_Request_t* req, char quote) {
  ZWB_TRACE_BLOCK("zwbreq");
  char const* table = req->rawTableName ? req->table : reqTable->TableName();
  if (!isSqlName(table)) {
    reportError(server, true, "Invalid object name", table);
    return 5;
  }
  int rc = 0;
  bool where = req->parmaCount + req->filterCount >= 1;
  bool remote = isRemote(req, reqHub);
  auto writeFrom = [&](bool away) {
    if (rc) return;
    if (away) {
      rc = appendSQL(" FROM %s AT (", table);
      if (!rc) rc = appendLiteral(req->thrunode, quote, false);
      if (!rc) rc = appendSQL(") %s %s", req->history ? "HISTORY()" : "", where ? "WHERE " : "");
    } else {
      rc = appendSQL(" FROM %s%s%s ", table, req->history ? " HISTORY()" : "",
                     where ? " WHERE" : "");
    }
  };
  if (std::strncmp(reqTable->TableName(), "Q9SRV.", 6) == 0) {
    writeFrom(remote);
  } else if (!(req->options & WSQL_REQ_ALL_TARGETS)) {
    Node* node = nullptr;
    bool offline = false;
    if (req->target && *req->target && !(req->thrunode && *req->thrunode)) {
      WSQL_LockGuard guard(reqHub->getCacheLock());
      node = reqHub->lookupCachedNode(req->target);
      if (node && *node->getThrunode() && std::strcmp(node->getThrunode(), node->getName()) != 0) {
        reqHub->refreshCachedNodeStatus("*ALL_TRV");
        node = reqHub->lookupCachedNode(node->getThrunode());
      }
      if (node && *node->getThrunode()) {
        ZWB_TRACE(TRX1_STATE, "thruNode->name     = %s", node->getName());
        ZWB_TRACE(TRX1_STATE, "thruNode->thrunode = %s", node->getThrunode());
        // A copy: the node may leave the cache once the cache lock is released.
        std::snprintf(thrunode_, sizeof thrunode_, "%s", node->getThrunode());
        req->thrunode = thrunode_;
        ZWB_TRACE(TRX1_STATE, "thrunode set to %s", req->thrunode);
        remote = isRemote(req, reqHub);
      }
      offline = node && node->getOnline()[0] == 'N';
    }
    if (offline) {
      reportError(server, false, "Managing system not online", req->thrunode);
      return 5;
    }
    writeFrom(remote);
  } else {
    rc = appendSQL(" FROM %s", table);
    writeEveryServer(req, quote, &rc);
    if (!rc) rc = appendSQL(" %s %s", req->history ? "HISTORY()" : "", where ? "WHERE " : "");
  }
  return rc;
}

int WSQL_Request::writeConditions(WSQL_Request_t* req, char quote) {
  int rc = 0;
  for (int i = 0; rc == 0 && i < req->parmaCount && i < WSQL_MAX_PARMA; ++i) {
    char const* value = req->parma[i].value ? req->parma[i].value : "";
    rc = appendSQL("%s SYSTEM.PARMA(", i == 0 ? "" : " AND");
    if (!rc) rc = appendLiteral(req->parma[i].name, quote, false);
    if (!rc) rc = appendSQL(", ");
    if (!rc) rc = appendLiteral(value, quote, false);
    if (!rc) rc = appendSQL(", %d)", static_cast<int>(std::strlen(value)));
  }
  for (int i = 0; rc == 0 && i < req->filterCount && i < WSQL_MAX_FILTERS; ++i) {
    rc = writeFilter(req, i, quote);
  }
  return rc;
}

void WSQL_Request::writeEveryServer(WSQL_Request_t*, char quote, int* rc) {
  ZWB_TRACE_BLOCK("zwbreq");
  char application[17] = "";
  char const* tableName = reqTable->TableName();
  if (char const* dot = std::strchr(tableName, '.')) {
    // Application names are at most 16 characters; a longer part matches no application.
    size_t n = static_cast<size_t>(dot - tableName);
    if (n < sizeof application) {
      std::memcpy(application, tableName, n);
      application[n] = '\0';
    }
  }
  // The text depends on the application and the quote only, given the node cache: it is
  // kept in the hub and made again when the cache changes. With detail tracing on it is made
  // every time, so that each node's trace line is written.
  char key[sizeof application + 1];
  key[0] = quote;
  std::memcpy(key + 1, application, sizeof application);
  const bool detail = ZWB_TRACE_ON(TRX1_DETAIL);
  if (!detail) {
    PLT1_Time now{};
    PLT1_GetTime(&now);
    const uint64_t version = reqHub->nodeCacheVersion();
    if (auto text = reqHub->findRoutingText(key, version, reqHub->getNodeID(),
                                            static_cast<double>(now.seconds) +
                                                now.nanoseconds / 1e9)) {
      if (*rc == 0) *rc = appendText(text->data(), text->size());
      return;
    }
  }
  int written = 0;
  const size_t start = reqSQL.size();
  WSQL_Hub::RoutingText made;
  {
    WSQL_LockGuard guard(reqHub->getCacheLock());
    Node* all = reqHub->lookupCachedNode("*ALL_TRV");
    if (!all || !all->getNodeList()) {
      made.version = reqHub->nodeCacheVersion();
      made.nodeID = reqHub->getNodeID();
      made.text = std::make_shared<const std::string>();
      if (*rc == 0) reqHub->keepRoutingText(key, std::move(made));
      return;
    }
    reqHub->refreshCachedNodeStatus("*ALL_TRV");
    char const* own = reqHub->getNodeID();
    LinkedListIter it(all->getNodeList());
    while (auto* node = static_cast<Node*>(it.Next())) {
      bool isOwn = own && std::strcmp(node->getName(), own) == 0;
      if (!isOwn && node->getOnline()[0] != 'Y') {
        ZWB_TRACE(TRX1_DETAIL, "target=*all trv node %s offline=%.1s-excluded from AT for table %s",
                  node->getName(), node->getOnline(), tableName);
        continue;
      }
      if (!application[0]) {
        ZWB_TRACE(TRX1_DETAIL,
                  "target=*all trv node %s Appl not specified-excluded from AT for table %s",
                  node->getName(), tableName);
        continue;
      }
      if (!node->lookupNodeAppl(application)) {
        ZWB_TRACE(TRX1_DETAIL,
                  "target=*all trv node %s Appl %s not available-excluded from AT for table %s",
                  node->getName(), application, tableName);
        continue;
      }
      char const* name = isOwn ? ownNodeName(reqHub) : node->getName();
      if (*rc == 0) *rc = appendSQL("%s", written == 0 ? " AT (" : ",");
      if (*rc == 0) *rc = appendLiteral(name, quote, false);
      ++written;
      ZWB_TRACE(TRX1_DETAIL, "target=*all trv node %s added to AT %c%s%c for table %s",
                node->getName(), quote, name, quote, tableName);
    }
    if (written > 0 && *rc == 0) *rc = appendText(") ", 2);
    if (*rc == 0) {
      PLT1_Time refreshed = all->getRefreshTime();
      made.version = reqHub->nodeCacheVersion();
      made.nodeID = own;
      made.refreshes = true;
      made.refreshed = static_cast<double>(refreshed.seconds) + refreshed.nanoseconds / 1e9;
      made.text = std::make_shared<const std::string>(reqSQL, start);
      reqHub->keepRoutingText(key, std::move(made));
    }
  }
}

int WSQL_Request::writeFilter(WSQL_Request_t* req, int i, char quote) {
  ZWB_TRACE_BLOCK("zwbreq");
  WSQL_Filter_t& f = req->filters[i];
  if (!f.attribute) return 0;
  WSQL_Column* column = nullptr;
  if (f.isAttribute) {
    column = reqTable->GetAttr(f.attribute);
    if (column) {
      f.attribute = const_cast<char*>(column->ColName());
      f.isAttribute = 0;
    }
  } else {
    column = reqTable->GetColumn(f.attribute);
  }
  if (!isSqlName(f.attribute)) {
    reportError(server, true, "Invalid column name", f.attribute);
    return WSQL_NOT_FOUND;
  }
  if (!column && req->columnCount == 0) {
    ZWB_TRACE(TRX1_ERROR, "Warning: Filter column %s not found in atr files.", f.attribute);
    column = new WSQL_Column(f.attribute, f.attribute, false);
    column->SetType(DBQ1_T_CHAR);
    ZWB_TRACE(TRX1_DETAIL, "Dynamically added column %s to table %s : type %d", f.attribute,
              reqTable->TableName(), DBQ1_T_CHAR);
    if (ownTable()->AppendColumn(column) != 0) {
      delete column;
      column = nullptr;
    }
  }
  int rc = 0;
  if (i == 0 && req->parmaCount > 0) rc = appendSQL(" AND ");
  char const* joiner = i == 0 ? "" : (req->filterJoin == 0 ? " AND" : " OR");
  if (rc) return rc;
  if (reqType & WSQL_REQ_MARKERS) {
    return appendSQL("%s %s %s ?", joiner, f.attribute, filterOper(f.oper));
  }
  // A filter column the catalog does not know is compared as text.
  int type = column ? DBQ1_BaseType(column->GetType()) : DBQ1_T_CHAR;
  rc = appendSQL("%s %s %s ", joiner, f.attribute, filterOper(f.oper));
  if (rc) return rc;
  if (type == DBQ1_T_NCHAR) {
    rc = appendSQL(" N");
    return rc ? rc : appendLiteral(f.value, quote, false);
  }
  bool quoted = type != DBQ1_T_INTEGER &&
                (type == DBQ1_T_CHAR || (req->columnCount != 0 && (req->methods & WSQL_QX_ACTION)));
  return appendLiteral(f.value, quote, !quoted);
}

namespace {

struct ValueForm {
  char prefix;
  char quote;
};

ValueForm valueForm(WSQL_Table* table, char const* column, char const* value) {
  WSQL_Column* c = table ? table->GetColumn(column) : nullptr;
  int type = c ? DBQ1_BaseType(c->GetType()) : 0;
  ValueForm form{' ', '"'};
  switch (type) {
    case DBQ1_T_USHORT:
    case DBQ1_T_DOUBLE:
    case DBQ1_T_DECIMAL:
    case DBQ1_T_INTEGER:
    case DBQ1_T_SMALLINT:
    case DBQ1_T_FLOAT:
    case DBQ1_T_UINTEGER:
    case DBQ1_T_BINARY:
      form.quote = ' ';
      break;
    case DBQ1_T_NVARCHAR:
    case DBQ1_T_NCHAR:
      form.prefix = 'N';
      break;
    default:
      break;
  }
  if (value && std::strcmp(value, "0") == 0) form.quote = ' ';
  return form;
}

}  // namespace

// Writes prefix, quote, value, quote by the value form; a value that would be unquoted but
// is not a number is quoted with '"'.
int WSQL_Request::appendFormValue(ValueFormArg form, char const* value) {
  if (!value) value = "";
  char quote = form.quote;
  if (quote == ' ' && !isNumber(value)) quote = '"';
  if (appendSQL("%c", form.prefix)) return WSQL_NO_ROOM;
  if (quote == ' ') return appendSQL(" %s ", value);
  return appendLiteral(value, quote, false);
}

int WSQL_Request::buildInsertSQL(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  reqSQL.clear();
  sqlFull_ = false;
  bool fromValues = req->valueCount >= 1;
  int count = fromValues ? req->valueCount : req->filterCount;
  if (!fromValues && req->filterCount < 1) return WSQL_NOT_FOUND;
  count = std::min(count, fromValues ? WSQL_MAX_COLUMNS : WSQL_MAX_FILTERS);
  auto nameOf = [&](int i) -> char const* {
    return fromValues ? req->columns[i] : req->filters[i].attribute;
  };
  auto valueOf = [&](int i) -> char const* {
    return fromValues ? req->values[i] : req->filters[i].value;
  };
  if (!isSqlName(req->table)) {
    reportError(server, true, "Invalid object name", req->table ? req->table : "");
    return WSQL_NOT_FOUND;
  }
  int rc = appendSQL("INSERT INTO %s AT (", req->table);
  if (!rc) rc = appendLiteral(isRemote(req, reqHub) ? req->thrunode : "*HUB", '"', false);
  if (!rc) rc = appendSQL(") (");
  bool primary = std::strncmp(req->table, "Q9SRV.", 6) == 0;
  for (int i = 0; rc == 0 && i < count; ++i) {
    if (!isSqlName(nameOf(i))) {
      reportError(server, true, "Invalid column name", nameOf(i) ? nameOf(i) : "");
      return WSQL_NOT_FOUND;
    }
    WSQL_Column* c = reqTable->GetColumn(nameOf(i));
    if (c) {
      ZWB_TRACE(TRX1_DETAIL, "Column %d: %p %s type: %d", i, static_cast<void*>(c), nameOf(i),
                c->GetType());
    } else if (primary) {
      ZWB_TRACE(TRX1_DETAIL, "Table %s Column %d: %p %s not found.  using default datatype.",
                req->table, i, static_cast<void*>(c), nameOf(i));
    } else {
      ZWB_TRACE(TRX1_DETAIL | TRX1_ERROR,
                "Table %s Column %d: %p %s not found.  using default datatype.", req->table, i,
                static_cast<void*>(c), nameOf(i));
    }
    rc = appendSQL("%c%s", i == 0 ? ' ' : ',', nameOf(i));
  }
  if (!rc) rc = appendSQL(") VALUES(");
  for (int i = 0; rc == 0 && i < count; ++i) {
    char separator = i + 1 < count ? ',' : ' ';
    if (reqType & WSQL_REQ_MARKERS) {
      rc = appendSQL(" ?%c", separator);
    } else {
      ValueForm form = valueForm(reqTable, nameOf(i), valueOf(i));
      rc = appendFormValue({form.prefix, form.quote}, valueOf(i));
      if (!rc) rc = appendSQL("%c", separator);
    }
  }
  if (!rc) rc = appendSQL(")");
  if (rc == 0) ZWB_TRACE(TRX1_DETAIL, "Using SQL: %s", reqSQL.c_str());
  return rc;
}

int WSQL_Request::buildUpdateSQL(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  reqSQL.clear();
  sqlFull_ = false;
  if (req->valueCount < 1) return WSQL_NOT_FOUND;
  if (!isSqlName(req->table)) {
    reportError(server, true, "Invalid object name", req->table ? req->table : "");
    return WSQL_NOT_FOUND;
  }
  bool primary = std::strncmp(req->table, "Q9SRV.", 6) == 0;
  int rc = appendSQL("UPDATE %s ", req->table);
  if (!rc && isRemote(req, reqHub)) {
    rc = appendSQL("AT (");
    if (!rc) rc = appendLiteral(req->thrunode, '"', false);
    if (!rc) rc = appendSQL(") ");
  }
  if (!rc) rc = appendSQL("SET ");
  int count = std::min<int>(req->valueCount, WSQL_MAX_COLUMNS);
  auto traceColumn = [&](char const* name) {
    WSQL_Column* c = reqTable->GetColumn(name);
    if (c) {
      ZWB_TRACE(TRX1_DETAIL, "Column: %s type: %d", name, c->GetType());
    } else if (primary) {
      ZWB_TRACE(TRX1_DETAIL, "Table %s Column %s not found.  using default datatype.",
                req->table, name);
    } else {
      ZWB_TRACE(TRX1_DETAIL | TRX1_ERROR, "Table %s Column %s not found.  using default datatype.",
                req->table, name);
    }
  };
  for (int i = 0; rc == 0 && i < count; ++i) {
    if (!isSqlName(req->columns[i])) {
      reportError(server, true, "Invalid column name", req->columns[i] ? req->columns[i] : "");
      return WSQL_NOT_FOUND;
    }
    traceColumn(req->columns[i]);
    ValueForm form = valueForm(reqTable, req->columns[i], req->values[i]);
    rc = appendSQL("%s = ", req->columns[i]);
    if (!rc) rc = appendFormValue({form.prefix, form.quote}, req->values[i]);
    if (!rc) rc = appendSQL("%c", i + 1 < count ? ',' : ' ');
  }
  int filters = std::min<int>(req->filterCount, WSQL_MAX_FILTERS);
  if (!rc && filters >= 1) rc = appendSQL("WHERE ");
  for (int i = 0; rc == 0 && i < filters; ++i) {
    WSQL_Filter_t& f = req->filters[i];
    if (!isSqlName(f.attribute)) {
      reportError(server, true, "Invalid column name", f.attribute ? f.attribute : "");
      return WSQL_NOT_FOUND;
    }
    ValueForm form = valueForm(reqTable, f.attribute, f.value);
    rc = appendSQL("%s %s ", f.attribute, filterOper(f.oper));
    if (!rc) rc = appendFormValue({form.prefix, form.quote}, f.value);
    if (!rc) rc = appendSQL(" %s", i + 1 < filters ? "AND " : "");
  }
  if (rc == 0) ZWB_TRACE(TRX1_DETAIL, "Using SQL: %s", reqSQL.c_str());
  return rc;
}

int WSQL_Request::buildDeleteSQL(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  reqSQL.clear();
  sqlFull_ = false;
  if (!isSqlName(req->table)) {
    reportError(server, true, "Invalid object name", req->table ? req->table : "");
    return WSQL_NOT_FOUND;
  }
  int filters = std::min<int>(req->filterCount, WSQL_MAX_FILTERS);
  int rc = appendSQL("DELETE FROM %s AT (", req->table);
  if (!rc) rc = appendLiteral(isRemote(req, reqHub) ? req->thrunode : "*HUB", '"', false);
  if (!rc) rc = appendSQL(") %s", filters >= 1 ? "WHERE " : "");
  for (int i = 0; rc == 0 && i < filters; ++i) {
    WSQL_Filter_t& f = req->filters[i];
    if (!isSqlName(f.attribute)) {
      reportError(server, true, "Invalid column name", f.attribute ? f.attribute : "");
      return WSQL_NOT_FOUND;
    }
    rc = appendSQL("%s %s %s ", i == 0 ? "" : " AND ", f.attribute, filterOper(f.oper));
    if (!rc) rc = appendLiteral(f.value, '"', false);
  }
  if (rc == 0) ZWB_TRACE(TRX1_DETAIL, "Using SQL: %s", reqSQL.c_str());
  return rc;
}

int WSQL_Request::buildInput(WSQL_Request_t* req) {
  ZWB_TRACE_BLOCK("zwbreq");
  if (!sqlSelect || sqlSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) return 1;
  bool fromValues = req->valueCount >= 1;
  int count;
  if (fromValues) {
    count = std::min<int>(req->valueCount, WSQL_MAX_COLUMNS);
  } else if (req->filterCount > 0 && (reqType & WSQL_REQ_SELECT)) {
    count = std::min<int>(req->filterCount, WSQL_MAX_FILTERS);
  } else {
    return 0;
  }
  sqlda* row = nullptr;
  if ((reqType & WSQL_REQ_AUX) && (reqType & WSQL_REQ_MARKERS) && auxSelect) {
    row = auxSelect->getOutputSQLDA();
  }
  int rc = 0;
  for (int i = 0; rc == 0 && i < count; ++i) {
    char* name = fromValues ? req->columns[i] : req->filters[i].attribute;
    char* value = fromValues ? req->values[i] : req->filters[i].value;
    char empty[] = "";
    if (!value) value = empty;
    if (row && value[0] == '\0' && i < row->sqld) {
      sqlvar& v = (*DBQ1_Var(row, i));
      short length = static_cast<short>(std::min<int>(v.sqllen, v.sqlcap));
      rc = sqlSelect->setInputValue(i, static_cast<void*>(v.sqldata), length);
    } else {
      ZWB_TRACE(TRX1_DETAIL, "Input [%d/%d] column: %-10s value: %s", i, count,
                name ? name : "", value);
      rc = sqlSelect->setInputValue(i, value, static_cast<short>(-1));
    }
    if (rc == -1) rc = 1;
    if (rc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Error %d Input [%d/%d] column: %s value: %s", rc, i, count,
                name ? name : "", value);
    }
  }
  return rc;
}
