// Internals shared by the request parsing units: record writers with their limit checks, the
// requester text, and the outward calls of the entries (engine, data server, hub list, file
// server), gathered in one hook table so that each can be replaced in tests.
#ifndef ZWB_PARSE_ZWBPRSI_H_
#define ZWB_PARSE_ZWBPRSI_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/platform/xcp1.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsst.h"

class WSQL_Hub;
class ZWB_XML;

// Runs a parsing step in a recovery frame. A fault caught inside it is traced with
// `abendText` and recorded in `fault` as `abendFault` (a client error when `client`; an
// earlier refusal of the step stays first), with the status 8 and, when `caught` is given,
// *caught true; otherwise the step's own status.
template <typename Step>
int WSQL_GuardParseStep(WSQL_ParseFault* fault, int line, char const* abendText, bool client,
                        char const* abendFault, Step&& step, bool* caught = nullptr) {
  constexpr int kCaught = -8;  // no step ends with it
  int status = XCP1_Guard("zwbprs", line, abendText, kCaught, std::forward<Step>(step));
  if (caught) *caught = status == kCaught;
  if (status != kCaught) return status;
  return client ? fault->Client(WSQL_FAULT, abendFault) : fault->Server(WSQL_FAULT, abendFault);
}

// True when `name` is a style sheet the server can apply itself: a readable file of the file
// directory under the file rule. A browser that asks for HTML gets a page made with it; with
// any other reference (another site's sheet, for one) it gets the XML and applies the sheet
// itself.
bool WSQL_ServerStyleSheet(char const* name);

// Outward calls of the parsing entries. The defaults reach the real subsystems; tests swap
// single entries and restore them with WSQL_ResetParseHooks. Not synchronised: set them
// before requests run.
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
};

WSQL_ParseHooks& WSQL_GetParseHooks();
void WSQL_ResetParseHooks();
// The defaults (each reaches the subsystem that owns the operation).
WSQL_ParseHooks WSQL_DefaultParseHooks();

// Answers the refusal of one parse step: traces the fault's trace line and sets it as the
// context's request error (the context keeps the first error set). Nothing when `fault` holds
// none. The parse steps call it once, at their end.
void WSQL_AnswerParseFault(WSQL_HttpServer* server, const WSQL_ParseFault& fault);

// Fills `record` from the query items of a GET request (the key table of the GET entry).
// Returns 0, or 1 for a bad key value or a record limit (traced).
int WSQL_ParseQueryItems(WSQL_HttpServer* server, WSQL_Request_t* record);

// Splits "attribute;operator;value" in place at its first two ";" (the value keeps any
// further ";"). Returns false, leaving the text unchanged, when there are fewer than two.
bool WSQL_SplitFilter(char* text, char** oper, char** value);

namespace zwbprs {

// True while the hub has no server path (its first logon has not happened or was dropped).
bool HubNeedsConnect(WSQL_Hub* hub);

// Appends a parma pair. Returns false when the array is full.
bool AddParma(WSQL_Request_t* record, char* name, char* value);
// Appends a column and its value. Returns false when either array is full.
bool AddColumnValue(WSQL_Request_t* record, char* column, char* value);
// Appends a column without value. Returns false when the array is full.
bool AddColumn(WSQL_Request_t* record, char* column);
// Appends a filter entry. Returns false when the array is full.
bool AddFilter(WSQL_Request_t* record, char* attribute, char* oper, char* value,
               uint8_t isAttribute);

// The requester text: the record's userid when a "userid" element was given, else the
// client address; bounded to `limit` (16 or 10) characters, copied terminated into `out`.
void RequesterText(const WSQL_Request_t* record, int limit, char out[WSQL_ID_LENGTH + 1]);

// Bounded, terminated copy of a 16-character identity field.
void IdText(const char field[WSQL_ID_LENGTH], char out[WSQL_ID_LENGTH + 1]);

// The request's path information for trace lines (never null).
const char* PathInfo(WSQL_HttpServer* server);

// The hub's local time stamp CYYMMDDHHMMSS000 (16 characters and a terminator).
void TimeStamp(char out[17]);

}  // namespace zwbprs

#endif  // ZWB_PARSE_ZWBPRSI_H_
