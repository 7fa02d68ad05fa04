#include "service/zwbstrt.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compound/zwbexprt.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/vwp1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbevt.h"
#include "foundation/zwblst.h"
#include "foundation/zwbutil.h"
#include "http/zwbdhtp.h"
#include "hub/zwbhub.h"
#include "request/zwbreq.h"
#include "service/zwbctl.h"
#include "xml/zwbxmlxp.h"

// The host's table is optional: a stand-alone host defines none.
#pragma weak zwbHostServiceTable

namespace {

unsigned stopWaitSeconds = 120;
unsigned endPauseSeconds = 5;

// Serialises the main routine's final post with a stop that gave up waiting: once zwbstop
// has destroyed mainDone (and the host may free the anchor), the late main routine must not
// touch it.
std::mutex doneMutex;
WSQL_Anchor* abandonedAnchor = nullptr;

// Hubs taken off the list by a reload; destroyed with the others when the main routine ends.
std::mutex retiredMutex;
std::vector<WSQL_Hub*> retiredHubs;

void (*startedHook)() = nullptr;

void registerStatusHooks();
void announceStarted(LinkedList* list);

// True from the start of the main routine until it has cleared the stop marks at its end;
// guarded by the hub list lock. A stop that finds it false has no service to end and leaves
// no mark behind, or the next start would end at once.
bool mainRunning = false;

// A whole number of seconds from the environment; `fallback` when unset or not a number.
unsigned secondsSetting(const char* name, unsigned fallback) {
  ZWB_TRACE_BLOCK("zwbstrt");
  const char* text = PLT1_GetEnv(name, nullptr);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 86400) {
    ZWB_TRACE(TRX1_ERROR, "Setting %s=%s ignored; %u is used", name, text, fallback);
    return fallback;
  }
  return static_cast<unsigned>(value);
}

// The largest result document (ZWB_MAX_RESULT_BYTES, default 256 MiB; 0: no limit).
unsigned long resultBytesSetting() {
  ZWB_TRACE_BLOCK("zwbstrt");
  constexpr unsigned long kDefault = 256ul << 20;
  const char* text = PLT1_GetEnv("ZWB_MAX_RESULT_BYTES", nullptr);
  if (text == nullptr || *text == '\0') return kDefault;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || *text == '-') {
    ZWB_TRACE(TRX1_ERROR, "Setting ZWB_MAX_RESULT_BYTES=%s ignored; %lu is used", text, kDefault);
    return kDefault;
  }
  return static_cast<unsigned long>(value);
}

bool isHosted(const WSQL_Anchor* anchor) {
  return anchor && (anchor->flags & WSQL_ANCHOR_HOSTED) != 0;
}

// The next hub to wait for: the head of the list, or null when the list is empty.
WSQL_Hub* firstHub(LinkedList* list) {
  WSQL_Hub* hub;
  WSQL_LockHubList();
  {
    LinkedListIter iter(list);
    hub = static_cast<WSQL_Hub*>(iter.Next());
  }
  WSQL_UnlockHubList();
  return hub;
}

// A first request on a hub holds two connections to its store (the hub's own path and the
// request's); both are opened ahead, while the service threads start, instead of one after the
// other inside that request. Hubs whose store is already placed (a hosting process's own) are
// left to their first request.
std::thread warmHubStores(LinkedList* list) {
  std::vector<std::string> names;
  WSQL_LockHubList();
  {
    LinkedListIter iter(list);
    while (void* value = iter.Next()) {
      WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
      if (hub->getServerPath() == nullptr && hub->getTRVName() != nullptr) {
        names.emplace_back(hub->getTRVName());
      }
    }
  }
  WSQL_UnlockHubList();
  return std::thread([names = std::move(names)] {
    for (const std::string& name : names) (void)DBQ1_WarmStore(name.c_str(), 2);
  });
}

void waitForHubs(LinkedList* list) {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_VWP_StartServers();
  announceStarted(list);
  int counted = 0;
  // Hubs are destroyed only after every service thread has ended: a request on one hub may
  // still hold another hub it found by alias until its own server is deleted.
  std::vector<WSQL_Hub*> ended;
  while (WSQL_Hub* hub = firstHub(list)) {
    ++counted;
    ZWB_TRACE(TRX1_DETAIL, "Waiting for hub %.255s %.255s termination.", hub->getAliasName(),
              hub->getTRVName());
    pthread_t thread = *hub->getThreadID();
    if (!pthread_equal(thread, pthread_t{})) pthread_join(thread, nullptr);
    ZWB_TRACE(TRX1_ERROR, "Thread for hub %.255s %.255s has terminated.", hub->getAliasName(),
              hub->getTRVName());
    WSQL_LockHubList();
    list->RemoveEntry(hub);
    WSQL_UnlockHubList();
    ended.push_back(hub);
  }
  WSQL_LockHubList();
  WSQL_SetHubListStopping(true);
  WSQL_UnlockHubList();
  // A stop that gave up waiting (ZWB_STOP_TIMEOUT) may have left requests running, which
  // still use their hubs: those hubs are then left to the process's end.
  if (int running = VWP1_Running()) {
    ZWB_TRACE(TRX1_ERROR, "%d requests still running: %zu hubs are not destroyed", running,
              ended.size());
  } else {
    for (WSQL_Hub* hub : ended) delete hub;
    {
      std::lock_guard<std::mutex> guard(retiredMutex);
      for (WSQL_Hub* hub : retiredHubs) delete hub;
      retiredHubs.clear();
    }
  }
  if (counted == 0) ZWB_TRACE(TRX1_ERROR, "Error : No hubs on hub list");
}

}  // namespace

int WSQL_VWP_StartServers() {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_LockHubList();
  if (gHubList) {
    LinkedListIter iter(gHubList);
    while (void* value = iter.Next()) {
      WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
      int rc = pthread_create(hub->getThreadID(), nullptr, WSQL_VWP_StartServer, hub);
      if (rc != 0) {
        *hub->getThreadID() = pthread_t{};
        ZWB_TRACE(TRX1_ERROR, "Error: can't start new hub thread; rc(%d)", rc);
      }
    }
  }
  WSQL_UnlockHubList();
  return 0;
}

int WSQL_VWP_StopServer() {
  ZWB_TRACE_FUNC("zwbstrt");
  // The handles are taken under the list mutex and deleted outside it: deleting a server
  // waits for its requests in flight, which may themselves be searching the list.
  std::vector<std::pair<WSQL_Hub*, uint32_t>> servers;
  WSQL_LockHubList();
  WSQL_SetHubListStopping(true);
  LinkedList* list = gHubList;
  if (list) {
    LinkedListIter iter(list);
    while (void* value = iter.Next()) {
      WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
      servers.emplace_back(hub, *hub->getVWPServer());
    }
  }
  WSQL_UnlockHubList();

  int result = 2;
  WSQL_Hub* current = nullptr;
  int rc = XCP1_Guard("zwbstrt", __LINE__, "Stop Server fault", -1, [&] {
    for (auto& [hub, handle] : servers) {
      current = hub;
      result = 0;
      if (handle != 0) result = VWP1_Delete(handle);
    }
    return 0;
  });
  if (rc != 0)
    ZWB_TRACE(TRX1_ERROR, "Stop Server fault. list = %p hub = %p", static_cast<void*>(list),
              static_cast<void*>(current));
  return result;
}

void WSQL_SetServiceTimings(unsigned stopWait, unsigned endPause) {
  stopWaitSeconds = stopWait;
  endPauseSeconds = endPause;
}

int startServer(void* argument) {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(argument);
  bool hosted = isHosted(anchor);
  const char* directory = PLT1_GetEnv("ZWB_DIRECTORY", "HTML");
  // An empty directory would make every served path a path of the whole file system.
  if (!directory || !*directory) {
    ZWB_TRACE(TRX1_ERROR, "Error : ZWB_DIRECTORY is empty; the service does not start");
    if (hosted) zwbEventPost(&anchor->mainDone, 1);
    return 0;
  }
  // An id that cannot be read would leave handles that the other servers forward wrongly.
  if (WSQL_ConfigureServerId() != 0) {
    ZWB_TRACE(TRX1_ERROR, "Error : the service does not start");
    if (hosted) zwbEventPost(&anchor->mainDone, 1);
    return 0;
  }
  WSQL_SetFileDirectory(directory);
  gAnchor = anchor;
  WSQL_LockHubList();
  mainRunning = true;
  DBQ1_ClearStopping();
  WSQL_UnlockHubList();
  DBQ1_SetStatementTimeout(secondsSetting("ZWB_STATEMENT_TIMEOUT", 60));
  WSQL_Request::setMaxResultBytes(resultBytesSetting());
  registerStatusHooks();
  {
    std::lock_guard<std::mutex> guard(doneMutex);
    if (abandonedAnchor == anchor) abandonedAnchor = nullptr;
  }

  ZWB_XML::initializeXML();
  // A restart replaces the empty list the previous run left behind. The stopping mark is
  // not cleared here: a stop that arrives while the service is still starting must win.
  WSQL_LockHubList();
  LinkedList* previous = gHubList;
  gHubList = nullptr;
  WSQL_UnlockHubList();
  delete previous;

  LinkedList* list = WSQL_build_hub_list(anchor);
  WSQL_LockHubList();
  gHubList = list;
  WSQL_UnlockHubList();
  // The stores are opened while the catalog and the engine are made ready.
  std::thread warming = list ? warmHubStores(list) : std::thread();

  WSQL_GetCatalog();
  WSQL_Request::initialize();
  // The parsing entries and the service threads reach the engine, the compound requests and
  // the hub list only through the calls registered here.
  WSQL_InstallRequestControl();
  WSQL_ExportRequest::initOnce();

  if (list) {
    waitForHubs(list);
    warming.join();
  } else {
    ZWB_TRACE(TRX1_ERROR, "Error : No hub list");
  }
  ZWB_TRACE(TRX1_STATE, "main thread is terminating");
  // No service thread runs any more: the SQL client's workers can be joined.
  DBQ1_Shutdown();
  // Every service thread has ended: the next start begins afresh.
  WSQL_LockHubList();
  WSQL_SetHubListStopping(false);
  DBQ1_ClearStopping();
  mainRunning = false;
  WSQL_UnlockHubList();

  if (hosted) {
    std::lock_guard<std::mutex> guard(doneMutex);
    if (abandonedAnchor != anchor) zwbEventPost(&anchor->mainDone, 1);
  } else {
    PLT1_Sleep(endPauseSeconds);
  }
  return 0;
}

int stopServer(void* argument) {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(argument);
  // Statements in flight get a third of ZWB_STOP_TIMEOUT to finish; then they end, runaway
  // ones included, so that the requests and the HTTP servers can end within the limit. Past
  // it the servers are deleted anyway. A limit of 0 waits for them without bound.
  const unsigned stopLimit = secondsSetting("ZWB_STOP_TIMEOUT", 15);
  WSQL_LockHubList();
  if (mainRunning && stopLimit != 0) DBQ1_SetStopping(stopLimit * 1000 / 3);
  WSQL_UnlockHubList();
  VWP1_SetDeleteWait(stopLimit * 1000);
  WSQL_Request::terminate();
  WSQL_VWP_StopServer();
  VWP1_SetDeleteWait(0);
  WSQL_LockHubList();
  if (!mainRunning) {
    WSQL_SetHubListStopping(false);
    DBQ1_ClearStopping();
  }
  WSQL_UnlockHubList();
  if (isHosted(anchor)) {
    PLT1_Time deadline;
    PLT1_GetTime(&deadline);
    deadline.seconds += static_cast<long>(stopWaitSeconds);
    uint32_t code = 0;
    int rc = zbxvmtwf(&anchor->mainDone, &code, &deadline);
    ZWB_TRACE(TRX1_STATE, "Wait Complete for Server main thread rc = %d", rc);
    if (rc != 0) {
      std::lock_guard<std::mutex> guard(doneMutex);
      abandonedAnchor = anchor;
    }
  }
  return 0;
}

extern "C" int zwbstart(WSQL_Anchor* anchor) {
  ZWB_TRACE_FUNC("zwbstrt");
  if (!anchor) return 0;
  // A write past the file size limit fails with EFBIG and is reported, instead of ending us.
  std::signal(SIGXFSZ, SIG_IGN);
  if (anchor->parmCount == 0) {
    startServer(anchor);
    return 0;
  }
  char parm[sizeof(anchor->parm[0]) + 1] = {};
  std::memcpy(parm, anchor->parm[0], sizeof(anchor->parm[0]));
  if (WSQL_CaseCompare(parm, "test") == 0) {
    startServer(anchor);
  } else if (WSQL_CaseCompare(parm, "START") == 0) {
    WSQL_HostServiceTable* table = &zwbHostServiceTable ? zwbHostServiceTable : nullptr;
    if (!table || !table->hostAttach) {
      ZWB_TRACE(TRX1_ERROR, "*** Error *** No host service table for parm '%s'", parm);
      return 0;
    }
    if (table->hostAttach(&anchor->hostHandle, &anchor->hubInfo, 0) != 0) return 0;
    anchor->flags |= WSQL_ANCHOR_HOSTED;
    if (table->hostParmEquals) {
      if (table->hostParmEquals("VALIDATE", "YES") == 0)
        anchor->flags |= WSQL_ANCHOR_VALIDATE;
      else if (table->hostParmEquals("VALIDATE", "NO") == 0)
        anchor->flags &= ~WSQL_ANCHOR_VALIDATE;
    }
    anchor->mainDone.code = 0;
    anchor->mainDone.posted = 0;
    if (pthread_cond_init(&anchor->mainDone.condition, nullptr) == 0)
      pthread_mutex_init(&anchor->mainDone.mutex, nullptr);
    startServer(anchor);
  } else {
    ZWB_TRACE(TRX1_ERROR, "*** Error *** Unsupported parm '%s'", parm);
  }
  return 0;
}

extern "C" int zwbstop(WSQL_Anchor* anchor) {
  ZWB_TRACE_FUNC("zwbstrt");
  stopServer(anchor);
  if (isHosted(anchor)) {
    std::lock_guard<std::mutex> guard(doneMutex);
    pthread_cond_destroy(&anchor->mainDone.condition);
    pthread_mutex_destroy(&anchor->mainDone.mutex);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Start-up notice, status routes and hub list reload

namespace {

// Waits (two seconds at most) until every hub of the start list has its server, then tells
// the host that the service answers.
void announceStarted(LinkedList* list) {
  void (*hook)() = startedHook;
  if (!hook) return;
  for (int tries = 0; tries < 200; ++tries) {
    bool waiting = false;
    WSQL_LockHubList();
    {
      LinkedListIter iter(list);
      while (void* value = iter.Next()) {
        WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
        if (*hub->getVWPServer() == 0 && !pthread_equal(*hub->getThreadID(), pthread_t{}))
          waiting = true;
      }
    }
    WSQL_UnlockHubList();
    if (!waiting) break;
    usleep(10000);
  }
  hook();
}

struct HubProbe {
  std::string alias;
  std::string trvName;
  std::string serverPath;
};

// 0 when the hub's store answers a connection.
int probeHub(const HubProbe& hub) {
  if (hub.serverPath.rfind("QX/DS:", 0) == 0) {
    DBQ1_Handle path{};
    int rc = dbq1cpth(hub.serverPath.c_str(), dbq1cpli(), &path);
    if (rc == 0) DBQ1_PathRelease(&path);
    return rc;
  }
  const char* nodeId = nullptr;
  const char* address = nullptr;
  int count = 0;
  DBQ1_Lookup* lookup = nullptr;
  int rc = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, hub.trvName.c_str(), nullptr, nullptr, nullptr, nullptr,
                         &nodeId, &address, &count, &lookup);
  if (lookup) DBQ1_DestroyLbLookup(lookup);
  return rc == 0 && count > 0 ? 0 : (rc != 0 ? rc : 5);
}

std::vector<HubProbe> servedHubs() {
  std::vector<HubProbe> hubs;
  WSQL_LockHubList();
  if (gHubList) {
    LinkedListIter iter(gHubList);
    while (void* value = iter.Next()) {
      WSQL_Hub* hub = static_cast<WSQL_Hub*>(value);
      hubs.push_back({hub->getAliasName() ? hub->getAliasName() : "",
                      hub->getTRVName() ? hub->getTRVName() : "",
                      hub->getServerPath() ? hub->getServerPath() : ""});
    }
  }
  WSQL_UnlockHubList();
  return hubs;
}

int readyCheck(std::string* report) {
  std::vector<HubProbe> hubs = servedHubs();
  if (hubs.empty()) {
    *report += "no hub is served\n";
    return 5;
  }
  int failing = 0;
  for (const HubProbe& hub : hubs) {
    if (int rc = probeHub(hub)) {
      ++failing;
      *report += "hub " + hub.alias + " (" + hub.trvName + "): store unreachable, status " +
                 std::to_string(rc) + "\n";
    }
  }
  return failing == 0 ? 0 : 5;
}

void writeMetrics(std::string* out) {
  DBQ1_Counters counters;
  DBQ1_ReadCounters(&counters);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.9g", counters.statementSeconds);
  *out +=
      "# HELP websql_hubs Hubs served.\n"
      "# TYPE websql_hubs gauge\n"
      "websql_hubs " +
      std::to_string(servedHubs().size()) +
      "\n"
      "# HELP websql_persisted_requests Persisted requests alive.\n"
      "# TYPE websql_persisted_requests gauge\n"
      "websql_persisted_requests " +
      std::to_string(WSQL_Request::persistedAlive()) +
      "\n"
      "# HELP websql_statements_total Statements run on hub stores.\n"
      "# TYPE websql_statements_total counter\n"
      "websql_statements_total " +
      std::to_string(counters.statements) +
      "\n"
      "# HELP websql_statement_seconds_total Time spent running statements and fetching rows.\n"
      "# TYPE websql_statement_seconds_total counter\n"
      "websql_statement_seconds_total " +
      seconds +
      "\n"
      "# HELP websql_store_connection_failures_total Connections to hub stores that failed.\n"
      "# TYPE websql_store_connection_failures_total counter\n"
      "websql_store_connection_failures_total " +
      std::to_string(counters.connectFailures) +
      "\n"
      "# HELP websql_build_info The build of the server.\n"
      "# TYPE websql_build_info gauge\n"
      "websql_build_info{version=\"" WEBSQL_VERSION "\"} 1\n";
}

void registerStatusHooks() {
  VWP1_StatusHooks hooks;
  hooks.ready = readyCheck;
  hooks.metrics = writeMetrics;
  VWP1_SetStatusHooks(hooks);
}

bool sameHub(WSQL_Hub* a, WSQL_Hub* b) {
  auto same = [](const char* x, const char* y) {
    return WSQL_CaseCompare(x ? x : "", y ? y : "") == 0;
  };
  return same(a->getAliasName(), b->getAliasName()) && same(a->getTRVName(), b->getTRVName()) &&
         same(a->getServiceName(), b->getServiceName());
}

}  // namespace

void WSQL_SetServiceStartedHook(void (*hook)()) { startedHook = hook; }

int WSQL_ReloadHubList() {
  ZWB_TRACE_FUNC("zwbstrt");
  std::string message;
  if (WSQL_CheckHubFile(&message) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Hub list not reloaded: %s", message.c_str());
    return 6;
  }
  LinkedList* wanted = WSQL_build_hub_list(gAnchor);
  std::vector<WSQL_Hub*> fresh;
  if (wanted) {
    LinkedListIter iter(wanted);
    while (void* value = iter.Next()) fresh.push_back(static_cast<WSQL_Hub*>(value));
  }
  delete wanted;  // the list has no destroy function: the hubs stay

  std::vector<std::pair<WSQL_Hub*, uint32_t>> stopped;
  int started = 0;
  WSQL_LockHubList();
  if (!gHubList || WSQL_HubListStopping()) {
    WSQL_UnlockHubList();
    for (WSQL_Hub* hub : fresh) delete hub;
    return 8;
  }
  std::vector<WSQL_Hub*> served;
  {
    LinkedListIter iter(gHubList);
    while (void* value = iter.Next()) served.push_back(static_cast<WSQL_Hub*>(value));
  }
  // New hubs start first, so that the listeners stay open while the list changes.
  for (WSQL_Hub*& hub : fresh) {
    bool known = false;
    for (WSQL_Hub* old : served) known = known || sameHub(old, hub);
    if (known) continue;
    if (pthread_create(hub->getThreadID(), nullptr, WSQL_VWP_StartServer, hub) != 0 ||
        gHubList->AppendEntry(hub) != 0) {
      ZWB_TRACE(TRX1_ERROR, "Error: can't start hub %s", hub->getAliasName());
      continue;
    }
    ZWB_TRACE(TRX1_STATE, "Hub %s started by the reload", hub->getAliasName());
    ++started;
    hub = nullptr;
  }
  for (WSQL_Hub* old : served) {
    bool kept = false;
    for (WSQL_Hub* hub : fresh) kept = kept || (hub && sameHub(old, hub));
    if (kept) continue;
    gHubList->RemoveEntry(old);
    stopped.emplace_back(old, *old->getVWPServer());
  }
  WSQL_UnlockHubList();
  for (WSQL_Hub* hub : fresh) delete hub;

  for (auto& [hub, handle] : stopped) {
    ZWB_TRACE(TRX1_STATE, "Hub %s stopped by the reload", hub->getAliasName());
    if (handle != 0) VWP1_Delete(handle);
    if (!pthread_equal(*hub->getThreadID(), pthread_t{}))
      pthread_join(*hub->getThreadID(), nullptr);
    std::lock_guard<std::mutex> guard(retiredMutex);
    retiredHubs.push_back(hub);
  }
  ZWB_TRACE(TRX1_STATE, "Hub list reloaded: %d started, %d stopped", started,
            static_cast<int>(stopped.size()));
  return 0;
}
