// Request parsing: the GET/POST entries that turn every client request into the parsed
// request record (request/zwbreqrec.h) before the SQL request engine runs it, the SOAP method
// table, SOAP method parser, method defaults, get-method setup, browser login and hub
// administration actions.
//
// The record's texts point into the request's query string, the parsed SOAP document, the
// entry's scratch buffer or constants. Every entry runs on the service thread of its request
// and touches only its own record, document and buffer.
#ifndef ZWB_PARSE_ZWBPRS_H_
#define ZWB_PARSE_ZWBPRS_H_

#include <cstdint>

#include "request/zwbreqrec.h"

class WSQL_HttpServer;
class WSQL_Hub;
class WSQL_Table;
class ZWB_XML;

// Scratch buffer that the SOAP entry hands to the method defaults.
inline constexpr unsigned WSQL_SCRATCH_LENGTH = 4096;

// One row of the SOAP method table.
struct WSQL_MethodEntry {
  const char* tag;  // method element, exact case
  uint32_t code;    // code bit in `methods`
  char* action;     // default action text
};

// The fixed method table, in lookup order, and its length.
extern const WSQL_MethodEntry WSQL_MethodTable[];
extern const int WSQL_MethodCount;

// The method entry whose tag equals `tag` exactly; null when none.
const WSQL_MethodEntry* WSQL_FindMethod(const char* tag);

// Shared action texts. They are writable arrays because the engine takes `char*`; nobody
// writes into them.
extern char WSQL_ActionStart[];   // "start"
extern char WSQL_ActionInsert[];  // "insert"
extern char WSQL_ActionDelete[];  // "delete"
extern char WSQL_ActionUpdate[];  // "update"
extern char WSQL_ActionEvents[];  // "events"
extern char WSQL_ActionSql[];     // "sql"
extern char WSQL_ActionLogin[];   // "login"
extern char WSQL_ActionNone[];    // ""

// GET dispatcher for a query string that names an action. Returns the handler's status, or
// 0 after writing the 400 page for a missing or unknown action.
int WSQL_ParseRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// Outward calls of the parsing entries: what runs a parsed record (the request engine, the
// compound requests), logons, hub list changes, the file server and the style sheet check.
// Parsing knows none of the layers above it: the service start registers the running
// service's calls (WSQL_RegisterParseHooks). Until then each call answers that it is not
// available (status 5, no hub, no style sheet; 8 for a forward), except serveFile, which parsing
// makes itself from the file server. Tests swap single entries and restore the registered ones with
// WSQL_ResetParseHooks. Not synchronised: set them before requests run.
struct WSQL_ParseHooks {
  // The hub whose alias equals `alias` without regard to case, or null.
  WSQL_Hub* (*searchHub)(char const* alias);
  // Logs a data-server request on to the hub's global path, so that the hub learns its
  // server path. Returns the login status (0 success).
  int (*connectHub)(WSQL_Hub* hub);
  // Logs `user`/`password` (each at most 16 characters used) on to the hub on a path of its
  // own, for the requester at `client` ("ip:port", or null): the hub throttles refusals per
  // user and per requester address. Returns the login status.
  int (*logonUser)(WSQL_Hub* hub, char const* user, char const* password, char const* client);
  // Serves the file that the request path names. Returns 0.
  int (*serveFile)(WSQL_HttpServer* server, WSQL_Hub* hub);
  // Adds a hub to the running service and the hub list file.
  int (*addNewHub)(char const* trvName, char const* serviceName, char const* alias,
                   char const* port);
  // Removes the hubs numbered in `list` ("#1#3") from the hub list file.
  int (*removeHubs)(char const* list);
  // Runs a parsed GET record through the engine and writes the XML response.
  int (*runGet)(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action);
  // Runs a parsed SOAP record (new or resumed by handle). `*status` is the validation status,
  // which a failed resume sets; returns the engine's result.
  int (*runSoap)(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* action,
                 int* status);
  // Runs a compound method (`method` is one of the compound code bits) on the document for
  // the caller of `record` (its credentials, client address and method bits).
  int (*runCompound)(WSQL_HttpServer* server, WSQL_Hub* hub, ZWB_XML* document, uint32_t method,
                     WSQL_Request_t* record);
  // True when `name` is a readable style sheet of the file directory under the file rule.
  bool (*serverStyleSheet)(char const* name);
  // Forwards the SOAP text `body` (`length` bytes) resuming `handle`, which server `owner`
  // holds, to that server; its answer becomes this request's. Returns 0 or 8.
  int (*forwardResume)(WSQL_HttpServer* server, unsigned handle, unsigned owner, const char* body,
                       unsigned long length);
};

// The calls in use (tests change single entries).
WSQL_ParseHooks& WSQL_GetParseHooks();
// Makes `hooks` the registered calls and puts them in use (the service start).
void WSQL_RegisterParseHooks(const WSQL_ParseHooks& hooks);
// Puts the registered calls back in use.
void WSQL_ResetParseHooks();
// The calls before any registration (see WSQL_ParseHooks).
WSQL_ParseHooks WSQL_UnregisteredParseHooks();

// Plain file requests (neither a POST nor an action): the file server, behind the gate that
// gives the hub list file and its copies only to hub administrators. Returns 0.
int WSQL_ServeFileRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// GET handler for "start", "insert", "delete", "update" and "events". Returns 0, 1 for a bad
// key or a missing table, or the engine's status; a failure is answered with returnError.
int WSQL_StartRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// POST entry: reads the SOAP body, runs it and always writes the SOAP reply.
int WSQL_ParsePostRequest(WSQL_HttpServer* server, WSQL_Hub* hub);

// Runs one SOAP request text. `record` must be cleared; `*action` receives the action text.
// Returns the engine's result; validation failures are reported through the context's error
// state (the first error set wins), with "Unable to start request (%d)" when none was set.
// A resume of a handle that another server holds is forwarded to it (WSQL_ForwardResume)
// only when the text is the client's own request (`forwardable`, the POST entry's); a stored
// request runs with its caller's credentials, which the text does not carry.
int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body, unsigned long length,
                          WSQL_Request_t* record, char** action, bool forwardable);
int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body, unsigned long length,
                          WSQL_Request_t* record, char** action);

// Parses one SOAP request into `record`. With a null `body` the document is taken as already
// parsed and its current node as reset (embedded get requests). `hub` is not read (the entry
// chooses the hub from the record). Every stored text points into `document`, which the
// caller owns. Returns 0, 1 (parse failure or record limit),
// 6 (bad date/time variable in a filter) or 8 (fault caught).
int WSQL_ParseSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body, unsigned long length,
                          WSQL_Request_t* record, char** action, ZWB_XML* document);

// Required-element checks of the status, activation, QX_WTO and QX_Thresholds methods.
// `method` is `methods` & WSQL_QX_ALL_BUT_LOGIN. Returns 0 or 400 (client error set); methods
// without checks return 0.
int WSQL_CheckRequiredElements(WSQL_HttpServer* server, WSQL_Request_t* record, uint32_t method);

// Completes the record of a status, activation, QX_WTO or QX_Thresholds method with its
// table, default columns/values and command texts, all written into `scratch` (cleared
// first). `method` is `methods` & WSQL_QX_ALL_BUT_LOGIN. Returns 0, 400 (client message),
// 1 (client error already set), 7 (scratch or an array full) or 8 (fault caught).
int WSQL_SetupMethodDefaults(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record,
                             char* scratch, unsigned length, uint32_t method);

// Completes a QX_Get: default target, then catalog checks of columns and filters. Returns
// 0, 400 (name not found), 7 (no room for the default target) or 8 (fault caught); on
// failure the context holds the error.
int WSQL_SetupGetMethod(WSQL_HttpServer* server, WSQL_Request_t* record);

// Rewrites an attribute's display name in place into the name the catalog keeps: drops
// every character but ASCII letters, digits and "_", then leading non-letters. Returns 0.
// One rule for the attribute file parser and the request checks: it is defined with the
// parser (catalog/zwbatrp).
int WSQL_ConvertAttr(char* name);

// "login" action: logs the query's userid/password on to the hub, then serves the page.
// Returns 0, 1 when the keys are incomplete (nothing written), or the login status.
int WSQL_TRV_Login(WSQL_HttpServer* server, WSQL_Hub* hub);

// "addhub" action: adds a hub to the running service and the hub list file. Returns 0 or 1.
int WSQL_AddHub(WSQL_HttpServer* server, WSQL_Hub* hub);

// "delhub" action: removes the hubs of "DelHubList" from the hub list file. Returns 0 or 1.
int WSQL_DeleteHub(WSQL_HttpServer* server, WSQL_Hub* hub);

#endif  // ZWB_PARSE_ZWBPRS_H_
