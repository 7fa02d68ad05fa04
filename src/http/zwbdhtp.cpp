#include "http/zwbdhtp.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwblst.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "service/zwbssrv.h"

namespace {

constexpr size_t kServicePointSize = 256;

WSQL_DispatchHandlers defaultHandlers() {
  return {WSQL_ParsePostRequest, WSQL_ParseRequest, WSQL_ServeFileRequest};
}

WSQL_DispatchHandlers handlers = defaultHandlers();

// Depth of zbxercm/zbxerdm pairs on this thread.
thread_local int threadSetupDepth = 0;

// The published service point name: "[first component_]service id". The first component is
// VWP_SERVICEPOINT when it fits, else the host name; a trailing "_ms" component is dropped.
std::string servicePointName(const char* serviceId) {
  long idLength = static_cast<long>(std::strlen(serviceId));
  long room = 253 - idLength;
  char name[kServicePointSize] = {};
  const char* point = PLT1_GetEnv("VWP_SERVICEPOINT", nullptr);
  if (point && static_cast<long>(std::strlen(point)) < room) {
    std::strcpy(name, point);
  } else if (room > 0) {
    if (PLT1_Info(PLT1_INFO_HOSTNAME, name, static_cast<size_t>(room)) != 0) name[0] = '\0';
  }
  char* last = std::strrchr(name, '_');
  if (last && std::strcmp(last, "_ms") == 0) *last = '\0';
  std::string result = name;
  if (!result.empty()) result += '_';
  result += serviceId;
  if (result.size() > kServicePointSize - 1) result.resize(kServicePointSize - 1);
  return result;
}

int serveHub(WSQL_Hub* hub) {
  ZWB_TRACE_BLOCK("zwbdhtp");
  uint32_t handle = 0;
  int rc = VWP1_New(&handle, hub->getServiceName(), default_service, hub, 0, 0);
  if (rc != 0) return rc;

  // A stop that came before the server existed could not delete it: the thread does so itself.
  WSQL_LockHubList();
  bool stopping = WSQL_HubListStopping();
  if (!stopping) *hub->getVWPServer() = handle;
  WSQL_UnlockHubList();
  if (stopping) {
    VWP1_Delete(handle);
    return 0;
  }

  const char* serviceId = PLT1_GetEnv("ZWB_SERVICEID", "trv");
  const char* title = PLT1_GetEnv("ZWB_SERVICETITLE", "Corvane Web Services");
  if (title && std::strcmp(title, "*") == 0) title = nullptr;
  std::string point = servicePointName(serviceId);
  VWP1_PublishService(handle, 0, 0, title, 0, point.c_str(), 0);
  ZWB_TRACE(TRX1_STATE, "Listening for requests for %s", hub->getAliasName());
  return VWP1_Listen(handle, 0);
}

}  // namespace

WSQL_DispatchHandlers& WSQL_GetDispatchHandlers() { return handlers; }

void WSQL_ResetDispatchHandlers() { handlers = defaultHandlers(); }

int zbxercm() {
  XCP1_Thread();
  ++threadSetupDepth;
  return 0;
}

void zbxerdm() {
  if (threadSetupDepth > 0) --threadSetupDepth;
}

extern "C" int process_request(void*) { return 0; }

int WSQL_VWP_StartServers() {
  ZWB_TRACE_FUNC("zwbdhtp");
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

void cleanupServer(void* hub) {
  WSQL_LockHubList();
  *static_cast<WSQL_Hub*>(hub)->getVWPServer() = 0;
  WSQL_UnlockHubList();
}

void* WSQL_VWP_StartServer(void* argument) {
  ZWB_TRACE_FUNC("zwbdhtp");
  WSQL_Hub* hub = static_cast<WSQL_Hub*>(argument);
  zbxercm();
  pthread_cleanup_push(cleanupServer, hub);
  int status = XCP1_Guard("zwbdhtp", __LINE__, "Hub service thread fault", 8,
                          [&] { return serveHub(hub); });
  if (gAnchor)
    ZWB_TRACE(TRX1_DETAIL, "anchor = %p anchor->parm[0] = %.48s", static_cast<void*>(gAnchor),
              gAnchor->parm[0]);
  ZWB_TRACE(TRX1_ERROR, "Thread for hub %s is exiting with status %x", hub->getAliasName(),
            static_cast<unsigned>(status));
  zbxerdm();
  pthread_cleanup_pop(1);
  return nullptr;
}

int WSQL_VWP_StopServer() {
  ZWB_TRACE_FUNC("zwbdhtp");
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
  int rc = XCP1_Guard("zwbdhtp", __LINE__, "Stop Server fault", -1, [&] {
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

int default_service(VWP1_request_struct* request) {
  // Each request gets a trace budget of its own, so one request cannot flood the trace.
  TRX1_BeginRequest();
  ZWB_TRACE_FUNC("zwbdhtp");
  WSQL_Hub* hub = static_cast<WSQL_Hub*>(request->userData);
  zbxercm();
  const char* alias = nullptr;
  const char* pathInfo = nullptr;
  bool faulted = true;
  int result = XCP1_Guard("zwbdhtp", __LINE__, "Request fault", 8, [&] {
    ZWB_TRACE(TRX1_STATE, "Processing request for %s", hub->getAliasName());
    alias = hub->getAliasName();
    std::unique_ptr<WSQL_VWPServer> server(new WSQL_VWPServer(request));
    pathInfo = server->getPathInfo();
    int rc;
    if (std::strcmp(server->getRequestMethod(), "POST") == 0)
      rc = handlers.postRequest(server.get(), hub);
    else if (std::strncmp(server->getQueryString(), "action", 6) == 0)
      rc = handlers.actionRequest(server.get(), hub);
    else
      rc = handlers.fileRequest(server.get(), hub);
    faulted = false;
    return rc;
  });
  if (faulted) {
    result = 8;
    if (pathInfo && alias)
      ZWB_TRACE(TRX1_ERROR, "System Error Request %s for %s", pathInfo, alias);
  }
  zbxerdm();
  TRX1_EndRequest();
  return result;
}
