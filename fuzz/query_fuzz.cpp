// Fuzz target for the GET entry: the input is a query string (up to its first NUL), split and
// decoded by the request context and walked by the action dispatcher and the GET key table,
// with the engine, logons, file server and hub list replaced by stubs. The bytes after the
// first NUL, when there are any, are decoded as an Authorization header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../tests/parse/zwbprs_fake.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsauth.h"
#include "parse/zwbprsi.h"

namespace {

int Connect(WSQL_Hub*) { return 0; }
int Logon(WSQL_Hub*, char const* user, char const* password, char const*) {
  if (std::strlen(user) > WSQL_ID_LENGTH || std::strlen(password) > WSQL_ID_LENGTH) std::abort();
  return 1015;
}
int Serve(WSQL_HttpServer*, WSQL_Hub*) { return 0; }
int Add(char const*, char const*, char const*, char const*) { return 0; }
int Remove(char const* list) { return list[0] == '#' ? 0 : (std::abort(), 0); }
int RunGet(WSQL_HttpServer*, WSQL_Hub*, WSQL_Request_t* r, char*) {
  if (r->parmaCount < 0 || r->parmaCount > WSQL_MAX_PARMA) std::abort();
  if (r->filterCount < 0 || r->filterCount > WSQL_MAX_FILTERS) std::abort();
  if (r->columnCount > static_cast<uint32_t>(WSQL_MAX_COLUMNS)) std::abort();
  return 5;
}

WSQL_Hub* TestHub() {
  static WSQL_Hub* hub = [] {
    auto* h = new WSQL_Hub("trv", "svc", "alias", nullptr);
    h->setServerPath("127.0.0.1", "HUBNODE");
    return h;
  }();
  return hub;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
  hooks.connectHub = Connect;
  hooks.logonUser = Logon;
  hooks.serveFile = Serve;
  hooks.addNewHub = Add;
  hooks.removeHubs = Remove;
  hooks.runGet = RunGet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  FakeServer server;
  server.query = input.substr(0, nul);
  int count = server.parseQueryString();
  if (count < 0 || count > WSQL_HttpServer::kMaxQueryItems) std::abort();
  (void)WSQL_ParseRequest(&server, TestHub());

  std::string copy = server.query;
  WSQL_UnescapeURL(copy.data());
  if (std::strlen(copy.c_str()) > server.query.size()) std::abort();

  if (nul != std::string::npos) {
    char user[WSQL_ID_LENGTH + 1];
    char password[WSQL_ID_LENGTH + 1];
    if (WSQL_DecodeBasicAuth(input.c_str() + nul + 1, user, password) == 0 && user[0] == '\0') {
      std::abort();
    }
  }
  return 0;
}
