// Internals shared by the request parsing units: record writers with their limit checks and
// the requester text.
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

// True when `name` is a style sheet the server can apply itself (the registered
// serverStyleSheet call): a browser that asks for HTML gets a page made with it; with any
// other reference (another site's sheet, for one) it gets the XML and applies the sheet
// itself.
bool WSQL_ServerStyleSheet(char const* name);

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
