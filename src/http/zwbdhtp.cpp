#include "http/zwbdhtp.h"

#include <pthread.h>

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwblst.h"
#include "http/zwbfile.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"

namespace {

constexpr size_t kServicePointSize = 256;

// The entries tests put in place of the registered ones (null: the registered one).
WSQL_DispatchHandlers handlers{};
WSQL_DispatchHandlers registeredHandlers{};

// Until the service registers its own: the hub's handle is kept as it is made and cleared.
WSQL_ServerHooks serverHooks{[](WSQL_Hub* hub, uint32_t handle) {
                               *hub->getVWPServer() = handle;
                               return true;
                             },
                             [](WSQL_Hub* hub) { *hub->getVWPServer() = 0; }};

using Handler = int (*)(WSQL_HttpServer*, WSQL_Hub*);

// A request that comes before the service registered its handlers is answered 404.
int noHandler(WSQL_HttpServer* server, WSQL_Hub*) {
  server->writeHeaders(VWP1_MISSING, VWP1_MEDIA_TEXT, 0, 0, nullptr);
  return 5;
}

Handler pick(Handler override, Handler registered) {
  return override ? override : registered ? registered : noHandler;
}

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

// On the network thread: a GET of a kept file is answered there, without a worker. Only
// while the service's own file handler is in place (a test's stand-in sees every request),
// and never for an action, which the file handler does not serve.
int quickService(VWP1_request_struct* request) {
  if (handlers.fileRequest != nullptr || registeredHandlers.fileRequest == nullptr) return 0;
  if (std::strncmp(VWP1_GetHeaderValue(request, VWP1_HDR_QUERY_STRING), "action", 6) == 0) return 0;
  TRX1_BeginRequest();
  bool answered =
      WSQL_FileServer::serveKnownFile(request, static_cast<WSQL_Hub*>(request->userData));
  TRX1_EndRequest();
  return answered ? 1 : 0;
}

int serveHub(WSQL_Hub* hub) {
  ZWB_TRACE_BLOCK("zwbdhtp");
  uint32_t handle = 0;
  int rc = VWP1_New(&handle, hub->getServiceName(), default_service, hub, 0, 0);
  if (rc != 0) return rc;

  // A stop that came before the server existed could not delete it: the thread does so itself.
  if (!serverHooks.attachServer(hub, handle)) {
    VWP1_Delete(handle);
    return 0;
  }
  VWP1_SetQuickRoutine(handle, quickService);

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

void WSQL_ResetDispatchHandlers() { handlers = WSQL_DispatchHandlers{}; }

void WSQL_RegisterServerCalls(const WSQL_DispatchHandlers& dispatch,
                              const WSQL_ServerHooks& hooks) {
  registeredHandlers = dispatch;
  serverHooks = hooks;
}

int zbxercm() {
  XCP1_Thread();
  ++threadSetupDepth;
  return 0;
}

void zbxerdm() {
  if (threadSetupDepth > 0) --threadSetupDepth;
}

extern "C" int process_request(void*) { return 0; }

void cleanupServer(void* hub) { serverHooks.detachServer(static_cast<WSQL_Hub*>(hub)); }

void* WSQL_VWP_StartServer(void* argument) {
  ZWB_TRACE_FUNC("zwbdhtp");
  WSQL_Hub* hub = static_cast<WSQL_Hub*>(argument);
  zbxercm();
  pthread_cleanup_push(cleanupServer, hub);
  int status =
      XCP1_Guard("zwbdhtp", __LINE__, "Hub service thread fault", 8, [&] { return serveHub(hub); });
  ZWB_TRACE(TRX1_ERROR, "Thread for hub %s is exiting with status %x", hub->getAliasName(),
            static_cast<unsigned>(status));
  zbxerdm();
  pthread_cleanup_pop(1);
  return nullptr;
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
    WSQL_VWPServer server(request);
    pathInfo = server.getPathInfo();
    int rc;
    if (std::strcmp(server.getRequestMethod(), "POST") == 0)
      rc = pick(handlers.postRequest, registeredHandlers.postRequest)(&server, hub);
    else if (std::strncmp(server.getQueryString(), "action", 6) == 0)
      rc = pick(handlers.actionRequest, registeredHandlers.actionRequest)(&server, hub);
    else
      rc = pick(handlers.fileRequest, registeredHandlers.fileRequest)(&server, hub);
    server.endReply();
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
