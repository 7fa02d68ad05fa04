#include "service/zwbctl.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "compound/zwbmtrq.h"
#include "compound/zwbxslt.h"
#include "dataserver/zwbdsr.h"
#include "foundation/platform/trx1.h"
#include "http/zwbdhtp.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprsauth.h"
#include "request/zwbreq.h"
#include "service/zwbssrv.h"

namespace {

int ConnectHub(WSQL_Hub* hub) {
  DS_SQLRequest request(hub, nullptr);
  request.useGlobalPath();
  return request.login(0);
}

int LogonUser(WSQL_Hub* hub, char const* user, char const* password, char const* client) {
  DS_SQLRequest request(hub, nullptr);
  DBQ1_LogonIdentity* identity = request.loginId();
  std::memset(identity, 0, sizeof *identity);
  std::memcpy(identity->userid, user, strnlen(user, sizeof identity->userid));
  std::memcpy(identity->password, password, strnlen(password, sizeof identity->password));
  // The requester's address, as the engine's logons carry it.
  WSQL_ClientAddress(client, identity->address);
  return request.login(0);
}

bool ServerStyleSheet(char const* name) {
  char path[PATH_MAX];
  return name && *name && WSQL_FileDirectoryPath(name, path, sizeof path) == 0 &&
         ::access(path, R_OK) == 0;
}

// The HTML form of a GET result: the XML document that WriteResponse left in the response
// buffer, transformed on the server with the request's style sheet (zwbresult.xsl when it
// names none) under the read rule of every transform. Returns 0 or the transform's status.
int RenderPage(WSQL_HttpServer* server) {
  ZWB_TRACE_FUNC("zwbprs");
  std::string sheet = "zwbresult.xsl";
  for (int i = 0; i < server->getNumQueryItems(); ++i) {
    const char* name = server->getQueryItems()[i].name;
    const char* value = server->getQueryEchoValue(i);
    if (name && value && *value && WSQL_CaseCompare(name, "xsl") == 0) sheet = value;
  }
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  if (buffer == nullptr) return 7;
  char* html = nullptr;
  unsigned long length = 0;
  WSQL_XSLT transform;
  int rc = transform.transformObject(buffer->getBuffer(), buffer->getLength(), sheet.data(), &html,
                                     &length);
  buffer->clear();
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Style sheet %s not applied to the result: %d", sheet.c_str(), rc);
    std::string cause = "the style sheet " + sheet + " cannot be applied on the server";
    server->setErrorCause(cause.c_str());
    return rc;
  }
  static const char kCache[] = "cache";
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCache};
  server->writeHeaders(VWP1_OK, VWP1_MEDIA_HTML, 0, 1, &header);
  server->writeClient(html, &length);
  std::free(html);
  return 0;
}

int RunGet(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action) {
  WSQL_Request* request = new (std::nothrow) WSQL_Request(hub, server);
  if (request == nullptr) return 7;
  int status = request->InitReq(record, action);
  if (status == 0) status = request->Start();
  if (status == 0) {
    request->WriteResponse();
    if (server->getResultForm() == WSQL_ResultForm::kHtml) status = RenderPage(server);
    if (request->isPersisted()) {
      request->deactiveRequest();
      return 0;
    }
    request->Done(0);
  } else {
    request->Done(status);
  }
  delete request;
  return status;
}

int RunSoap(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action,
            int* status) {
  ZWB_TRACE_FUNC("zwbprs");
  int result = 0;
  WSQL_Request* request = nullptr;
  if (record->handle != nullptr) {
    unsigned handle = static_cast<unsigned>(std::strtoul(record->handle, nullptr, 10));
    int refused = 0;
    request = WSQL_Request::locateRequest(handle, server, record, &refused);
    // Refused by the access gate: the fault is set and the request stays its owner's. An
    // unknown handle is answered by a new request, as the SOAP entry defines.
    if (refused != 0) return refused;
  }
  if (request == nullptr) {
    request = new (std::nothrow) WSQL_Request(hub, server);
    if (request == nullptr) return 7;
    result = request->InitReq(record, action);
    if (result == 0) result = request->Start();
    if (result == 0) result = request->Fetch(action, true);
    if (result == 0) result = request->Process(action);
  } else {
    if (request->getType() & WSQL_OPT_MARKERS) {
      if (record->valueCount == 0 && record->filterCount == 0) {
        server->setRequestError(true, "Invalid or missing updates to resume request.", nullptr, 0);
        *status = 400;
      } else {
        result = request->buildInput(record);
      }
    }
    if (result == 0 && *status == 0) {
      result = request->Fetch(action, true);
      if (result == 0) result = request->Process(action);
    }
  }
  if (!request->isPersisted() || result != 0) {
    request->Done(result);
    delete request;
  } else {
    request->deactiveRequest();
  }
  return result;
}

// The hub's server handle is guarded by the hub list mutex, as the stop reads it there.
bool AttachServer(WSQL_Hub* hub, uint32_t handle) {
  WSQL_LockHubList();
  bool stopping = WSQL_HubListStopping();
  if (!stopping) *hub->getVWPServer() = handle;
  WSQL_UnlockHubList();
  return !stopping;
}

void DetachServer(WSQL_Hub* hub) {
  WSQL_LockHubList();
  *hub->getVWPServer() = 0;
  WSQL_UnlockHubList();
}

}  // namespace

WSQL_ParseHooks WSQL_RequestControlHooks() {
  WSQL_ParseHooks hooks = WSQL_UnregisteredParseHooks();
  hooks.searchHub = searchHubList;
  hooks.connectHub = ConnectHub;
  hooks.logonUser = LogonUser;
  hooks.addNewHub = WSQL_Add_New_Hub;
  hooks.removeHubs = WSQL_Remove_Hubs;
  hooks.runGet = RunGet;
  hooks.runSoap = RunSoap;
  hooks.runCompound = WSQL_RunCompoundRequest;
  hooks.serverStyleSheet = ServerStyleSheet;
  return hooks;
}

void WSQL_InstallRequestControl() {
  WSQL_RegisterParseHooks(WSQL_RequestControlHooks());
  WSQL_RegisterServerCalls({WSQL_ParsePostRequest, WSQL_ParseRequest, WSQL_ServeFileRequest},
                           {AttachServer, DetachServer});
}
