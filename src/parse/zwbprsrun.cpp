// The outward calls of the request parsing entries: the table that the service start
// registers, with the answers given before it has, and the file server behind the hub
// list gate.
#include <cstdint>

#include "http/zwbfile.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsauth.h"
#include "parse/zwbprsi.h"

namespace {

const char kHubListRefusedPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 401</H1><P>Only hub administrators may read "
    "the hub list.</P></BODY></HTML>";

// The hub list file and its copies go only to hub administrators, as hub administration does.
bool AdmitHubListReader(WSQL_HttpServer* server, WSQL_Hub* hub) {
  return WSQL_CheckHubAdmin(server, hub, kHubListRefusedPage) == 0;
}

int ServeFile(WSQL_HttpServer* server, WSQL_Hub* hub) {
  return WSQL_FileServer::serveFile(server, hub, AdmitHubListReader);
}

// Not available until the service registers its calls.
constexpr int kUnavailable = 5;

WSQL_ParseHooks registered = WSQL_UnregisteredParseHooks();
WSQL_ParseHooks gHooks = registered;

}  // namespace

WSQL_ParseHooks WSQL_UnregisteredParseHooks() {
  WSQL_ParseHooks hooks{};
  hooks.searchHub = [](char const*) -> WSQL_Hub* { return nullptr; };
  hooks.connectHub = [](WSQL_Hub*) { return kUnavailable; };
  hooks.logonUser = [](WSQL_Hub*, char const*, char const*, char const*) { return kUnavailable; };
  hooks.serveFile = ServeFile;
  hooks.addNewHub = [](char const*, char const*, char const*, char const*) { return kUnavailable; };
  hooks.removeHubs = [](char const*) { return kUnavailable; };
  hooks.runGet = [](WSQL_HttpServer*, WSQL_Hub*, WSQL_Request_t*, char*) { return kUnavailable; };
  hooks.runSoap = [](WSQL_HttpServer*, WSQL_Hub*, WSQL_Request_t*, char*, int*) {
    return kUnavailable;
  };
  hooks.runCompound = [](WSQL_HttpServer*, WSQL_Hub*, ZWB_XML*, uint32_t, WSQL_Request_t*) {
    return kUnavailable;
  };
  hooks.serverStyleSheet = [](char const*) { return false; };
  hooks.forwardResume = [](WSQL_HttpServer*, unsigned, unsigned, const char*, unsigned long) {
    return 8;
  };
  return hooks;
}

int WSQL_ServeFileRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  return gHooks.serveFile(server, hub);
}

bool WSQL_ServerStyleSheet(char const* name) { return gHooks.serverStyleSheet(name); }

WSQL_ParseHooks& WSQL_GetParseHooks() { return gHooks; }

void WSQL_RegisterParseHooks(const WSQL_ParseHooks& hooks) {
  registered = hooks;
  gHooks = hooks;
}

void WSQL_ResetParseHooks() { gHooks = registered; }
