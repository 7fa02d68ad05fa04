/*
 * Supplies the table of calls through which parsed requests leave the parsing entries. GET and
 * SOAP records both run through WSQL_Request::RunOrResume and differ in the callback they pass:
 * GET only writes the response and may turn it into a page afterwards, while SOAP can bind new
 * values before it fetches and processes. The connect and logon calls each build a short-lived
 * DS_SQLRequest on the hub and return its login status. The state shared between threads here is
 * the hub's server handle and the stopping flag, both used under the hub list mutex.
 */
#include "service/zwbctl.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "compound/zwbmtrq.h"
#include "compound/zwbroreq.h"
#include "compound/zwbxslt.h"
#include "dataserver/zwbdsr.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbst.h"
#include "http/zwbdhtp.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprsauth.h"
#include "request/zwbreq.h"
#include "service/zwbssrv.h"

namespace {

// Unlike LogonUser, this fills in no logon identity; the global path is selected before the login.
int ConnectHub(WSQL_Hub* hub) {
  DS_SQLRequest request(hub, nullptr);
  request.useGlobalPath();
  return request.login(0);
}

int LogonUser(WSQL_Hub* hub, char const* user, char const* password, char const* client) {
  DS_SQLRequest request(hub, nullptr);
  DBQ1_LogonIdentity* identity = request.loginId();
  std::memset(identity, 0, sizeof *identity);
  // The identity was zeroed first, so a three-character user leaves the rest of the field zero.
  // Longer text is cut at the field size and then has no terminator. Both pointers must be
  // non-null.
  std::memcpy(identity->userid, user, strnlen(user, sizeof identity->userid));
  std::memcpy(identity->password, password, strnlen(password, sizeof identity->password));
  // The requester's address, as the engine's logons carry it.
  WSQL_ClientAddress(client, identity->address);
  return request.login(0);
}

// True only when the name is not empty, passes the service directory's path rule and can be read
// by this process.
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
  // The loop does not stop at a match, so the last non-empty value wins: xsl=a.xsl&xsl=b.xsl
  // applies b.xsl.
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
  // The transform has read its input by now. Clearing on both outcomes keeps the XML from staying
  // in the buffer beside the page or the error.
  buffer->clear();
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Style sheet %s not applied to the result: %d", sheet.c_str(), rc);
    std::string cause = "the style sheet " + sheet + " cannot be applied on the server";
    server->setErrorCause(cause.c_str());
    return rc;
  }
  static const char kCache[] = "cache";
  // 5 is the length of "cache" without its terminator.
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCache};
  server->writeHeaders(VWP1_OK, VWP1_MEDIA_HTML, 0, 1, &header);
  server->writeClient(html, &length);
  std::free(html);
  return 0;
}

int RunGet(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action) {
  // The callback always reports success, so a non-zero status comes from RunOrResume itself and
  // skips the page.
  int status = WSQL_Request::RunOrResume(hub, server, record, action, WSQL_RunOptions{},
                                         [](WSQL_Request* request, bool) {
                                           request->WriteResponse();
                                           return 0;
                                         });
  // The page is made from the response buffer once the request is done with.
  if (status == 0 && server->getResultForm() == WSQL_ResultForm::kHtml) {
    status = RenderPage(server);
  }
  return status;
}

int RunSoap(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action,
            int* status) {
  ZWB_TRACE_FUNC("zwbprs");
  // An unknown handle is answered by a new request, as the SOAP entry defines.
  WSQL_RunOptions options;
  options.resume = true;
  return WSQL_Request::RunOrResume(
      hub, server, record, action, options, [&](WSQL_Request* request, bool resumed) {
        int result = 0;
        // The type word tested is that of the kept request, not the options of the new record.
        // Only a resumed request with markers needs fresh values; a new one skips this step.
        if (resumed && (request->getType() & WSQL_OPT_MARKERS)) {
          if (record->valueCount == 0 && record->filterCount == 0) {
            server->setRequestError(true, "Invalid or missing updates to resume request.", nullptr,
                                    0);
            *status = WSQL_CLIENT_ERROR;
            // Returns 0 because the failure travels in *status, which also stops the fetch below.
            return 0;
          }
          result = request->buildInput(record);
        }
        // A new request runs whatever *status holds; a resumed one runs only while it is still 0.
        // Process follows only a Fetch that returned 0.
        if (result == 0 && (!resumed || *status == 0)) {
          result = request->Fetch(action, true);
          if (result == 0) result = request->Process(action);
        }
        return result;
      });
}

// The hub's server handle is guarded by the hub list mutex, as the stop reads it there.
bool AttachServer(WSQL_Hub* hub, uint32_t handle) {
  // The stopping check and the store share one lock hold, so a stop cannot begin between them. On
  // false the handle was not recorded.
  WSQL_LockHubList();
  bool stopping = WSQL_HubListStopping();
  if (!stopping) *hub->getVWPServer() = handle;
  WSQL_UnlockHubList();
  return !stopping;
}

// Zero is the value that waitUntilServing reads as not serving.
void DetachServer(WSQL_Hub* hub) {
  WSQL_LockHubList();
  *hub->getVWPServer() = 0;
  WSQL_UnlockHubList();
}

}  // namespace

WSQL_ParseHooks WSQL_RequestControlHooks() {
  // Starting from the unregistered set leaves any hook not assigned below at its default.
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
  hooks.forwardResume = WSQL_ForwardResume;
  return hooks;
}

void WSQL_InstallRequestControl() {
  // The hooks go in first, so they are in place before the entries are handed to the service
  // threads.
  WSQL_RegisterParseHooks(WSQL_RequestControlHooks());
  WSQL_RegisterServerCalls({WSQL_ParsePostRequest, WSQL_ParseRequest, WSQL_ServeFileRequest},
                           {AttachServer, DetachServer});
}
