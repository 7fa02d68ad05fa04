// Access checks of the browser entries (see zwbprsauth.h).
#include "parse/zwbprsauth.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprsi.h"

namespace {

// "user:password" with 16 characters for each part at most.
constexpr std::size_t kMaxDecoded = 2 * WSQL_ID_LENGTH + 1;

// Sends the 401 answer with the challenge that makes a client send Basic credentials.
void SendChallenge(WSQL_HttpServer* server, char const* page) {
  static char const kChallenge[] = "WWW-Authenticate: Basic realm=\"websql\", charset=\"UTF-8\"";
  VWP1_sendhdr_struct header{VWP1_HDR_RAW, static_cast<uint32_t>(sizeof kChallenge - 1),
                             kChallenge};
  server->writeHeaders(VWP1_UNAUTHORIZED, VWP1_MEDIA_HTML, 0, 1, &header);
  server->append(page);
  server->writeClientBuffer();
}

void Wipe(char* text, std::size_t size) {
  volatile char* p = text;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

char kCredentialsPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 401</H1><P>Missing or invalid user ID or password "
    "for TRV validation.</P></BODY></HTML>";

// Logon statuses that mean the hub refused the identity (the ones the engine reports as "TRV
// logon validation failed."); any other failure is the hub's, not the client's.
bool IsLogonRefusal(int status) {
  switch (status) {
    case 8: case 11: case 1005: case 1006: case 1010: case 1011: case 1015: case 1021:
      return true;
    default:
      return false;
  }
}

}  // namespace

int WSQL_DecodeBasicAuth(char const* header, char user[WSQL_ID_LENGTH + 1],
                         char password[WSQL_ID_LENGTH + 1]) {
  std::memset(user, 0, WSQL_ID_LENGTH + 1);
  std::memset(password, 0, WSQL_ID_LENGTH + 1);
  if (header == nullptr) return 5;
  while (*header == ' ' || *header == '\t') ++header;
  if (*header == '\0') return 5;
  if (WSQL_NCaseCompare(header, "Basic", 5) != 0 || (header[5] != ' ' && header[5] != '\t')) {
    return 5;
  }
  char const* text = header + 5;
  while (*text == ' ' || *text == '\t') ++text;
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
  unsigned char decoded[kMaxDecoded + 1];
  long n = PLT1_DecodeBase64(text, length, decoded, kMaxDecoded);
  int status = 6;
  if (n > 0 && std::memchr(decoded, '\0', static_cast<std::size_t>(n)) == nullptr) {
    auto* colon =
        static_cast<unsigned char*>(std::memchr(decoded, ':', static_cast<std::size_t>(n)));
    if (colon != nullptr) {
      std::size_t userLength = static_cast<std::size_t>(colon - decoded);
      std::size_t passwordLength = static_cast<std::size_t>(n) - userLength - 1;
      if (userLength > 0 && userLength <= static_cast<std::size_t>(WSQL_ID_LENGTH) &&
          passwordLength <= static_cast<std::size_t>(WSQL_ID_LENGTH)) {
        std::memcpy(user, decoded, userLength);
        std::memcpy(password, colon + 1, passwordLength);
        status = 0;
      }
    }
  }
  Wipe(reinterpret_cast<char*>(decoded), sizeof decoded);
  return status;
}

char const* WSQL_AuthorizationHeader(WSQL_HttpServer* server) {
  auto* bound = dynamic_cast<WSQL_VWPServer*>(server);
  if (bound == nullptr || bound->getRequest() == nullptr) return "";
  char const* value = VWP1_GetRequestHeader(bound->getRequest(), "Authorization");
  return value != nullptr ? value : "";
}

void WSQL_ClientAddress(char const* client, char out[WSQL_ID_LENGTH]) {
  char const* port = client != nullptr ? std::strrchr(client, ':') : nullptr;
  if (port == nullptr) return;
  char const* from = client;
  if (*from == '[' && port > from && port[-1] == ']') {
    ++from;
    --port;
  }
  std::size_t n = static_cast<std::size_t>(port - from);
  std::memset(out, 0, WSQL_ID_LENGTH);
  std::memcpy(out, from, n < WSQL_ID_LENGTH ? n : WSQL_ID_LENGTH);
}

bool WSQL_IsLoopbackClient(char const* client) {
  if (client == nullptr) return false;
  std::string address(client);
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string::npos) return false;
    address = address.substr(1, end - 1);
    if (address == "::1") return true;
    // An IPv4 client seen through an IPv6 listener.
    if (WSQL_NCaseCompare(address.c_str(), "::ffff:", 7) != 0) return false;
    address = address.substr(7);
  } else {
    std::size_t colon = address.find(':');
    if (colon != std::string::npos) address = address.substr(0, colon);
  }
  // 127.0.0.0/8: four dotted decimal parts, the first 127.
  int parts[4];
  char tail = 0;
  if (std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                  &tail) != 4) {
    return false;
  }
  for (int p : parts) {
    if (p < 0 || p > 255) return false;
  }
  return parts[0] == 127;
}

bool WSQL_IsHubAdmin(char const* user) {
  if (user == nullptr || *user == '\0') return false;
  char const* list = PLT1_GetEnv("ZWB_HUBADMIN_USERS", nullptr);
  if (list == nullptr) return false;
  std::size_t length = std::strlen(user);
  char const* p = list;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    char const* start = p;
    while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
    if (static_cast<std::size_t>(p - start) == length && std::strncmp(start, user, length) == 0) {
      return true;
    }
  }
  return false;
}

int WSQL_CheckGetAccess(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record) {
  ZWB_TRACE_FUNC("zwbprs");
  // Whether the hub validates users is learnt at its first logon; until then it is unknown,
  // so that logon comes first and a fresh hub is never taken for an open one.
  // Another request may drop the hub's path (and with it what was learnt) at any moment: the
  // mode is read again after each logon, and a mode still unknown is never taken for open.
  int validate = WSQL_VALIDATE_UNKNOWN;
  for (int attempt = 0; attempt < 3 && validate == WSQL_VALIDATE_UNKNOWN; ++attempt) {
    if (zwbprs::HubNeedsConnect(hub)) {
      int login = WSQL_GetParseHooks().connectHub(hub);
      if (login != 0) {
        ZWB_TRACE(TRX1_ERROR, "Unable to contact TRV server, status %d.", login);
        return login;
      }
    }
    validate = hub->getValidate();
  }
  if (validate == WSQL_VALIDATE_UNKNOWN) {
    ZWB_TRACE(TRX1_ERROR, "Validation mode of hub %s unknown; request refused.", hub->getTRVName());
    return 8;
  }
  if (validate != WSQL_VALIDATE_YES) return 0;
  char user[WSQL_ID_LENGTH + 1];
  char password[WSQL_ID_LENGTH + 1];
  if (WSQL_DecodeBasicAuth(WSQL_AuthorizationHeader(server), user, password) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Must specify a Userid or Password for TRV validation.");
    SendChallenge(server, kCredentialsPage);
    return WSQL_AUTH_REQUIRED;
  }
  // The credentials are checked before anything of the request is looked at, so that a wrong
  // password gets the challenge again rather than an error page; a logon that succeeds is
  // remembered by the store for a while, so the engine's own logon that follows costs little.
  int logon = WSQL_GetParseHooks().logonUser(hub, user, password, server->getRequestClient());
  if (logon != 0) {
    Wipe(password, sizeof password);
    if (!IsLogonRefusal(logon)) return logon;
    ZWB_TRACE(TRX1_ERROR, "TRV logon validation failed for user %s.", user);
    SendChallenge(server, kCredentialsPage);
    return WSQL_AUTH_REQUIRED;
  }
  std::memcpy(record->userid, user, WSQL_ID_LENGTH);
  std::memcpy(record->password, password, WSQL_ID_LENGTH);
  record->elements |= WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD;
  WSQL_ClientAddress(server->getRequestClient(), record->clientAddr);
  Wipe(password, sizeof password);
  return 0;
}

int WSQL_CheckHubAdmin(WSQL_HttpServer* server, WSQL_Hub* hub, char const* page) {
  ZWB_TRACE_FUNC("zwbprs");
  char const* client = server->getRequestClient();
  if (WSQL_IsLoopbackClient(client)) return 0;
  char user[WSQL_ID_LENGTH + 1];
  char password[WSQL_ID_LENGTH + 1];
  int status = WSQL_DecodeBasicAuth(WSQL_AuthorizationHeader(server), user, password);
  if (status == 0 && !WSQL_IsHubAdmin(user)) status = 6;
  if (status == 0 && zwbprs::HubNeedsConnect(hub)) status = WSQL_GetParseHooks().connectHub(hub);
  // Credentials prove something only on a hub that checks passwords; elsewhere hub
  // administration stays with loopback clients.
  if (status == 0 && hub->getValidate() != WSQL_VALIDATE_YES) status = 6;
  if (status == 0)
    status = WSQL_GetParseHooks().logonUser(hub, user, password, server->getRequestClient());
  Wipe(password, sizeof password);
  if (status == 0) return 0;
  ZWB_TRACE(TRX1_ERROR, "Hub administration refused for client %s, status %d",
            client != nullptr ? client : "", status);
  SendChallenge(server, page);
  return 1;
}
