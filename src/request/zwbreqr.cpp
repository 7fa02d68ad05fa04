// Running requests and writing their result documents.
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbcache.h"
#include "hub/zwbhub.h"
#include "request/zwbreqrec.h"
#include "request/zwbreq.h"
#include "request/zwbreqfmt.h"
#include "request/zwbreqi.h"

namespace {

using zwbreq::integerText;
using zwbreq::plainAscii;
using zwbreq::reportError;

// Copies at most size - 1 bytes of `src` and terminates.
void bounded(char* dest, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  std::memmove(dest, src, n);
  dest[n] = '\0';
}

// The part of a descriptor name after its first ".", NUL-terminated into `out` (31 bytes).
void columnName(const sqlvar& v, char* out) {
  size_t n = std::min<size_t>(v.sqlnamel, sizeof v.sqlname);
  std::memcpy(out, v.sqlname, n);
  out[n] = '\0';
  if (char* dot = std::strchr(out, '.')) std::memmove(out, dot + 1, std::strlen(dot + 1) + 1);
}

}  // namespace

namespace {

// Copies a value (at most `size` - 1 bytes) and removes trailing blanks; a value of blanks
// only keeps its first character when `keepOne` is set.
void copyTrimmed(const sqlvar& v, char* out, size_t size, bool keepOne) {
  size_t n = static_cast<size_t>(std::max<int>(0, std::min<int>(v.sqllen, v.sqlcap)));
  if (WSQL_CopyTrimmed(out, size - 1, static_cast<char const*>(v.sqldata), n) == 0 && keepOne &&
      n > 0 && size > 1) {
    std::memcpy(out, " ", 2);
  }
}

// Element names of result documents (columns, query items) are XML names whatever a client
// or the hub calls them. The name set is the ASCII one, which every XML parser reads alike:
// letters, digits, "_", "-" and ".", a letter or "_" first. A name outside it is mapped: each
// other character (a non-ASCII character counts as one) becomes "_", a name that begins with
// a digit, "-" or "." gets a "_" in front, and an empty name becomes COLUMN_n, n being the
// position (from 1) of the column or item.
bool asciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool nameChar(unsigned char c) {
  return asciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

bool isXmlName(const char* name) {
  if (!name || !(asciiLetter(static_cast<unsigned char>(*name)) || *name == '_')) return false;
  for (const char* p = name + 1; *p; ++p) {
    if (!nameChar(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

}  // namespace

const char* WSQL_Request::xmlName(const char* name, int position, std::string* scratch) {
  if (isXmlName(name)) return name;
  scratch->clear();
  if (!name || !*name) {
    *scratch = "COLUMN_" + std::to_string(position);
    return scratch->c_str();
  }
  // A digit, "-" or "." may not begin a name; a character mapped to "_" may.
  auto first = static_cast<unsigned char>(*name);
  if (nameChar(first) && !asciiLetter(first) && first != '_') scratch->push_back('_');
  for (auto* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (nameChar(*p)) {
      scratch->push_back(static_cast<char>(*p));
    } else {
      scratch->push_back('_');
      // The continuation bytes of a UTF-8 sequence belong to the character just mapped.
      if (*p >= 0xC0) {
        for (int k = 0; k < 3 && p[1] >= 0x80 && p[1] <= 0xBF; ++k) ++p;
      }
    }
  }
  return scratch->c_str();
}

namespace {

// The text under the XML character rule: `text` itself when it needs no change, else its
// cleaned form in `scratch`.
char* xmlValue(char* text, std::string* scratch) {
  if (plainAscii(text)) return text;
  scratch->clear();
  WSQL_XmlChars(text, scratch);
  return scratch->data();
}

bool needsCdata(const char* text, bool highBytes) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if ((*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r') || *p == '"' || *p == '&' ||
        *p == '\'' || *p == '<' || *p == '>' || (highBytes && *p >= 0x80)) {
      return true;
    }
  }
  return false;
}

// Appends the `length` bytes of `text` inside a CDATA section; a "]]>" in the text is split
// across two sections so the document still parses.
// "<![CDATA[" text "]]>" at `to`, each "]]>" of the text split across two sections; returns
// the end. It takes at most cdataBound(length) bytes.
char* putCdata(char* to, const char* text, size_t length) {
  static constexpr char kOpen[] = "<![CDATA[";
  static constexpr char kSplit[] = "]]><![CDATA[";
  auto put = [&to](const char* from, size_t n) {
    std::memcpy(to, from, n);
    to += n;
  };
  put(kOpen, sizeof kOpen - 1);
  const char* p = text;
  const char* end = text + length;
  for (const char* q = p; end - q >= 3; ++q) {
    if (q[0] == ']' && q[1] == ']' && q[2] == '>') {
      put(p, static_cast<size_t>(q + 2 - p));
      put(kSplit, sizeof kSplit - 1);
      p = q + 2;
      ++q;
    }
  }
  put(p, static_cast<size_t>(end - p));
  put("]]>", 3);
  return to;
}

// The section's 12 bytes, and 12 more for each "]]>" it splits.
size_t cdataBound(size_t length) { return 12 + length + 12 * (length / 3); }

void appendCdata(WSQL_HttpServer* server, const char* text, size_t length) {
  WSQL_ResponseBuffer* buffer = server->getBuffer();
  if (buffer == nullptr) return;
  if (char* start = buffer->reserve(cdataBound(length))) {
    buffer->commit(static_cast<unsigned long>(putCdata(start, text, length) - start));
  }
  server->sendPieceIfFull();
}

}  // namespace

namespace {

// Methods that need update rights whatever their statements do: they change the hub's state,
// or write files, send mail or forward requests.
constexpr uint32_t kChangingMethods = WSQL_QX_STATUS_METHODS | WSQL_QX_ACTIVATION_METHODS |
                                      WSQL_QX_THRESHOLDS | WSQL_QX_EXPORT | WSQL_QX_EMAIL |
                                      WSQL_QX_REDIRECT;

void fillIdentity(DBQ1_LogonIdentity* id, WSQL_Request_t const* call) {
  std::memset(id, 0, sizeof *id);
  std::memcpy(id->userid, call->userid, sizeof id->userid);
  std::memcpy(id->password, call->password, sizeof id->password);
  std::memcpy(id->address, call->clientAddr, sizeof id->address);
}

// Records why a statement step failed, in the store's words, as the request's cause.
void noteCause(WSQL_HttpServer* server, DS_SQLRequest* main, DS_SQLRequest* secondary) {
  if (!server) return;
  if (secondary && *secondary->failureReason()) server->setErrorCause(secondary->failureReason());
  if (main && *main->failureReason()) server->setErrorCause(main->failureReason());
}

// Traces a failure of the statement steps; the wrong-state answer (-1) becomes 6.
int statementError(int rc) {
  ZWB_TRACE_BLOCK("zwbreq");
  if (rc == -1) {
    ZWB_TRACE(TRX1_ERROR, "Request Protocol Error (-1) %d.", rc);
    return WSQL_REFUSED;
  }
  ZWB_TRACE(TRX1_ERROR, "Request Error %d.", rc);
  return rc;
}

}  // namespace

int WSQL_Request::verifyUser(WSQL_Request_t* call, bool changes) {
  char user[17];
  std::memcpy(user, call->userid, 16);
  user[16] = '\0';
  int rights = reqHub->verifyUser(user);
  if (changes ? rights != WSQL_USER_UPDATE : rights == WSQL_USER_NONE) {
    ZWB_TRACE_BLOCK("zwbreq");
    ZWB_TRACE(TRX1_ERROR, "Hub user lists refuse '%s' (rights %d) a request that %s", user, rights,
              changes ? "changes data" : "reads data");
    return WSQL_REFUSED;
  }
  return 0;
}

int WSQL_Request::logonFailed(int rc, char const* user) {
  if (!server) return rc;
  if (DS_IsLogonRefusal(rc)) {
    server->setRequestError(true, "TRV logon validation failed.", user, 0);
  } else if (rc == DS_HUB_NOT_NLS && !reqHub->isHubNLS()) {
    server->setRequestError(true, "HUB Version is incompatible.", reqHub->getTRVName(), 0);
  } else {
    server->setRequestError(false, "Unable to connect to TRV.", reqHub->getTRVName(), 0);
  }
  return rc;
}

// Prepares the statements on their logged-on path: the secondary one (a new request's
// only) with the main one unopened, else the main one, asynchronous for a persisted SOAP
// request.
int WSQL_Request::prepareStatements(int flags, bool resumed) {
  ZWB_TRACE_BLOCK("zwbreq");
  if (!resumed && (reqType & WSQL_REQ_AUX) && (reqType & WSQL_REQ_MARKERS) && auxSelect) {
    auxSelect->useGlobalPath();
    int rc = auxSelect->login(flags);
    if (rc == 0) rc = auxSelect->create(0, nullptr);
    if (rc == 0) rc = sqlSelect->create(0, nullptr);
    return rc;
  }
  bool async = (reqType & WSQL_REQ_SOAP) && (reqType & WSQL_REQ_ASYNC);
  return sqlSelect->create(0, async ? &exitRecord : nullptr);
}

int WSQL_Request::admit(WSQL_Request_t* call, bool resumed) {
  ZWB_TRACE_BLOCK("zwbreq");
  int rc = 0;
  // Every request acts for a client call.
  if (call == nullptr) return WSQL_NOT_FOUND;
  reqInfo = call;
  char user[17];
  std::snprintf(user, sizeof user, "%.16s", call->userid);
  bool credentials = (call->elements & (WSQL_ELEM_USERID | WSQL_ELEM_PASSWORD)) != 0;
  if (reqHub->getValidate() == WSQL_VALIDATE_YES && !credentials) {
    ZWB_TRACE(TRX1_ERROR, "Must specify a Userid or Password for TRV validation.");
    reportError(server, true, "Missing Userid or Password for TRV validation.", nullptr);
    return WSQL_CLIENT_UNAUTHORIZED;
  }
  // A SOAP request, and a GET that brought credentials, log on as the caller; another GET
  // runs on the shared path, acting for the client's address.
  bool own = (call->options & WSQL_OPT_SOAP) || (call->elements & WSQL_ELEM_PASSWORD) ||
             (reqType & WSQL_REQ_SOAP);
  int flags = own ? DS_LOGIN_OWN_IDENTITY : 0;
  if (sqlSelect) {
    fillIdentity(sqlSelect->loginId(), call);
    if (!own) sqlSelect->useGlobalPath();
    rc = sqlSelect->login(flags);
  } else if (reqHub->getValidate() != WSQL_VALIDATE_NO) {
    DS_SQLRequest proof(reqHub, nullptr);
    fillIdentity(proof.loginId(), call);
    rc = proof.login(DS_LOGIN_OWN_IDENTITY);
  }
  if (rc != 0) return logonFailed(rc, user);
  // Checked after the logon, so that a stranger learns nothing of which handles exist.
  if (resumed && reqHub->getValidate() != WSQL_VALIDATE_NO &&
      std::strncmp(owner_, call->userid, sizeof owner_) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Request %u of '%.16s' refused to '%s'", reqHandle, owner_, user);
    reportError(server, true, "Invalid handle", nullptr);
    return WSQL_REFUSED;
  }
  if (sqlSelect) {
    rc = prepareStatements(flags, resumed);
    if (rc != 0) {
      noteCause(server, sqlSelect.get(), auxSelect.get());
      return statementError(rc);
    }
  }
  bool changes = (call->methods & kChangingMethods) ||
                 (reqType & (WSQL_REQ_INSERT | WSQL_REQ_DELETE | WSQL_REQ_UPDATE)) ||
                 (sqlSelect && sqlSelect->changesData()) || (auxSelect && auxSelect->changesData());
  if (verifyUser(call, changes) != 0) {
    reportError(server, true, "Hub User Access List Validation Failed.", nullptr);
    return WSQL_REFUSED;
  }
  std::memcpy(userid, call->userid, sizeof userid);
  std::memcpy(password, call->password, sizeof password);
  std::memcpy(clientAddr, call->clientAddr, sizeof clientAddr);
  return 0;
}

int WSQL_Request::Process(char*) { return 0; }

int WSQL_Request::Start() {
  ZWB_TRACE_BLOCK("zwbreq");
  return XCP1_Guard("zwbreq", __LINE__, "Abend detected starting Client Request", WSQL_FAULT, [&] {
    if (!sqlSelect) return WSQL_NOT_FOUND;
    int rc = admit(reqInfo, false);
    if (rc != 0) return rc;  // traced and reported there
    if ((reqType & WSQL_REQ_AUX) && (reqType & WSQL_REQ_MARKERS) && auxSelect) {
      rc = runSecondary();
    } else if (reqType & WSQL_REQ_MARKERS) {
      if (sqlSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
        ZWB_TRACE(TRX1_ERROR, "Request not Created %d.", sqlSelect->CurrentState());
        rc = WSQL_REFUSED;
      } else if (reqInfo) {
        rc = buildInput(reqInfo);
      }
    }
    if (rc != 0) noteCause(server, sqlSelect.get(), auxSelect.get());
    return rc != 0 ? statementError(rc) : 0;
  });
}

// Runs the main statement once per row of the secondary one, binding the values of each row.
int WSQL_Request::runSecondary() {
  ZWB_TRACE_BLOCK("zwbreq");
  int rc = auxSelect->open();
  while (rc == 0 && (rc = auxSelect->fetch()) == 0) {
    if (sqlSelect->CurrentState() != DS_SQLRequest::SQL_CREATED) {
      ZWB_TRACE(TRX1_ERROR, "Request not Created %d.", sqlSelect->CurrentState());
      rc = WSQL_REFUSED;
      break;
    }
    if (reqInfo) rc = buildInput(reqInfo);
    if (rc) break;
    if (sqlSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) sqlSelect->close();
    rc = sqlSelect->open();
    if (rc) break;
    sqlSelect->close();
  }
  if (auxSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) auxSelect->close();
  return rc == DS_NO_MORE_ROWS ? 0 : rc;
}

void WSQL_Request::writeTableOpen(bool withHandle) {
  char const* table = reqTable ? reqTable->TableName() : "";
  char const* object = reqTable ? reqTable->ObjectName() : "";
  server->append("<TABLE name=\"");
  server->appendText(table);
  if (withHandle) {
    char handle[32];
    std::snprintf(handle, sizeof handle, "\" handle=\"%u", reqHandle);
    server->append(handle);
  }
  server->append("\">\n<OBJECT>");
  server->appendText(object);
  server->append("</OBJECT>\n");
}

int WSQL_Request::Fetch(char* action, bool stream) {
  ZWB_TRACE_BLOCK("zwbreq");
  setExpiry();
  if (stream) server->setStreaming(WSQL_HttpServer::Stream::kSoap);
  writeTableOpen(isPersisted());
  int rc = 0;
  bool secondary = (reqType & WSQL_REQ_AUX) && (reqType & WSQL_REQ_MARKERS);
  if (sqlSelect && sqlSelect->CurrentState() != DS_SQLRequest::SQL_OPEN && !secondary) {
    rc = sqlSelect->open();
    if (rc == 0 && (reqType & WSQL_REQ_ASYNC)) rc = waitForCompletion();
  }
  if (rc != 0) {
    char message[96];
    if (rc == WSQL_CANCELLED) {
      std::snprintf(message, sizeof message, "Request has been cancelled");
    } else if (!limitFault(rc, message, sizeof message)) {
      std::snprintf(message, sizeof message, "Unable to open request (%d)", rc);
    }
    ZWB_TRACE(TRX1_ERROR, "%s %s %.16s[%.16s] (%p) %d", message,
              reqTable ? reqTable->TableName() : "", userid, clientAddr,
              static_cast<void*>(this), reqHandle);
    noteCause(server, sqlSelect.get(), nullptr);
    reportError(server, false, message, nullptr);
  } else if (sqlSelect) {
    // A statement already run once per secondary row is not open: it reads no row here, and
    // an insert is acknowledged as any other.
    if (action && WSQL_CaseCompare(action, events_str) == 0) {
      buildEventsXML();
    } else {
      writeRows(action, false);
    }
  }
  server->append("\n</TABLE>\n");
  // A reply that has not begun to leave stays whole, so that a fault found after the fetch
  // can still replace it.
  if (stream && !server->replyBegun()) server->setStreaming(WSQL_HttpServer::Stream::kOff);
  ZWB_TRACE(TRX1_DETAIL, "Response is l'%d:\n\"%*s\"",
            static_cast<int>(server->getBuffer()->getLength()),
            static_cast<int>(server->getBuffer()->getLength()), server->getBuffer()->getBuffer());
  return rc;
}

int WSQL_Request::waitForCompletion() {
  ZWB_TRACE_BLOCK("zwbreq");
  ZWB_TRACE(TRX1_STATE, "Request waiting... %s %.16s[%.16s] (%p) %d",
            reqTable ? reqTable->TableName() : "", userid, clientAddr, static_cast<void*>(this),
            reqHandle);
  pthread_mutex_lock(&doneEvent.mutex);
  reqFlags |= WSQL_FLAG_WAITING;
  uint32_t code = 0;
  zbxvmcw(&doneEvent, &code);
  reqFlags &= ~WSQL_FLAG_WAITING;
  pthread_mutex_unlock(&doneEvent.mutex);
  int rc = static_cast<int>(code);
  ZWB_TRACE(TRX1_STATE, "Request signaled  status=%d %s %.16s[%.16s] (%p) %d", rc,
            reqTable ? reqTable->TableName() : "", userid, clientAddr, static_cast<void*>(this),
            reqHandle);
  return rc;
}

namespace {

std::atomic<unsigned long> maxResultBytes{256ul << 20};

}  // namespace

void WSQL_Request::setMaxResultBytes(unsigned long bytes) { maxResultBytes = bytes; }

bool WSQL_Request::limitFault(int status, char* message, unsigned size) {
  switch (status) {
    case DBQ1_TIMED_OUT:
      std::snprintf(message, size, "Statement ended after ZWB_STATEMENT_TIMEOUT (%u s).",
                    DBQ1_StatementTimeout());
      return true;
    case DBQ1_STOPPED:
      std::snprintf(message, size, "Statement ended: the server is stopping.");
      return true;
    case WSQL_CANCELLED:
      std::snprintf(message, size, "Request has been cancelled");
      return true;
    default:
      return false;
  }
}

bool WSQL_Request::pastResultLimit(char* message, unsigned size) {
  const unsigned long limit = maxResultBytes.load();
  if (limit == 0 || server->resultBytes() <= limit) return false;
  std::snprintf(message, size, "Result ended at ZWB_MAX_RESULT_BYTES (%lu bytes).", limit);
  return true;
}

bool WSQL_Request::rowsEnded(int rc, int rows, char* message, unsigned size) {
  // A statement that is not open (already run once per secondary row) reads no row.
  bool ended = rc == DS_NO_MORE_ROWS || rc == DS_WRONG_STATE;
  if (message[0] == '\0' && !ended && !limitFault(rc, message, size))
    std::snprintf(message, size, "Unable to fetch request (%d)", rc);
  if (message[0] == '\0') return true;
  ZWB_TRACE_BLOCK("zwbreq");
  ZWB_TRACE(TRX1_ERROR, "%s %s %.16s[%.16s] (%p) %d", message,
            reqTable ? reqTable->TableName() : "", userid, clientAddr, static_cast<void*>(this),
            reqHandle);
  reportError(server, false, message, nullptr);
  if (server->replyBegun()) {
    if (rows > 0) server->append("</DATA>\n");
    server->appendFault();
  }
  return false;
}

namespace {

void writeItem(WSQL_HttpServer* server, const char* name, int position, const char* value) {
  std::string scratch;
  const char* element = WSQL_Request::xmlName(name, position, &scratch);
  server->append("<");
  server->append(element);
  server->append(">");
  if (value) server->appendText(value);
  server->append("</");
  server->append(element);
  server->append(">");
}

}  // namespace

void WSQL_Request::writeInsertAck(bool get) {
  server->append("<DATA>\n<ROW>\n");
  server->append("<RC>0</RC>");
  if (get) {
    int filter = 0;
    WSQL_QueryPair* items = server->getQueryItems();
    for (int i = 0; i < server->getNumQueryItems(); ++i) {
      char const* name = items[i].name;
      if (WSQL_CaseCompare(name, "xsl") == 0 || WSQL_CaseCompare(name, "table") == 0) continue;
      if (WSQL_CaseCompare(name, "filter") == 0) {
        if (reqInfo && filter < reqInfo->filterCount) {
          WSQL_Filter_t& f = reqInfo->filters[filter];
          writeItem(server, f.attribute, i + 1, f.value);
        }
        ++filter;
        continue;
      }
      writeItem(server, name, i + 1, items[i].value);
    }
  }
  server->append("</ROW>\n</DATA>\n");
}

int WSQL_Request::writeFormatted(char* action) {
  ZWB_TRACE_BLOCK("zwbreq");
  std::unique_ptr<WSQL_ResultWriter> writer =
      WSQL_ResultWriter::Make(server->getResultForm(), server);
  writer->writeHeaders();
  char message[96] = {};
  char const* table = reqTable ? reqTable->TableName() : "";
  char const* object = reqTable ? reqTable->ObjectName() : "";
  int rc = sqlSelect ? 0 : 5;
  if (sqlSelect && sqlSelect->CurrentState() != DS_SQLRequest::SQL_OPEN) rc = sqlSelect->open();
  sqlda* output = rc == 0 ? sqlSelect->getOutputSQLDA() : nullptr;
  if (output && output->sqld == 0 && action && WSQL_CaseCompare(action, "insert") == 0) {
    writer->acknowledge(table, object);
  } else {
    // The descriptor is complete once the statement is open: the columns come first, so a
    // result without rows still names them.
    LinkedList columns(nullptr, nullptr);
    if (output) cacheAttributes(&columns, output);
    writer->begin(table, object, output, &columns, _unknownColumn);
    int fetched = DS_NO_MORE_ROWS;
    while (output && (fetched = sqlSelect->fetch()) == 0) {
      writer->row(output);
      if (pastResultLimit(message, sizeof message)) break;
    }
    bool ended = fetched == DS_NO_MORE_ROWS || fetched == DS_WRONG_STATE;
    if (message[0] == '\0' && !ended && !limitFault(fetched, message, sizeof message))
      std::snprintf(message, sizeof message, "Unable to fetch request (%d)", fetched);
  }
  if (sqlSelect && sqlSelect->CurrentState() == DS_SQLRequest::SQL_OPEN) sqlSelect->close();
  if (message[0] != '\0') {
    ZWB_TRACE(TRX1_ERROR, "%s %s %.16s[%.16s] (%p) %d", message, table, userid, clientAddr,
              static_cast<void*>(this), reqHandle);
    reportError(server, false, message, nullptr);
  }
  writer->end(message[0] != '\0' ? message : nullptr);
  return 0;
}

int WSQL_Request::WriteResponse() {
  ZWB_TRACE_BLOCK("zwbreq");
  WSQL_ResultForm form = server->getResultForm();
  char* requested = server->getQueryValue("action");
  bool events = requested && WSQL_CaseCompare(requested, events_str) == 0;
  if (!events && (form == WSQL_ResultForm::kJson || form == WSQL_ResultForm::kCsv)) {
    return writeFormatted(requested);
  }
  static const char kCache[] = "cache";
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCache};
  // The HTML form is made by the entry from the whole document, which is left in the buffer:
  // its style sheet needs the whole document, so only the other forms stream.
  bool page = form == WSQL_ResultForm::kHtml;
  if (!page) {
    server->writeXMLHeader(1, &header);
    server->setStreaming(WSQL_HttpServer::Stream::kBody);
  }
  // The datatypes namespace of the number marker.
  server->append("<REQUEST xmlns:dt=\"urn:websql:datatypes\" >\n<PARMS>\n");
  WSQL_QueryPair* items = server->getQueryItems();
  for (int i = 0; i < server->getNumQueryItems(); ++i) {
    bool sql = WSQL_CaseCompare(items[i].name, "sql") == 0;
    writeItem(server, items[i].name, i + 1, sql ? nullptr : server->getQueryEchoValue(i));
  }
  server->append("</PARMS>");
  writeTableOpen(false);
  int rc = sqlSelect ? 0 : 5;
  if (sqlSelect && sqlSelect->CurrentState() != DS_SQLRequest::SQL_OPEN) rc = sqlSelect->open();
  if (rc == 0) {
    char* action = server->getQueryValue("action");
    if (action && WSQL_CaseCompare(action, events_str) == 0) {
      buildEventsXML();
    } else {
      writeRows(action, true);
    }
  }
  server->append("\n</TABLE>\n</REQUEST>\n");
  if (!page) server->writeClientBufferUTF8();
  return 0;
}

void WSQL_Request::cacheAttributes(LinkedList* columns, sqlda* output) {
  ZWB_TRACE_BLOCK("zwbreq");
  char name[31];
  for (int i = 0; i < output->sqld; ++i) {
    const sqlvar& v = (*DBQ1_Var(output, i));
    columnName(v, name);
    WSQL_Column* c = reqTable ? reqTable->GetColumn(name) : nullptr;
    if (c) {
      // Types follow the hub in the request's own table; the catalog's are never changed by
      // a request (a result's types are the client's choice as much as the hub's).
      if (ownedTable_ && c->GetType() != v.sqltype) c->SetType(v.sqltype);
    } else if (reqTable && reqTable->dynamicAdd()) {
      c = new WSQL_Column(name, name, false);
      c->SetType(v.sqltype);
      ZWB_TRACE(TRX1_DETAIL, "Dynamically added column %s to table %s : type %d", name,
                reqTable->TableName(), v.sqltype);
      if (ownTable()->AppendColumn(c) != 0) {
        delete c;
        c = _unknownColumn;
      }
    } else {
      ZWB_TRACE(TRX1_ERROR, "Unable to find attr: %s", name);
      c = _unknownColumn;
    }
    columns->AppendEntry(c);
  }
}

int WSQL_Request::getInt(char* data, int length) {
  switch (length) {
    case 1: return *reinterpret_cast<int8_t*>(data);
    case DBQ1_T_USHORT: {
      int16_t v;
      std::memcpy(&v, data, 2);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, data, 4);
      return v;
    }
    default:
      // Other lengths read as the low four bytes, or as 0 when shorter.
      if (length > 4) {
        int32_t v;
        std::memcpy(&v, data, 4);
        return v;
      }
      return 0;
  }
}

namespace {

// Writes a column's value by its type. A plain text value is not written but returned (the
// enumeration's text where the column has one), so that the row decorators see it first.
char* writeTypedValue(WSQL_HttpServer* server, WSQL_Column* c, sqlvar& v, char* work) {
  ZWB_TRACE_BLOCK("zwbreq");
  int type = DBQ1_BaseType(v.sqltype);
  int length = v.sqlind < 0 ? 0 : v.sqllen;
  char* data = static_cast<char*>(v.sqldata);
  if (type == DBQ1_T_INTEGER || type == DBQ1_T_SMALLINT) {
    bool enumerated;
    server->appendText(integerText(data, type, c, work, WSQL_ROW_WORK, &enumerated));
  } else if (type == DBQ1_T_BINARY) {
    if (length > 4) {
      size_t n = std::min<size_t>(static_cast<size_t>(length), WSQL_ROW_WORK - 1);
      std::memcpy(work, data, n);
      work[n] = '\0';
      server->appendText(work);
    } else {
      std::snprintf(work, WSQL_ROW_WORK, "%x", WSQL_Request::getInt(data, length));
      server->appendText(c->Enumerated() ? c->GetEnumeration(work) : work);
    }
  } else if ((type == DBQ1_T_VARCHAR || type == DBQ1_T_NVARCHAR) && length > v.sqlcap) {
    if (type == DBQ1_T_VARCHAR) {
      ZWB_TRACE(TRX1_DETAIL, "Invalid Length - %d  Max Length - %d  New Length - 0", length,
                v.sqlcap);
    } else {
      ZWB_TRACE(TRX1_DETAIL, "Invalid Length - %d  Max Length - %d New Length - 0", length,
                v.sqlcap);
    }
    v.sqllen = 0;
  } else {
    sqlvar copy = v;
    copy.sqllen = static_cast<int16_t>(length);
    copyTrimmed(copy, work, WSQL_ROW_WORK, false);
    if (type != DBQ1_T_NVARCHAR && type != DBQ1_T_NCHAR)
      return c->Enumerated() ? c->GetEnumeration(work) : work;
    std::string clean;
    char* text = xmlValue(work, &clean);
    if (needsCdata(text, false)) {
      appendCdata(server, text, std::strlen(text));
    } else {
      server->appendUTF8(text);
    }
  }
  return nullptr;
}

// Plain text after the decorators: copied into `work` when it is elsewhere, then written
// under the XML character rule.
void writePlainText(WSQL_HttpServer* server, char* text, char* work) {
  if (text != work) {
    bounded(work, WSQL_ROW_WORK, text);
    text = work;
  }
  std::string clean;
  text = xmlValue(text, &clean);
  if (needsCdata(text, true)) {
    appendCdata(server, text, std::strlen(text));
  } else {
    server->append(text);
  }
}

// Row decorator of SYSTEM.SYSTABLES: a row gets the catalog's object name of the table it
// names (APPL_NAME "." TABL_NAME) as its <Title>.
class TableTitle {
 public:
  static bool appliesTo(WSQL_Table* table) {
    return table && std::strcmp(table->TableName(), "SYSTEM.SYSTABLES") == 0;
  }
  // True for the columns the title is made of.
  static bool reads(char const* column) {
    return std::strcmp(column, "APPL_NAME") == 0 || std::strcmp(column, "TABL_NAME") == 0;
  }
  explicit TableTitle(bool on) : on_(on) { title_[0] = '\0'; }

  void see(char const* column, char const* text) {
    if (!on_) return;
    if (std::strcmp(column, "APPL_NAME") == 0) {
      bounded(title_, sizeof title_ - 1, text);
      std::strcat(title_, ".");
    } else if (std::strcmp(column, "TABL_NAME") == 0) {
      size_t used = std::strlen(title_);
      bounded(title_ + used, sizeof title_ - used, text);
      WSQL_Catalog* catalog = WSQL_GetCatalog();
      WSQL_Table* found = catalog ? catalog->GetTable(title_) : nullptr;
      if (found) {
        bounded(title_, sizeof title_, found->ObjectName());
        found_ = true;
      }
    }
  }

  void write(WSQL_HttpServer* server) const {
    if (!found_) return;
    server->append("<Title>");
    server->appendText(title_);
    server->append("</Title>");
  }

 private:
  bool on_;
  bool found_ = false;
  char title_[96];
};

// Row decorator of Q9SRV.INODESTS (a request's dynamic table): a THRUNODE that the hub cache
// routes through another node shows that node. The cache lock is held only to look the node
// up and copy its route.
class NodeRoute {
 public:
  static bool appliesTo(WSQL_Table* table) {
    return table && table->dynamicAdd() &&
           WSQL_CaseCompare(table->TableName(), "Q9SRV.INODESTS") == 0;
  }
  // True for the columns the route reads or rewrites.
  static bool reads(char const* column) {
    return std::strcmp(column, "NODE") == 0 || std::strcmp(column, "THRUNODE") == 0;
  }
  NodeRoute(bool on, WSQL_Hub* hub) : hub_(hub), on_(on) { node_[0] = '\0'; }

  // The text to write for `column`: `text`, or the route copied into `work`.
  char* rewrite(char const* column, char* text, char* work) {
    ZWB_TRACE_BLOCK("zwbreq");
    if (!on_) return text;
    if (std::strcmp(column, "NODE") == 0) {
      bounded(node_, sizeof node_, text);
      return text;
    }
    if (std::strcmp(column, "THRUNODE") != 0 ||
        (hub_->getNodeID() && std::strcmp(text, hub_->getNodeID()) == 0)) {
      return text;
    }
    char route[WSQL_NODENAME_WIDTH + 1] = "";
    {
      WSQL_LockGuard guard(hub_->getCacheLock());
      Node* node = hub_->lookupCachedNode(text);
      if (node && *node->getThrunode() && std::strcmp(node->getThrunode(), node->getName()) != 0)
        bounded(route, sizeof route, node->getThrunode());
    }
    if (!route[0]) return text;
    ZWB_TRACE(TRX1_DETAIL, "Changing thrunode of %s from %s to %s", node_, text, route);
    bounded(work, WSQL_ROW_WORK, route);
    return work;
  }

 private:
  WSQL_Hub* hub_;
  bool on_;
  char node_[33];
};

// Bytes of a text value by what writing them takes: nothing (0), a CDATA section (markup),
// or the XML character rule first (controls, NUL and bytes beyond ASCII).
constexpr uint8_t kMarkupByte = 1;
constexpr uint8_t kCleanByte = 2;
constexpr auto kTextBytes = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x20; ++c) kinds[c] = kCleanByte;
  kinds['\t'] = kinds['\n'] = kinds['\r'] = 0;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = kCleanByte;
  for (char c : {'"', '&', '\'', '<', '>'}) kinds[static_cast<unsigned char>(c)] = kMarkupByte;
  return kinds;
}();

// The length of `data` without its trailing blanks; a fixed-length text is mostly padding,
// so the blanks go eight at a time (the last byte of a word is its highest).
static_assert(std::endian::native == std::endian::little, "words are read little-endian");
[[gnu::always_inline]] inline size_t trimmedLength(const char* data, size_t length) {
  constexpr uint64_t kBlanks = 0x2020202020202020ull;
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, data + length - 8, 8);
    // The blanks that end the last word that is not all blanks: its highest bytes.
    if (word != kBlanks) return length - static_cast<size_t>(std::countl_zero(word ^ kBlanks) / 8);
    length -= 8;
  }
  while (length > 0 && data[length - 1] == ' ') --length;
  return length;
}

// The kinds of kTextBytes that the `length` bytes of `data` hold, eight bytes at a time: a
// word of plain ASCII without markup is the common case and needs no look-up.
[[gnu::always_inline]] inline uint8_t textKinds(const char* data, size_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Nonzero when some byte of `w` is zero.
  auto zeroByte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  auto byWord = [&](uint64_t w, const char* at) -> uint8_t {
    // Bytes beyond ASCII, or below a blank (tab, line feed, carriage return are plain).
    if ((w & kHigh) != 0 || ((w - 0x20 * kOnes) & ~w & kHigh) != 0) {
      uint8_t kinds = 0;
      for (int i = 0; i < 8; ++i) kinds |= kTextBytes[static_cast<unsigned char>(at[i])];
      return kinds;
    }
    // " alone; & and ' are the bytes b with b | 1 == '\''; < and > those with b | 2 == '>'.
    const bool markup = (zeroByte(w ^ ('"' * kOnes)) | zeroByte((w | kOnes) ^ ('\'' * kOnes)) |
                         zeroByte((w | 2 * kOnes) ^ ('>' * kOnes))) != 0;
    return markup ? kMarkupByte : 0;
  };
  uint8_t kinds = 0;
  if (length < 8) {
    for (size_t i = 0; i < length; ++i) kinds |= kTextBytes[static_cast<unsigned char>(data[i])];
    return kinds;
  }
  uint64_t w;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::memcpy(&w, data + i, 8);
    kinds |= byWord(w, data + i);
  }
  if (i < length) {  // the last eight bytes again, overlapping the words read
    std::memcpy(&w, data + length - 8, 8);
    kinds |= byWord(w, data + length - 8);
  }
  return kinds;
}

// How a text value is written straight from its entry: its `length` bytes from `data`, in
// CDATA when `markup`.
struct DirectText {
  const char* data = nullptr;
  size_t length = 0;
  bool markup = false;
};

// The direct form of the `length` bytes of a text value at `data` (see writeTextDirect), at
// most WSQL_ROW_WORK - 1 already; false when the general path writes it. Inlined: a batch
// row calls it for each of its text values.
[[gnu::always_inline]] inline bool directBytes(const char* data, size_t length, DirectText* out) {
  out->data = data;
  out->markup = false;
  out->length = 0;
  if (length == 0) return true;
  const size_t n = trimmedLength(data, length);
  const uint8_t kinds = textKinds(data, n);
  if (kinds & kCleanByte) return false;
  out->length = n;
  out->markup = (kinds & kMarkupByte) != 0;
  return true;
}

// Whether an entry of `type` holds text of varying length, which is not valid past the
// entry's capacity.
bool varyingText(uint16_t type) {
  type = DBQ1_BaseType(type);
  return type == DBQ1_T_VARCHAR || type == DBQ1_T_NVARCHAR;
}

// The bytes of a text value of `length` in an entry of capacity `cap` that the writer takes
// (at most WSQL_ROW_WORK - 1): false when the length is not valid (the general path writes
// nothing for it).
[[gnu::always_inline]] inline bool directLength(int length, int cap, bool varying, size_t* n) {
  if (varying && length > cap) return false;
  *n = static_cast<size_t>(std::max(0, std::min({length, cap, WSQL_ROW_WORK - 1})));
  return true;
}

// The direct form of a text value in its entry.
bool directText(const sqlvar& v, DirectText* out) {
  size_t n;
  return directLength(v.sqlind < 0 ? 0 : v.sqllen, v.sqlcap, varyingText(v.sqltype), &n) &&
         directBytes(static_cast<const char*>(v.sqldata), n, out);
}

// Writes a text value straight from its descriptor entry, as writeTypedValue and
// writePlainText would write it (trimmed, at most WSQL_ROW_WORK - 1 bytes, in CDATA when it
// holds markup), when it needs no character cleaning. Returns false, having written nothing,
// when it does, or when its length is not valid: the general path writes those.
bool writeTextDirect(WSQL_HttpServer* server, const sqlvar& v) {
  DirectText text;
  if (!directText(v, &text)) return false;
  if (text.markup) {
    appendCdata(server, text.data, text.length);
  } else if (text.length != 0) {
    server->appendBytes(text.data, text.length);
  }
  return true;
}

// The bytes a direct text takes at most.
size_t directTextBound(const DirectText& text) {
  return text.markup ? cdataBound(text.length) : text.length;
}

// Copies `n` bytes to `to` and returns the end; a short text (a tag, a value) takes two
// overlapping moves instead of a library call.
inline char* putBytes(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n > 16 && n <= 32) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n < 8) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

// Writes a direct text at `to` as writeTextDirect appends it; returns the end.
char* putDirectText(char* to, const DirectText& text) {
  return text.markup ? putCdata(to, text.data, text.length)
                     : putBytes(to, text.data, text.length);
}

// Digits of an integer value at `to` (at most kIntegerBytes); returns the end.
constexpr size_t kIntegerBytes = 11;
char* putInteger(char* to, int value) { return std::to_chars(to, to + kIntegerBytes, value).ptr; }

void writeIntegerDirect(WSQL_HttpServer* server, const sqlvar& v) {
  char digits[16];
  int length = DBQ1_BaseType(v.sqltype) == DBQ1_T_INTEGER ? 4 : 2;
  char* end = putInteger(digits, WSQL_Request::getInt(static_cast<char*>(v.sqldata), length));
  server->appendBytes(digits, static_cast<unsigned long>(end - digits));
}

}  // namespace

// How each result column of a row is written, made once per result from the columns of
// cacheAttributes and the descriptor: the element's tags, and whether the value can go
// straight from the column (text that is not enumerated, integers without scale or
// enumeration) or needs the general path (enumerations, the RESULTS column, the columns of
// the row decorators, binary values, scaled integers).
struct WSQL_Request::RowPlan {
  enum class Path : uint8_t { kText, kInteger, kGeneral };
  struct Column {
    WSQL_Column* catalog = nullptr;
    int index = 0;         // descriptor entry
    uint16_t sqltype = 0;  // the entry's type the column was planned for
    Path path = Path::kGeneral;
    bool inRow = false;  // a batch gives the value in its row, not in the entry (DBQ1_Value)
    std::string open;   // <Name> or <Name dt="number">
    std::string close;  // </Name>, line feed
    std::string lead;   // what a direct row has before the value: <ROW> or the last close, open
  };

  Column planColumn(WSQL_Column* c, const sqlvar& v, int index) const {
    Column p;
    p.catalog = c;
    p.index = index;
    p.sqltype = v.sqltype;
    int type = DBQ1_BaseType(v.sqltype);
    std::string scratch;
    const char* element =
        xmlName(c->AttrName() ? c->AttrName() : c->ColName(), index + 1, &scratch);
    bool number = type == DBQ1_T_USHORT || type == DBQ1_T_INTEGER || type == DBQ1_T_SMALLINT ||
                  type == DBQ1_T_UINTEGER;
    p.open = std::string("<") + element + (number ? " dt=\"number\">" : ">");
    p.close = std::string("</") + element + ">\n";
    bool decorated =
        (title && TableTitle::reads(c->ColName())) || (route && NodeRoute::reads(c->ColName()));
    if (c->Enumerated() || decorated ||
        (parseResults && std::strcmp(c->ColName(), "RESULTS") == 0)) {
      p.path = Path::kGeneral;
    } else if (type == DBQ1_T_INTEGER || type == DBQ1_T_SMALLINT) {
      p.path = c->GetScale() == 0 ? Path::kInteger : Path::kGeneral;
    } else {
      p.path = type == DBQ1_T_BINARY ? Path::kGeneral : Path::kText;
    }
    p.inRow = p.path == Path::kInteger || type == DBQ1_T_CHAR || type == DBQ1_T_NCHAR ||
              type == DBQ1_T_VARCHAR || type == DBQ1_T_NVARCHAR;
    return p;
  }

  std::vector<Column> columns;
  bool title = false;  // SYSTEM.SYSTABLES rows get a <Title>
  bool route = false;  // Q9SRV.INODESTS rows show the cached route
  bool parseResults = false;
  // Every column goes straight from its entry and no decorator applies: the rows after the
  // first are written in batches by writeDirectRow.
  bool direct = false;
  size_t tagBytes = 0;  // <ROW>, </ROW> and the columns' tags
  std::string tail;     // what a direct row has after the last value: its close, </ROW>
};

// What writeDirectRow works with: the response buffer, the plan's columns as a batch reads
// them, the row's texts, and the buffer length from which the batch ends (a piece is due, or
// the result limit is passed).
struct WSQL_Request::DirectRows {
  // A column of the plan with what its rows need from the plan and the descriptor, taken once
  // per batch: the descriptor does not change while a batch runs.
  struct Column {
    const char* lead;  // RowPlan::Column::lead
    size_t leadSize;
    const sqlvar* entry;
    int index;
    int cap;  // the entry's capacity
    bool integer;
    bool inRow;  // RowPlan::Column::inRow
    bool varying;
  };
  WSQL_ResponseBuffer* buffer = nullptr;
  std::vector<Column> columns;
  std::vector<DirectText> texts;  // one per column
  const RowPlan* plan = nullptr;
  unsigned long stopAt = 0;
  bool left = false;  // a row was left to the general path

  // The columns of the plan for a batch over `output`; false when an entry's type is no
  // longer the one planned (writeRow plans that row again).
  bool take(sqlda* output) {
    columns.clear();
    for (const RowPlan::Column& c : plan->columns) {
      const sqlvar* v = DBQ1_Var(output, c.index);
      if (v->sqltype != c.sqltype) return false;
      columns.push_back(Column{c.lead.data(), c.lead.size(), v, c.index, v->sqlcap,
                               c.path == RowPlan::Path::kInteger, c.inRow,
                               varyingText(v->sqltype)});
    }
    return true;
  }
};

// A row of a direct plan, in the bytes writeRow would write, into the buffer with one
// reservation. Runs under the store connection's lock (a DBQ1_RowRoutine): it never sends.
// A row that needs the general path after all (a value to clean) is left, unwritten, for
// writeRow.
int WSQL_Request::writeDirectRow(void* context, const DBQ1_Value* row) {
  auto& d = *static_cast<DirectRows*>(context);
  size_t bytes = d.plan->tagBytes;
  DirectText* text = d.texts.data();
  for (const DirectRows::Column& c : d.columns) {
    if (c.integer) {
      bytes += kIntegerBytes;
    } else {
      size_t n;
      const bool direct = c.inRow ? directLength(row[c.index].length, c.cap, c.varying, &n) &&
                                        directBytes(row[c.index].text, n, text)
                                  : directText(*c.entry, text);
      if (!direct) {
        d.left = true;
        return DBQ1_ROW_LEFT;
      }
      bytes += directTextBound(*text);
    }
    ++text;
  }
  char* const start = d.buffer->reserve(bytes);
  if (start == nullptr) {
    d.left = true;
    return DBQ1_ROW_LEFT;
  }
  char* to = start;
  text = d.texts.data();
  for (const DirectRows::Column& c : d.columns) {
    to = putBytes(to, c.lead, c.leadSize);
    to = c.integer ? putInteger(to, row[c.index].integer) : putDirectText(to, *text);
    ++text;
  }
  to = putBytes(to, d.plan->tail.data(), d.plan->tail.size());
  d.buffer->commit(static_cast<unsigned long>(to - start));
  return d.buffer->getLength() >= d.stopAt ? DBQ1_ROW_TAKEN_LAST : DBQ1_ROW_TAKEN;
}

void WSQL_Request::planRows(LinkedList* columns, sqlda* output, RowPlan* plan) {
  plan->title = TableTitle::appliesTo(reqTable);
  plan->route = NodeRoute::appliesTo(reqTable);
  plan->parseResults = parseResults != 0;
  plan->columns.clear();
  LinkedListIter it(columns);
  for (int i = 0; i < output->sqld; ++i) {
    auto* c = static_cast<WSQL_Column*>(it.Next());
    if (!c) break;
    if (c == _unknownColumn) continue;
    plan->columns.push_back(plan->planColumn(c, *DBQ1_Var(output, i), i));
  }
  plan->direct = !plan->title && !plan->route;
  plan->tagBytes = 6 + 7;
  std::string before = "<ROW>\n";  // the fixed text after the last value planned
  for (RowPlan::Column& c : plan->columns) {
    if (c.path == RowPlan::Path::kGeneral) plan->direct = false;
    plan->tagBytes += c.open.size() + c.close.size();
    c.lead = before + c.open;
    before = c.close;
  }
  plan->tail = before + "</ROW>\n";
}

bool WSQL_Request::writeDirectRows(sqlda* output, const RowPlan& plan, int* rows, int* rc,
                                   char* message, unsigned size) {
  DirectRows d;
  d.buffer = server->getBuffer();
  if (d.buffer == nullptr) return true;
  d.texts.resize(plan.columns.size());
  d.plan = &plan;
  for (;;) {
    if (!d.take(output)) return true;
    // A batch ends at the row after which writeRows would send a piece or stop at the limit,
    // so that both happen at the same bytes as row by row.
    d.stopAt = server->pieceThreshold();
    if (const unsigned long limit = maxResultBytes.load()) {
      const unsigned long sent = server->resultBytes() - d.buffer->getLength();
      d.stopAt = std::min(d.stopAt, limit - sent + 1);
    }
    d.left = false;
    int taken = 0;
    *rc = sqlSelect->fetchRows(DBQ1_MAX_BATCH_ROWS, writeDirectRow, &d, &taken);
    *rows += taken;
    server->sendPieceIfFull();
    if (pastResultLimit(message, size)) {
      *rc = 0;
      return false;
    }
    if (*rc != 0) return false;
    if (d.left) return true;
  }
}

void WSQL_Request::writeRow(sqlda* output, const RowPlan& plan) {
  char work[WSQL_ROW_WORK];
  TableTitle title(plan.title);
  NodeRoute route(plan.route, reqHub);
  // The general path: by type, the decorators, the RESULTS column.
  auto writeValue = [&](WSQL_Column* c, sqlvar& v) {
    if (plan.parseResults && std::strcmp(c->ColName(), "RESULTS") == 0) {
      int length = v.sqlind < 0 ? 0 : v.sqllen;
      if (length <= v.sqlcap) {
        size_t n = std::min<size_t>(static_cast<size_t>(std::max(length, 0)), sizeof work - 1);
        char* text = new char[n + 1];
        std::memcpy(text, v.sqldata, n);
        text[n] = '\0';
        writeResultColumn(text, n, work);
        delete[] text;
      }
    } else if (char* text = writeTypedValue(server, c, v, work)) {
      title.see(c->ColName(), text);
      writePlainText(server, route.rewrite(c->ColName(), text, work), work);
    }
  };
  server->appendBytes("<ROW>\n", 6);
  for (const RowPlan::Column& planned : plan.columns) {
    sqlvar& v = *DBQ1_Var(output, planned.index);
    // A descriptor that changed its type since the plan gets the column planned anew.
    RowPlan::Column again;
    const RowPlan::Column* p = &planned;
    if (v.sqltype != planned.sqltype) {
      again = plan.planColumn(planned.catalog, v, planned.index);
      p = &again;
    }
    server->appendBytes(p->open.data(), p->open.size());
    if (p->path == RowPlan::Path::kInteger) {
      writeIntegerDirect(server, v);
    } else if (p->path != RowPlan::Path::kText || !writeTextDirect(server, v)) {
      writeValue(p->catalog, v);
    }
    server->appendBytes(p->close.data(), p->close.size());
  }
  title.write(server);
  server->appendBytes("</ROW>\n", 7);
  server->sendPieceIfFull();
}

// Fetches every row into the response; with none and the action "insert", the
// acknowledgement. A run that ends early, or a result past ZWB_MAX_RESULT_BYTES, becomes the
// request's fault: a partial result never passes for the whole one. When the reply has begun
// to leave, the fault element ends the rows in place.
void WSQL_Request::writeRows(char* action, bool get) {
  ZWB_TRACE_BLOCK("zwbreq");
  LinkedList columns(nullptr, nullptr);
  sqlda* output = sqlSelect->getOutputSQLDA();
  int rows = 0;
  int rc;
  char message[96] = {};
  RowPlan plan;
  while ((rc = sqlSelect->fetch()) == 0) {
    if (rows++ == 0) {
      server->append("<DATA>\n");
      cacheAttributes(&columns, output);
      planRows(&columns, output, &plan);
    }
    writeRow(output, plan);
    if (pastResultLimit(message, sizeof message)) break;
    // The rows that follow go in batches until one needs the general path (fetched again).
    if (plan.direct && !writeDirectRows(output, plan, &rows, &rc, message, sizeof message)) break;
  }
  sqlSelect->close();
  if (!rowsEnded(rc, rows, message, sizeof message)) return;
  if (rows > 0) {
    server->append("</DATA>");
  } else if (action && WSQL_CaseCompare(action, "insert") == 0) {
    writeInsertAck(get);
  }
}

int WSQL_Request::writeResultColumn(char* text, unsigned long length, char* work) {
  ZWB_TRACE_BLOCK("zwbreq");
  if (length < 2) return 0;
  text[length - 1] = '\0';
  char* body = text;
  int status = 0;
  if (std::strncmp(text, "*PREDICATE", 10) == 0) {
    char* semi = std::strchr(text, ';');
    if (!semi) {
      status = 6;
      ZWB_TRACE(TRX1_ERROR, "*PREDICATE missing \";\", unknown predicate format. status %d",
                status);
      return status;
    }
    *semi = '\0';
    char* eq = std::strchr(text, '=');
    server->append("<PREDICATE>");
    server->appendTextUTF8(eq ? eq + 1 : "");
    server->append("</PREDICATE>\n");
    // The rows begin after the predicate's ";".
    body = semi + 1;
  }
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  WSQL_Table* current = nullptr;
  char* end = body + std::strlen(body);
  char* rowCursor = body;
  // A row's "<ROW>" is written once its first column is known to stay in the current table,
  // so a row that begins a new table leaves no empty row behind in the previous one.
  bool rowOpen = false, rowPending = false;
  auto openRow = [&] {
    if (rowPending) server->append("<ROW>\n");
    rowPending = false;
    rowOpen = true;
  };
  while (status == 0 && rowCursor && rowCursor < end) {
    char* rowEnd = std::strchr(rowCursor, '~');
    if (rowEnd) *rowEnd = '\0';
    rowPending = current != nullptr;
    rowOpen = false;
    int position = 0;  // of the column piece in its row, for unnamed elements
    char* piece = rowCursor;
    char* rowLimit = rowCursor + std::strlen(rowCursor);
    while (status == 0 && piece < rowLimit && *piece) {
      // The last column of a row ends at the row's end: the alerts this system writes end
      // their items with "~" alone, not ";~".
      char* semi = std::strchr(piece, ';');
      if (!semi) semi = rowLimit;
      *semi = '\0';
      char* eq = std::strchr(piece, '=');
      if (!eq) {
        status = 6;
        ZWB_TRACE(TRX1_ERROR, "Unknown column found missing \"=\": %.*s status %d",
                  static_cast<int>(semi - piece), piece, status);
        break;
      }
      *eq = '\0';
      char* dot = std::strchr(piece, '.');
      if (!dot) {
        status = 6;
        ZWB_TRACE(TRX1_ERROR, "Unqualified column name %s in result. status %d", piece, status);
        break;
      }
      *dot = '\0';
      char* tableName = piece;
      char* column = dot + 1;
      char* value = eq + 1;
      if (!current || std::strcmp(current->UnqualifiedTableName(), tableName) != 0) {
        if (current) {
          ZWB_TRACE(TRX1_ERROR, "%s not equal to %s[%s]", tableName,
                    current->UnqualifiedTableName(), current->TableName());
          server->append(rowOpen ? "</ROW>\n</DATA>\n</TABLE>\n" : "</DATA>\n</TABLE>\n");
        }
        rowPending = false;
        rowOpen = false;
        current = catalog ? catalog->GetUnqualifiedTable(tableName) : nullptr;
        if (!current) {
          ZWB_TRACE(TRX1_ERROR, "No table %s found in attr files.", tableName);
        } else {
          server->append("<TABLE name=\"");
          server->appendText(current->TableName());
          server->append("\">\n<OBJECT>");
          server->appendText(current->ObjectName());
          server->append("</OBJECT>\n<DATA>\n<ROW>\n");
          rowOpen = true;
        }
      }
      if (current) {
        openRow();
        ++position;
        if (WSQL_Column* c = current->GetColumn(column)) {
          std::string scratch;
          char const* element =
              xmlName(c->AttrName() ? c->AttrName() : c->ColName(), position, &scratch);
          std::snprintf(work, WSQL_ROW_WORK, "<%s>", element);
          server->append(work);
          server->appendTextUTF8(value);
          std::snprintf(work, WSQL_ROW_WORK, "</%s>", element);
          server->append(work);
        }
      }
      piece = semi + 1;
    }
    if (current) {
      openRow();
      server->append("</ROW>\n");
    }
    rowCursor = rowEnd ? rowEnd + 1 : nullptr;
  }
  if (current) server->append("</DATA>\n</TABLE>\n");
  return status;
}

namespace {

// Appends an attribute value in apostrophes, escaped.
void appendAttr(WSQL_HttpServer* server, char const* name, char const* value) {
  server->append(name);
  server->append("='");
  server->appendTextUTF8(value);
  server->append("'");
}

}  // namespace

int WSQL_Request::buildEventsXML() {
  ZWB_TRACE_BLOCK("zwbreq");
  sqlda* output = sqlSelect->getOutputSQLDA();
  enum { kSit, kOrigin, kNode, kAtom, kLocal, kGlobal, kDelta, kCount };
  static const char* kNames[kCount] = {"SITNAME",   "ORIGINNODE", "NODE",     "ATOMIZE",
                                       "LCLTMSTMP", "GBLTMSTMP",  "DELTASTAT"};
  static const size_t kSizes[kCount] = {48, 48, 48, 144, 32, 32, 2};
  int index[kCount];
  int rows = 0;
  int rc;
  char message[96] = {};
  while ((rc = sqlSelect->fetch()) == 0) {
    if (rows++ == 0) {
      server->append("<DATA>\n");
      for (int k = 0; k < kCount; ++k) index[k] = DS_FindResultColumn(output, kNames[k]);
    }
    bool complete = true;
    for (int k = 0; k < kCount; ++k) complete = complete && index[k] >= 0;
    if (!complete) continue;
    char value[kCount][144];
    for (int k = 0; k < kCount; ++k) {
      copyTrimmed(*DBQ1_Var(output, index[k]), value[k], kSizes[k], true);
    }
    if (value[kDelta][0] == 'N') continue;
    // The managed objects of the situation's templates on the origin node, copied under the
    // cache lock and written after it: writing may wait for the client (a streamed reply).
    std::vector<std::pair<std::string, std::string>> objects;
    if (WSQL_LockGuard guard(reqHub->getCacheLock());
        LinkedList* templates = reqHub->getCachedTempsForSit(value[kSit])) {
      LinkedListIter t(templates);
      while (auto* tmpl = static_cast<SitTemplate*>(t.Next())) {
        LinkedList* list = tmpl->getMOList();
        if (!list) continue;
        LinkedListIter o(list);
        while (auto* mo = static_cast<ManagedObj*>(o.Next())) {
          bool match = false;
          LinkedListIter n(mo->getMSList());
          while (auto* node = static_cast<Node*>(n.Next())) {
            if (std::strcmp(node->getName(), value[kOrigin]) == 0) match = true;
          }
          if (match) objects.emplace_back(mo->getName(), tmpl->getState());
        }
      }
    }
    if (!objects.empty()) {
      server->append("<Situation ");
      appendAttr(server, "name", value[kSit]);
      appendAttr(server, " atom", value[kAtom]);
      appendAttr(server, " gbltime", value[kGlobal]);
      appendAttr(server, " lcltime", value[kLocal]);
      appendAttr(server, " origin", value[kOrigin]);
      appendAttr(server, " node", value[kNode]);
      appendAttr(server, " deltastat", value[kDelta]);
      server->append(">");
      for (const auto& [name, state] : objects) {
        server->append("<MO ");
        appendAttr(server, "name", name.c_str());
        appendAttr(server, " state", state.c_str());
        server->append(" />");
      }
      server->append("</Situation>");
    }
    if (pastResultLimit(message, sizeof message)) break;
  }
  sqlSelect->close();
  if (!rowsEnded(rc, rows, message, sizeof message)) return 0;
  if (rows > 0) server->append("</DATA>");
  return 0;
}
