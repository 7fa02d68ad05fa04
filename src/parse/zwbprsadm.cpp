// Browser actions that serve pages rather than data: the hub login check, and adding hubs to
// and removing hubs from the hub list file. Each serves the requested page on success.
#include <cctype>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsauth.h"
#include "parse/zwbprsi.h"

namespace {

char kLoginFailedPage[] =
    "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error"
    "</TITLE></HEAD><BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>";
char kUnableToStart[] = "Unable to start request.";

int RefuseKeys(WSQL_HttpServer* server) {
  server->returnError(VWP1_REQUEST_FAILED, kUnableToStart, WSQL_PARSE_REFUSED);
  return WSQL_PARSE_REFUSED;
}

int LoginFailed(WSQL_HttpServer* server) {
  server->writeHeaders(VWP1_UNAUTHORIZED, VWP1_MEDIA_HTML, 0, 0, nullptr);
  server->append(kLoginFailedPage);
  server->writeClientBuffer();
  return 0;
}

}  // namespace

int WSQL_TRV_Login(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_QueryPair* items = server->getQueryItems();
  int count = server->getNumQueryItems();
  const char* user = nullptr;
  const char* password = nullptr;
  bool bad = false;
  for (int i = 0; i < count && !bad; ++i) {
    const char* key = items[i].name != nullptr ? items[i].name : "";
    if (WSQL_CaseCompare(key, "action") == 0) continue;
    if (WSQL_CaseCompare(key, "userid") == 0) {
      user = items[i].value;
    } else if (WSQL_CaseCompare(key, "password") == 0) {
      password = items[i].value;
    } else {
      bad = true;
    }
  }
  if (user == nullptr || password == nullptr || bad) return WSQL_PARSE_REFUSED;
  // The logon identity holds 16 characters for each; a longer user id or password is never
  // cut to fit (a cut one could log on as someone else): it is refused as a failed logon.
  if (std::strlen(user) > static_cast<std::size_t>(WSQL_ID_LENGTH) ||
      std::strlen(password) > static_cast<std::size_t>(WSQL_ID_LENGTH)) {
    ZWB_TRACE(TRX1_ERROR, "Login refused: user id or password longer than %d characters",
              WSQL_ID_LENGTH);
    LoginFailed(server);
    return WSQL_REFUSED;
  }
  int status = WSQL_GetParseHooks().logonUser(hub, user, password, server->getRequestClient());
  if (status == 0) {
    WSQL_GetParseHooks().serveFile(server, hub);
  } else {
    ZWB_TRACE(TRX1_ERROR, "Login of %s failed, status %d", user, status);
    LoginFailed(server);
  }
  return status;
}

int WSQL_AddHub(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  // Changing the hub list is for loopback clients and the named hub administrators, from
  // their own pages or clients that are not browsers.
  if (WSQL_RefuseCrossSite(server)) return WSQL_CROSS_SITE;
  if (WSQL_CheckHubAdmin(server, hub, kLoginFailedPage) != 0) return WSQL_PARSE_REFUSED;
  WSQL_QueryPair* items = server->getQueryItems();
  int count = server->getNumQueryItems();
  const char* trvName = nullptr;
  const char* serviceName = nullptr;
  const char* aliasName = nullptr;
  const char* port = nullptr;
  for (int i = 0; i < count; ++i) {
    const char* key = items[i].name != nullptr ? items[i].name : "";
    const char* value = items[i].value;
    if (WSQL_CaseCompare(key, "trvname") == 0) {
      trvName = value;
    } else if (WSQL_CaseCompare(key, "servicename") == 0) {
      serviceName = value;
    } else if (WSQL_CaseCompare(key, "aliasname") == 0) {
      aliasName = value;
    } else if (WSQL_CaseCompare(key, "portno") == 0) {
      if (value != nullptr && value[0] != '\0') port = value;
    }
  }
  if (trvName == nullptr || serviceName == nullptr || aliasName == nullptr) {
    return RefuseKeys(server);
  }
  // A hub list that could not be rewritten is reported, not passed over as a success.
  if (int rc = WSQL_GetParseHooks().addNewHub(trvName, serviceName, aliasName, port)) {
    server->returnError(VWP1_REQUEST_FAILED, kUnableToStart, static_cast<unsigned>(rc));
    return WSQL_PARSE_REFUSED;
  }
  WSQL_GetParseHooks().serveFile(server, hub);
  return 0;
}

int WSQL_DeleteHub(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  if (WSQL_RefuseCrossSite(server)) return WSQL_CROSS_SITE;
  if (WSQL_CheckHubAdmin(server, hub, kLoginFailedPage) != 0) return WSQL_PARSE_REFUSED;
  WSQL_QueryPair* items = server->getQueryItems();
  int count = server->getNumQueryItems();
  const char* list = nullptr;
  for (int i = 0; i < count; ++i) {
    if (items[i].name != nullptr && WSQL_CaseCompare(items[i].name, "DelHubList") == 0) {
      list = items[i].value;
      break;
    }
  }
  if (list == nullptr || list[0] != '#' || !std::isdigit(static_cast<unsigned char>(list[1]))) {
    return RefuseKeys(server);
  }
  if (int rc = WSQL_GetParseHooks().removeHubs(list)) {
    server->returnError(VWP1_REQUEST_FAILED, kUnableToStart, static_cast<unsigned>(rc));
    return WSQL_PARSE_REFUSED;
  }
  WSQL_GetParseHooks().serveFile(server, hub);
  return 0;
}
