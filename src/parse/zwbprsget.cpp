// Get-method setup: the default target of a QX_Get and the catalog checks of its columns and
// filters.
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"
#include "parse/zwbprsst.h"

using namespace zwbprs;

namespace {

// Completes a parsed QX_Get record before it is run. A request with neither an action nor a target
// gets a default NODELIST pair, and if it names columns or filters they are looked up in the
// catalog table. The step runs inside the recovery frame and stops at the first failure, which is
// kept in one fault and answered after the frame ends. The lookup also stores the table in the
// record and may rewrite attribute names in place, so it works on the record's own texts.
char kNodeList[] = "NODELIST";
char kAllTargets[] = "*ALL";

// Formats in two passes: the first call only measures, the second writes. "QX_Get table \"%s\" Not
// Found." with the name "ABC" measures 29 characters; the size + 1 lets the terminator land on the
// string's own end.
std::string Quoted(const char* format, const char* name) {
  int n = std::snprintf(nullptr, 0, format, name != nullptr ? name : "");
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, name != nullptr ? name : "");
  return text;
}

// Looks one name up in the table; on a miss fills `message` and returns false. Attribute
// names are rewritten in place into the catalog's form first.
bool Known(WSQL_Table* table, const WSQL_Request_t* record, char* name, bool attribute,
           const char* attributeMessage, const char* columnMessage, std::string* message) {
  if (name == nullptr) name = const_cast<char*>("");
  if (attribute) {
    // With history on, the write time is accepted without a lookup, under its attribute spelling
    // here and its column spelling below.
    if (record->history == 1 && WSQL_CaseCompare(name, "Write_Time") == 0) return true;
    // WSQL_ConvertAttr overwrites the name, so the requester's spelling is saved first for the
    // message, cut to 79 characters.
    char written[80];
    const size_t length = strnlen(name, sizeof written - 1);
    std::memcpy(written, name, length);
    written[length] = '\0';
    WSQL_ConvertAttr(name);
    if (table->GetAttr(name) != nullptr) return true;
    *message = Quoted(attributeMessage, written);
    return false;
  }
  if (record->history == 1 && WSQL_CaseCompare(name, "WRITETIME") == 0) return true;
  if (table->GetColumn(name) != nullptr) return true;
  *message = Quoted(columnMessage, name);
  return false;
}

int CheckNames(WSQL_Request_t* record, std::string* message) {
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  WSQL_Table* table = nullptr;
  if (catalog != nullptr && record->table != nullptr) {
    table = (record->elements & WSQL_ELEM_OBJECT) ? catalog->GetTableByObject(record->table)
                                                  : catalog->GetTable(record->table);
  }
  if (table == nullptr) {
    // An action request may go on without a catalog table; its names then stay unchecked and
    // catalogTable is not set here.
    if (record->methods & WSQL_QX_ACTION) return 0;
    // Without any table or object the message names the empty text.
    *message = Quoted((record->elements & WSQL_ELEM_OBJECT) ? "QX_Get object \"%s\" Not Found."
                                                            : "QX_Get table \"%s\" Not Found.",
                      record->table);
    return WSQL_CLIENT_ERROR;
  }
  record->catalogTable = table;
  for (uint32_t i = 0; i < record->columnCount && i < static_cast<uint32_t>(WSQL_MAX_COLUMNS);
       ++i) {
    if (!Known(table, record, record->columns[i], record->attrNames == 1,
               "QX_Get attribute \"%s\" Not Found.", "QX_Get column \"%s\" Not Found.", message)) {
      return WSQL_CLIENT_ERROR;
    }
  }
  for (int i = 0; i < record->filterCount && i < WSQL_MAX_FILTERS; ++i) {
    WSQL_Filter_t& f = record->filters[i];
    if (!Known(table, record, f.attribute, f.isAttribute == 1,
               "QX_Get filter attribute \"%s\" Not Found.",
               "QX_Get filter column \"%s\" Not Found.", message)) {
      return WSQL_CLIENT_ERROR;
    }
  }
  return 0;
}

}  // namespace

int WSQL_SetupGetMethod(WSQL_HttpServer* server, WSQL_Request_t* record) {
  ZWB_TRACE_FUNC("zwbprs");
  WSQL_ParseFault fault;
  int status = WSQL_GuardParseStep(
      &fault, __LINE__, "Abend detected processing QX_Get Method values", true,
      "QX_Get Method values abnormal end", [&] {
        int st = 0;
        std::string message;
        // ReadTargets sets WSQL_ELEM_TARGET, so a target given by the requester is not joined by
        // the default one.
        if ((record->methods & WSQL_QX_ACTION) == 0 && (record->elements & WSQL_ELEM_TARGET) == 0) {
          if (AddParma(record, kNodeList, kAllTargets)) {
            record->options |= WSQL_OPT_ALL_TARGETS;
          } else {
            st = WSQL_NO_ROOM;
          }
        }
        // A request that names no column and no filter skips the catalog, so an unknown table is
        // not refused at this point.
        if (st == 0 && (record->columnCount > 0 || record->filterCount > 0)) {
          st = CheckNames(record, &message);
        }
        if (st == 0) return 0;
        if (st == WSQL_NO_ROOM) message = "Insufficient resources for QX_Get default values";
        char client[WSQL_ID_LENGTH + 1];
        char user[WSQL_ID_LENGTH + 1];
        IdText(record->clientAddr, client);
        IdText(record->userid, user);
        std::string trace = message + " Request " + client + " " + user;
        // The requester's address and userid go into the trace line only; the client error carries
        // the bare message.
        if (st == WSQL_NO_ROOM) return fault.Memory(st, trace.c_str());
        return fault.Client(st, message.c_str(), nullptr, trace.c_str());
      });
  WSQL_AnswerParseFault(server, fault);
  return status;
}
