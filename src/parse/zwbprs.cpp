// GET and POST request entries: the action dispatcher, the GET key table, the POST body
// reader and the SOAP request run (hub choice, method checks, setup, engine or compound).
#include "parse/zwbprs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dataserver/zwbdsr.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprsauth.h"
#include "parse/zwbprsi.h"
#include "parse/zwbprsst.h"
#include "request/zwbreq.h"
#include "xml/zwbxmlxp.h"

// Turns one HTTP request into a filled request record and passes it to the engine hooks or to a
// hub list action. A GET goes through the action table after its result form is chosen and any
// change of state is checked for cross-site origin; its query items then fill the record. A POST
// body is parsed as XML, after which the hub is settled, credentials and method are checked, and
// one runner is picked. Both paths share the record, whose pointers refer to request text they do
// not own. Refusals are gathered in a fault object or a status and answered near the end of each
// path.
char WSQL_ActionStart[] = "start";
char WSQL_ActionInsert[] = "insert";
char WSQL_ActionDelete[] = "delete";
char WSQL_ActionUpdate[] = "update";
char WSQL_ActionEvents[] = "events";
char WSQL_ActionSql[] = "sql";
char WSQL_ActionLogin[] = "login";
char WSQL_ActionNone[] = "";

// Ties a method's element name to its bit and to the action word it implies. Names are matched
// with exact case, so the two spellings of the e-mail method each need a row.
const WSQL_MethodEntry WSQL_MethodTable[] = {
    {"QX_EMail", WSQL_QX_EMAIL, WSQL_ActionStart},
    {"QX_Email", WSQL_QX_EMAIL, WSQL_ActionStart},
    {"QX_Export", WSQL_QX_EXPORT, WSQL_ActionStart},
    {"QX_Redirect", WSQL_QX_REDIRECT, WSQL_ActionStart},
    {"QX_Execute", WSQL_QX_EXECUTE, WSQL_ActionStart},
    {"QX_Get", WSQL_QX_GET, WSQL_ActionStart},
    {"QX_Alert", WSQL_QX_ALERT, WSQL_ActionInsert},
    {"QX_Acknowledge", WSQL_QX_ACKNOWLEDGE, WSQL_ActionInsert},
    {"QX_Reset", WSQL_QX_RESET, WSQL_ActionInsert},
    {"QX_Resurface", WSQL_QX_RESURFACE, WSQL_ActionInsert},
    {"QX_SQL", WSQL_QX_SQL, WSQL_ActionSql},
    {"QX_WTO", WSQL_QX_WTO, WSQL_ActionStart},
    {"QX_Activate", WSQL_QX_ACTIVATE, WSQL_ActionInsert},
    {"QX_Deactivate", WSQL_QX_DEACTIVATE, WSQL_ActionInsert},
    {"QX_Thresholds", WSQL_QX_THRESHOLDS, WSQL_ActionStart},
    {"QX_Login", WSQL_QX_LOGIN, WSQL_ActionLogin},
    {"QX_Action", WSQL_QX_ACTION, WSQL_ActionNone},
};
const int WSQL_MethodCount = sizeof WSQL_MethodTable / sizeof WSQL_MethodTable[0];

// Linear search that returns a pointer into the static table, so the caller must not free it. A
// null or unknown tag gives null, which ReadCompoundIdentity uses to tell whether a node is a
// method element.
const WSQL_MethodEntry* WSQL_FindMethod(const char* tag) {
  if (tag == nullptr) return nullptr;
  for (int i = 0; i < WSQL_MethodCount; ++i) {
    if (std::strcmp(WSQL_MethodTable[i].tag, tag) == 0) return &WSQL_MethodTable[i];
  }
  return nullptr;
}

namespace zwbprs {

// Stores the two pointers without copying, so both texts must outlive the record. A full table, or
// a negative count, returns false and leaves the record as it was.
bool AddParma(WSQL_Request_t* record, char* name, char* value) {
  if (record->parmaCount < 0 || record->parmaCount >= WSQL_MAX_PARMA) return false;
  record->parma[record->parmaCount].name = name;
  record->parma[record->parmaCount].value = value;
  ++record->parmaCount;
  return true;
}

// Both counts are tested before either array is written, so a refusal never leaves a column
// without its value. The cast is there because columnCount is unsigned while valueCount is signed
// and can be tested for a negative value.
bool AddColumnValue(WSQL_Request_t* record, char* column, char* value) {
  if (record->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS) || record->valueCount < 0 ||
      record->valueCount >= WSQL_MAX_COLUMNS) {
    return false;
  }
  record->columns[record->columnCount++] = column;
  record->values[record->valueCount++] = value;
  return true;
}

bool AddColumn(WSQL_Request_t* record, char* column) {
  if (record->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS)) return false;
  record->columns[record->columnCount++] = column;
  return true;
}

// The three texts are kept as pointers, normally the pieces WSQL_SplitFilter cut from one query
// value. The count is checked first, so a refused filter changes nothing.
bool AddFilter(WSQL_Request_t* record, char* attribute, char* oper, char* value,
               uint8_t isAttribute) {
  if (record->filterCount < 0 || record->filterCount >= WSQL_MAX_FILTERS) return false;
  WSQL_Filter_t& f = record->filters[record->filterCount++];
  f.attribute = attribute;
  f.oper = oper;
  f.value = value;
  f.isAttribute = isAttribute;
  return true;
}

// An id field that is completely filled has no terminating zero, so it can't be used as a C string
// directly. strnlen stops at the field's end, and out needs one byte more than the field for the
// terminator.
void IdText(const char field[WSQL_ID_LENGTH], char out[WSQL_ID_LENGTH + 1]) {
  std::size_t n = strnlen(field, WSQL_ID_LENGTH);
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Picks the userid only when its element bit is set, otherwise the client address. A limit that is
// negative or above WSQL_ID_LENGTH is cut back to WSQL_ID_LENGTH, which keeps the copy and its
// terminator inside out. With limit 8, a 12-character userid yields its first 8 characters.
void RequesterText(const WSQL_Request_t* record, int limit, char out[WSQL_ID_LENGTH + 1]) {
  const char* field = (record->elements & WSQL_ELEM_USERID) ? record->userid : record->clientAddr;
  if (limit < 0 || limit > WSQL_ID_LENGTH) limit = WSQL_ID_LENGTH;
  std::size_t n = strnlen(field, static_cast<std::size_t>(limit));
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Gives an empty string for a null server or path, so that callers can pass the result straight to
// a %s in a trace.
const char* PathInfo(WSQL_HttpServer* server) {
  const char* path = server != nullptr ? server->getPathInfo() : nullptr;
  return path != nullptr ? path : "";
}

void TimeStamp(char out[17]) {
  PLT1_Time now{};
  PLT1_GetTime(&now);
  tm local{};
  zbxreltm(now.seconds, &local);
  char text[64];
  // Builds 16 digits: one for the century, two each for year, month, day, hour, minute and second,
  // and a fixed 000. With tm_year 124, 5 March, 14:07:09 gives 1 24 03 05 14 07 09 000, that is
  // 1240305140709000.
  std::snprintf(text, sizeof text, "%1d%02d%02d%02d%02d%02d%02d%.03s", (local.tm_year / 100) % 10,
                local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, "000");
  std::memcpy(out, text, 16);
  out[16] = '\0';
}

// The hub's lock is held only while the path is read and is released on return, so the logon that
// may follow in WSQL_StartSoapRequest does not run under this guard.
bool HubNeedsConnect(WSQL_Hub* hub) {
  PLT1_LockGuard guard(hub->getLock());
  return hub->getServerPath() == nullptr;
}

}  // namespace zwbprs

void WSQL_AnswerParseFault(WSQL_HttpServer* server, const WSQL_ParseFault& fault) {
  ZWB_TRACE_BLOCK("zwbprs");
  // An unset fault is a no-op, which lets WSQL_StartSoapRequest call this at its end whether or
  // not something was refused.
  if (!fault.IsSet()) return;
  if (!fault.trace.empty()) ZWB_TRACE(TRX1_ERROR, "%s", fault.trace.c_str());
  // A memory fault takes its own route and returns at once, so its message and detail are not
  // used. The trace text, if there is one, has already been written by then.
  if (fault.kind == WSQL_ParseFault::Kind::kMemory) {
    server->setRequestMemoryError();
    return;
  }
  server->setRequestError(fault.kind == WSQL_ParseFault::Kind::kClient, fault.message.c_str(),
                          fault.detail ? fault.detail->c_str() : nullptr, 0);
}

using namespace zwbprs;

namespace {

// Parma names for query keys that carry only a value. They have static storage because AddParma
// keeps the pointer, and they are not const because it takes a plain char pointer.
char kNodeList[] = "NODELIST";
char kSitName[] = "SITNAME";

// Splits `text` at its first ";" into name and value. Returns false when there is none.
bool SplitParma(char* text, char** value) {
  // Only the first semicolon counts: "A;b;c" becomes the name "A" and the value "b;c". The text is
  // cut in place, so it must be writable.
  char* semi = std::strchr(text, ';');
  if (semi == nullptr) return false;
  *semi = '\0';
  *value = semi + 1;
  return true;
}

}  // namespace

// Cuts "CPU;GT;80" in place into the attribute "CPU", left at text, the operator "GT" and the
// value "80". Both semicolons are found before either is overwritten, so a malformed text stays
// whole. A third semicolon remains part of the value.
bool WSQL_SplitFilter(char* text, char** oper, char** value) {
  char* first = std::strchr(text, ';');
  if (first == nullptr) return false;
  char* second = std::strchr(first + 1, ';');
  if (second == nullptr) return false;
  *first = '\0';
  *second = '\0';
  *oper = first + 1;
  *value = second + 1;
  return true;
}

// Walks the items in order and stops at the first refusal. A repeated table, sql or thrunode key
// keeps its last value, while parma, filter and column keys add up. The record points into the
// query items, and parma and filter values are cut there, so the items must outlive the record and
// can't be parsed again for the same result.
int WSQL_ParseQueryItems(WSQL_HttpServer* server, WSQL_Request_t* record) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_QueryPair* items = server->getQueryItems();
  int count = server->getNumQueryItems();
  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) {
    char* key = items[i].name;
    char* value = items[i].value;
    if (key == nullptr) continue;
    // A key without a value gets a shared static string, so the branches below can read value
    // without a null test. Nothing may write into that string, since other requests use it too.
    if (value == nullptr) value = WSQL_ActionNone;
    if (WSQL_CaseCompare(key, "table") == 0) {
      record->table = value;
    } else if (WSQL_CaseCompare(key, "type") == 0) {
      // The type key is accepted and ignored.
    } else if (WSQL_CaseCompare(key, "results") == 0) {
      if (WSQL_CaseCompare(value, "parse") == 0) record->parseResults = 1;
    } else if (WSQL_CaseCompare(key, "intv") == 0) {
      // atoi gives 0 for text that does not start with a number, so a malformed interval is not
      // refused.
      record->interval = std::atoi(value);
    } else if (WSQL_CaseCompare(key, "targets") == 0) {
      if (!AddParma(record, kNodeList, value)) {
        ZWB_TRACE(TRX1_ERROR, "Request %s has too many parma settings.", PathInfo(server));
        status = WSQL_PARSE_REFUSED;
      }
    } else if (WSQL_CaseCompare(key, "parma") == 0) {
      // The limit is tested before the text is split, so a refusal for a full table leaves the
      // value uncut. It also means the AddParma call below finds room, which is why its result is
      // not checked.
      if (record->parmaCount >= WSQL_MAX_PARMA) {
        ZWB_TRACE(TRX1_ERROR, "Request %s has too many parma settings.", PathInfo(server));
        status = WSQL_PARSE_REFUSED;
      } else {
        char* parmValue = nullptr;
        if (!SplitParma(value, &parmValue)) {
          ZWB_TRACE(TRX1_ERROR, "Request %s has incorrectly formatted parma.", PathInfo(server));
          status = WSQL_PARSE_REFUSED;
        } else {
          AddParma(record, value, parmValue);
        }
      }
    } else if (WSQL_NCaseCompare(key, "filter", 6) == 0 ||
               WSQL_NCaseCompare(key, "afilter", 7) == 0) {
      // Only the start of the key is compared, so numbered keys such as "filter1" or "AFilter2"
      // land here as well.
      char* oper = nullptr;
      char* filterValue = nullptr;
      if (record->filterCount >= WSQL_MAX_FILTERS ||
          !WSQL_SplitFilter(value, &oper, &filterValue)) {
        ZWB_TRACE(TRX1_ERROR, "Malformed filter: %s", PathInfo(server));
        status = WSQL_PARSE_REFUSED;
      } else {
        // The key has already matched one of the two prefixes, so its first letter is enough to
        // tell them apart: "afilter1" gives 1 and "filter1" gives 0.
        uint8_t isAttribute = (key[0] == 'a' || key[0] == 'A') ? 1 : 0;
        AddFilter(record, value, oper, filterValue, isAttribute);
      }
    } else if (WSQL_CaseCompare(key, "name") == 0) {
      if (!AddParma(record, kSitName, value)) status = WSQL_PARSE_REFUSED;
    } else if (WSQL_CaseCompare(key, "xsl") == 0) {
      server->addXSLReference(value);
    } else if (WSQL_CaseCompare(key, "history") == 0) {
      if (value[0] == 'Y' || value[0] == 'y') record->history = 1;
    } else if (WSQL_CaseCompare(key, "column") == 0) {
      AddColumn(record, value);  // columns past the limit are dropped
    } else if (WSQL_CaseCompare(key, "sql") == 0) {
      record->sql = value;
    } else if (WSQL_CaseCompare(key, "thrunode") == 0) {
      record->thrunode = value;
    }
  }
  return status;
}

namespace {

using Handler = int (*)(WSQL_HttpServer*, WSQL_Hub*);

struct ActionRow {
  const char* action;
  Handler handler;
};

// Words are matched with exact case. The data actions share one handler, which reads the action
// word again and passes it to the engine hook, so a new data action needs a row here and support
// in that hook. One that changes state also belongs in ActionChangesState.
const ActionRow kActions[] = {
    {"start", WSQL_StartRequest},  {"login", WSQL_TRV_Login},     {"insert", WSQL_StartRequest},
    {"delete", WSQL_StartRequest}, {"update", WSQL_StartRequest}, {"events", WSQL_StartRequest},
    {"addhub", WSQL_AddHub},       {"delhub", WSQL_DeleteHub},
};

char kBadActionPage[] =
    "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query "
    "string.</P></BODY></HTML>";
char kUnableToStart[] = "Unable to start request.";

// The form of the answer is the entry's choice, not a key of the GET parser: "format" (exact
// case) is taken out of the query items before any parser sees them; without it the Accept
// header decides, HTML only for a request whose (last) style sheet the server can apply.
// False for an unknown format, with the cause recorded.
bool ChooseResultForm(WSQL_HttpServer* server) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_ResultForm form = WSQL_ResultForm::kXml;
  if (char* format = server->takeQueryItem("format")) {
    if (!WSQL_FormOfName(format, &form)) {
      ZWB_TRACE(TRX1_ERROR, "Unknown result format %s", format);
      std::string cause = std::string("unknown format ") + format + ": use xml, json, csv or html";
      server->setErrorCause(cause.c_str());
      return false;
    }
  } else {
    bool styled = false;
    for (int i = 0; i < server->getNumQueryItems(); ++i) {
      const char* name = server->getQueryItems()[i].name;
      if (name && WSQL_CaseCompare(name, "xsl") == 0) {
        // Each xsl item overwrites the flag, which is how the last style sheet decides. The loop
        // therefore must not stop at the first match.
        styled = WSQL_ServerStyleSheet(server->getQueryEchoValue(i));
      }
    }
    form = WSQL_FormOfAccept(server->getRequestHeader("Accept"), styled);
  }
  server->setResultForm(form);
  return true;
}

// GET actions that may change data or settings: the hub list actions, insert, delete and
// update, and any action with free SQL text (what a statement does is known only when it
// runs). "start" and "events" without it build a SELECT; "login" only checks a logon.
bool ActionChangesState(WSQL_HttpServer* server, const char* action) {
  for (const char* name : {"addhub", "delhub", "insert", "delete", "update"}) {
    if (std::strcmp(action, name) == 0) return true;
  }
  if (std::strcmp(action, "login") == 0) return false;
  // The key is compared without regard to case, as WSQL_ParseQueryItems does, so "start" with a
  // key "SQL" counts as changing state. If the two comparisons differed, a statement could reach
  // the record without the cross-site check.
  for (int i = 0; i < server->getNumQueryItems(); ++i) {
    const char* key = server->getQueryItems()[i].name;
    if (key != nullptr && WSQL_CaseCompare(key, "sql") == 0) return true;
  }
  return false;
}

}  // namespace

int WSQL_ParseRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  server->dump();
  // The query string has to be parsed first, because the result form, the action and the key table
  // are all read from its items. The form is set before the action is looked at, so it is in place
  // for whatever the handler answers.
  server->parseQueryString();
  if (!ChooseResultForm(server)) {
    server->returnError(VWP1_REQUEST_FAILED, kUnableToStart, WSQL_PARSE_REFUSED);
    return WSQL_PARSE_REFUSED;
  }
  const char* action = server->getQueryValue("action");
  // The cross-site check comes before the dispatch, so a refused request never reaches its
  // handler. Actions that only read skip the check.
  if (action != nullptr && ActionChangesState(server, action) && WSQL_RefuseCrossSite(server)) {
    return WSQL_CROSS_SITE;
  }
  if (action != nullptr) {
    for (const ActionRow& row : kActions) {
      if (std::strcmp(row.action, action) == 0) return row.handler(server, hub);
    }
  }
  // Reached when the action is missing or has no row in the table. The page is written directly as
  // HTML, whatever result form was chosen, and the return value is 0 although the client sees an
  // error.
  server->writeHeaders(VWP1_BAD_REQUEST, VWP1_MEDIA_HTML, 0, 0, nullptr);
  server->append(kBadActionPage);
  server->writeClientBuffer();
  return 0;
}

int WSQL_StartRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_Request_t record{};
  // A hub that validates users is reached only under the requester's own credentials.
  int status = WSQL_CheckGetAccess(server, hub, &record);
  // This status goes back without the error answer below, unlike other nonzero results of the
  // access check, which skip the parsing and are answered at the end.
  if (status == WSQL_AUTH_REQUIRED) return status;
  // The requester's address (up to its port) is whom a GET on an open hub acts for.
  if (record.clientAddr[0] == '\0')
    WSQL_ClientAddress(server->getRequestClient(), record.clientAddr);
  if (status == 0) status = WSQL_ParseQueryItems(server, &record);
  if (status == 0) {
    // The table is required for each GET handled here, even one that carries sql text. Without it
    // the engine hook is not called.
    if (record.table == nullptr) {
      ZWB_TRACE(TRX1_ERROR, "Must specify a table with request.");
      status = WSQL_PARSE_REFUSED;
    } else {
      char* action = server->getQueryValue("action");
      status = WSQL_GetParseHooks().runGet(server, hub, &record, action);
    }
  }
  std::memset(record.password, 0, sizeof record.password);
  if (status != 0) {
    // The single place that answers a failure of the access check, the query items or the engine
    // hook. The page text is the same for each; only the status tells them apart.
    server->returnError(VWP1_REQUEST_FAILED, kUnableToStart, static_cast<unsigned>(status));
  }
  return status;
}

int WSQL_ParsePostRequest(WSQL_HttpServer* server, WSQL_Hub* hub) {
  ZWB_TRACE_FUNC("zwbprs");
  server->dump();
  // Every SOAP method may change state, or forward or mail what it reads.
  if (WSQL_RefuseCrossSite(server)) return WSQL_CROSS_SITE;
  // The body starts as null so that the free at the end is harmless if the read fails before a
  // buffer is set. The buffer must last through the whole run, because it is parsed and may be
  // forwarded as it came.
  void* body = nullptr;
  unsigned long length = 0;
  int status = server->readClient(&body, &length);
  if (status != 0) {
    WSQL_ParseFault fault;
    std::string trace = "Unable to read client data. status " + std::to_string(status) + ".";
    fault.Server(status, "Unable to extract client data from posted request.", trace.c_str());
    WSQL_AnswerParseFault(server, fault);
  } else {
    WSQL_Request_t record{};
    char* action = nullptr;
    // The final argument allows a resumed request to be forwarded to the server that holds it. The
    // overload with six arguments passes false instead.
    status = WSQL_StartSoapRequest(server, hub, static_cast<char*>(body), length, &record, &action,
                                   true);
  }
  // Runs after a failed read as well as after a completed run, so a fault recorded on either path
  // is in place before the response is written.
  server->WriteSoapResponse();
  std::free(body);
  return status;
}

namespace {

// A compound method's own "userid" and "password" (children of its element; the elements of
// its embedded requests are their own). Returns 0, or 1 for one longer than 16 characters.
int ReadCompoundIdentity(WSQL_HttpServer* server, ZWB_XML* document, WSQL_Request_t* record) {
  ZWB_TRACE_FUNC("zwbprs");
  ZWB_DOMNode* method = document->getCurrentNode();
  // No current node, or one that is not a known method element, is not an error: the record simply
  // keeps the identity it already has.
  if (method == nullptr || WSQL_FindMethod(method->getName()) == nullptr) return 0;
  struct Field {
    const char* tag;
    char* field;
    uint32_t bit;
  };
  const Field fields[] = {{"userid", record->userid, WSQL_ELEM_USERID},
                          {"password", record->password, WSQL_ELEM_PASSWORD}};
  // The node keeps its own position among its children, so the walk starts with a reset in case an
  // earlier one stopped partway.
  method->resetChildIter();
  for (ZWB_DOMNode* child = method->getFirstChild(); child != nullptr;
       child = method->getNextChild()) {
    for (const Field& f : fields) {
      char const* text = child->getValue();
      // An empty element is skipped without setting its bit, so it counts as not given when the
      // credentials are checked later.
      if (std::strcmp(child->getName(), f.tag) != 0 || text == nullptr || *text == '\0') continue;
      std::size_t n = std::strlen(text);
      if (n > static_cast<std::size_t>(WSQL_ID_LENGTH)) {
        ZWB_TRACE(TRX1_ERROR, "Request %s %s length %d exceeds %d.", PathInfo(server), f.tag,
                  static_cast<int>(n), WSQL_ID_LENGTH);
        return WSQL_PARSE_REFUSED;
      }
      // Clearing the whole field first keeps the tail of an earlier, longer value from showing
      // behind a shorter one. A value of exactly WSQL_ID_LENGTH characters fills the field with no
      // terminating zero, so readers must bound their length as IdText does.
      std::memset(f.field, 0, WSQL_ID_LENGTH);
      std::memcpy(f.field, text, n);
      record->elements |= f.bit;
    }
  }
  return 0;
}

// Checks the method word and the credentials (a refusal goes into `fault`), then applies the
// required-element checks and the method setup (each answers its own refusal).
int ValidateAndSetup(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* scratch,
                     WSQL_ParseFault* fault) {
  ZWB_TRACE_FUNC("zwbprs");
  if ((record->methods & WSQL_QX_ALL_BUT_LOGIN) == 0) {
    return fault->Client(WSQL_CLIENT_ERROR, "Invalid or missing QX method in string.", nullptr,
                         "Must specify a valid QX method in request.");
  }
  int validate;
  {
    // The mode is copied under the hub's lock and the guard ends with this block, so the checks
    // and setup below run without this guard.
    PLT1_LockGuard guard(hub->getLock());
    validate = hub->getValidate();
  }
  // Every method, compound ones included: a compound request's credentials are those of each
  // of its embedded requests that names none.
  if (validate == WSQL_VALIDATE_YES &&
      (record->elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD)) == 0) {
    return fault->Client(WSQL_CLIENT_UNAUTHORIZED, "Missing Userid or Password for TRV validation.",
                         nullptr, "Must specify a Userid or Password for TRV validation.");
  }
  uint32_t method = record->methods & WSQL_QX_ALL_BUT_LOGIN;
  // The switch compares the whole masked value, not single bits, so a request with several method
  // bits matches only where that combination is listed, as for the get and action pair. Compound
  // methods and QX_SQL fall to the default and need no setup here.
  switch (method) {
    case WSQL_QX_WTO:
    case WSQL_QX_THRESHOLDS:
    case WSQL_QX_ALERT:
    case WSQL_QX_ACKNOWLEDGE:
    case WSQL_QX_RESET:
    case WSQL_QX_RESURFACE:
    case WSQL_QX_ACTIVATE:
    case WSQL_QX_DEACTIVATE: {
      // Setup runs only when the required elements are present, so a refused request leaves the
      // scratch buffer and the defaults untouched.
      int status = WSQL_CheckRequiredElements(server, record, method);
      if (status != 0) return status;
      return WSQL_SetupMethodDefaults(server, hub, record, scratch, WSQL_SCRATCH_LENGTH, method);
    }
    case WSQL_QX_GET:
    case WSQL_QX_GET | WSQL_QX_ACTION:
      return WSQL_SetupGetMethod(server, record);
    default:
      return 0;
  }
}

// The hub has no server path until its first logon; a SOAP request makes that logon first so
// that the method setup can use the hub's node name and validation mode.
}  // namespace

int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body, unsigned long length,
                          WSQL_Request_t* record, char** action) {
  return WSQL_StartSoapRequest(server, hub, body, length, record, action, false);
}

// Two codes run side by side. status decides whether the next step runs; result, set only by the
// hub logon and the runners, is what the caller gets. A bad hub alias, for example, sets status
// and is answered to the client, yet the function returns 0.
int WSQL_StartSoapRequest(WSQL_HttpServer* server, WSQL_Hub* hub, char* body, unsigned long length,
                          WSQL_Request_t* record, char** action, bool forwardable) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_ParseHooks& hooks = WSQL_GetParseHooks();
  WSQL_ParseFault fault;
  int status = 0;
  int result = 0;
  ZWB_XML document;
  // Lives here and not in ValidateAndSetup, so that text the method setup places in it is still
  // valid when the engine hook reads the record.
  char scratch[WSQL_SCRATCH_LENGTH];
  std::memset(scratch, 0, sizeof scratch);

  WSQL_ClientAddress(server->getRequestClient(), record->clientAddr);

  status = WSQL_ParseSoapRequest(server, hub, body, length, record, action, &document);
  if (status == 0 && (record->methods & WSQL_QX_COMPOUND_METHODS)) {
    status = ReadCompoundIdentity(server, &document, record);
  }

  // A named hub replaces the caller's hub for the steps that follow, so the logon, the validation
  // mode and the run all concern the same hub. Without a name the caller's hub stays.
  if (status == 0 && record->hub != nullptr) {
    WSQL_Hub* named = hooks.searchHub(record->hub);
    if (named == nullptr) {
      status = fault.Client(WSQL_CLIENT_ERROR, "Invalid Hub Alias.");
    } else {
      hub = named;
    }
  }

  if (status == 0 && zwbprs::HubNeedsConnect(hub)) {
    int login = hooks.connectHub(hub);
    if (login != 0) {
      result = login;
      // The version message needs both the logon code and a hub that is not NLS; every other logon
      // failure gets the general message. The logon code itself is kept in result and returned.
      if (login == DS_HUB_NOT_NLS && !hub->isHubNLS()) {
        status = fault.Client(WSQL_CLIENT_ERROR, "HUB Version is incompatible.", hub->getTRVName());
      } else {
        status = fault.Client(WSQL_CLIENT_ERROR, "Unable to contact TRV server.");
      }
    }
  }

  if (status == 0) status = ValidateAndSetup(server, hub, record, scratch, &fault);

  if (status == 0) {
    uint32_t compound = record->methods & WSQL_QX_COMPOUND_METHODS;
    if (compound != 0) {
      // Tested in this order: e-mail, export, redirect, execute.
      static const uint32_t kOrder[] = {WSQL_QX_EMAIL, WSQL_QX_EXPORT, WSQL_QX_REDIRECT,
                                        WSQL_QX_EXECUTE};
      // Stops at the first bit found, so one compound method runs per request: with both e-mail
      // and redirect set, only e-mail runs.
      for (uint32_t bit : kOrder) {
        if (compound & bit) {
          result = hooks.runCompound(server, hub, &document, bit, record);
          break;
        }
      }
    } else if (record->table == nullptr && (record->methods & WSQL_QX_SQL) == 0) {
      // The status returned by Client is not kept in this branch or the next, so the refusal
      // travels only in the fault and is answered at the end.
      fault.Client(0, "Invalid or missing object or table in request string.", nullptr,
                   "Must specify a table with request.");
    } else if (*action == nullptr ||
               ((record->methods & WSQL_QX_ACTION) && std::strcmp(*action, "start") != 0 &&
                std::strcmp(*action, "insert") != 0 && std::strcmp(*action, "delete") != 0 &&
                std::strcmp(*action, "events") != 0)) {
      fault.Client(0, "Invalid or missing action in query string.", nullptr,
                   "Must specify a valid action with request.");
    } else if (const unsigned handle =
                   forwardable && record->handle != nullptr
                       ? static_cast<unsigned>(std::strtoul(record->handle, nullptr, 10))
                       : 0;
               WSQL_ResumeOwner(handle) != 0) {
      // Another server holds the request: it answers, through its own access gate.
      result = hooks.forwardResume(server, handle, WSQL_ResumeOwner(handle), body, length);
    } else {
      // Takes status by address as well as returning a result, since either one being nonzero
      // leads to the general answer below.
      result = hooks.runSoap(server, hub, record, *action, &status);
    }
  }

  // A step that failed without saying why is answered with its status.
  if (!fault.IsSet() && !server->isRequestErrorSet() && (result != 0 || status != 0)) {
    char text[64];
    std::snprintf(text, sizeof text, "Unable to start request (%d)", result != 0 ? result : status);
    fault.Server(status, text, text);
  }
  WSQL_AnswerParseFault(server, fault);
  return result;
}
