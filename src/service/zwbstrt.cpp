#include "service/zwbstrt.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/vwp1.h"
#include "foundation/zwbevt.h"
#include "foundation/zwblst.h"
#include "foundation/zwbutil.h"
#include "http/zwbdhtp.h"
#include "hub/zwbhub.h"
#include "request/zwbreq.h"
#include "xml/zwbxmlxp.h"

// The host's table is optional: a stand-alone host defines none.
#pragma weak zwbHostServiceTable

// The export request's start-up (static int WSQL_ExportRequest::initOnce()) belongs to the
// compound requests; it is bound weakly so that the service also runs in builds without them.
extern int wsqlExportInitOnce() __asm__("_ZN18WSQL_ExportRequest8initOnceEv")
    __attribute__((weak));

namespace {

unsigned stopWaitSeconds = 120;
unsigned endPauseSeconds = 5;

// Serialises the main routine's final post with a stop that gave up waiting: once zwbstop
// has destroyed mainDone (and the host may free the anchor), the late main routine must not
// touch it.
std::mutex doneMutex;
WSQL_Anchor* abandonedAnchor = nullptr;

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

void waitForHubs(LinkedList* list) {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_VWP_StartServers();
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
  }
  if (counted == 0) ZWB_TRACE(TRX1_ERROR, "Error : No hubs on hub list");
}

}  // namespace

void WSQL_SetServiceTimings(unsigned stopWait, unsigned endPause) {
  stopWaitSeconds = stopWait;
  endPauseSeconds = endPause;
}

int startServer(void* argument) {
  ZWB_TRACE_FUNC("zwbstrt");
  WSQL_Anchor* anchor = static_cast<WSQL_Anchor*>(argument);
  bool hosted = isHosted(anchor);
  WSQL_SetFileDirectory(PLT1_GetEnv("ZWB_DIRECTORY", "HTML"));
  gAnchor = anchor;
  WSQL_LockHubList();
  mainRunning = true;
  DBQ1_ClearStopping();
  WSQL_UnlockHubList();
  DBQ1_SetStatementTimeout(secondsSetting("ZWB_STATEMENT_TIMEOUT", 60));
  WSQL_Request::setMaxResultBytes(resultBytesSetting());
  {
    std::lock_guard<std::mutex> guard(doneMutex);
    if (abandonedAnchor == anchor) abandonedAnchor = nullptr;
  }

  ZWB_XML::initializeXML();
  WSQL_GetCatalog();
  WSQL_Request::initialize();
  if (wsqlExportInitOnce) wsqlExportInitOnce();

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

  if (list)
    waitForHubs(list);
  else
    ZWB_TRACE(TRX1_ERROR, "Error : No hub list");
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
