#include "dataserver/zwbdsr.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "hub/zwbhub.h"

namespace {

constexpr int kIdLength = 16;
// Stands in for a password in trace: one x per character, at most sixteen.
constexpr const char* kPasswordMask = "xxxxxxxxxxxxxxxx";

// Attribute identifiers read from and set on paths.
constexpr int32_t kAttrVersion = 100;
constexpr int32_t kAttrBuild = 110;
constexpr int32_t kAttrServerLevel = 103;
constexpr int32_t kAttrLevelSpare = 111;
constexpr int32_t kAttrValidation = 112;
constexpr int32_t kAttrValidationSpare = 108;
constexpr int32_t kAttrLanguage1 = 11;
constexpr int32_t kAttrLanguage2 = 12;
constexpr int32_t kAttrCodePage = 9;
constexpr int32_t kAttrCharSet = 10;
constexpr int32_t kCodePageUtf8 = 1208;
constexpr int32_t kCharSetWord = 0x03480001;

// Server level from which the validation mode and language support can be read, and the
// level and version above which a hub may be NLS-capable.
constexpr int32_t kLevelValidation = 399;
constexpr int32_t kLevelNls = 350;
constexpr int32_t kVersionNls = 350;

char const* orEmpty(char const* text) { return text ? text : ""; }

int passwordLength(DBQ1_LogonIdentity const& identity) {
  return static_cast<int>(strnlen(identity.password, kIdLength));
}

int setCodePage(DBQ1_Handle* path) {
  DBQ1_AttrList<2> list;
  list.pair[0] = {kAttrCodePage, kCodePageUtf8};
  list.pair[1] = {kAttrCharSet, kCharSetWord};
  return DBQ1_PathSetAttributes(path, list.words());
}

// Stores `value` in native byte order; -1 when the buffer is smaller than the value.
template <class T>
int storeValue(sqlvar* entry, T value) {
  if (entry->sqlcap < sizeof(T)) return DS_WRONG_STATE;
  memcpy(entry->sqldata, &value, sizeof(T));
  return 0;
}

}  // namespace

int DS_FindResultColumn(sqlda* output, const char* name) {
  for (int i = 0; i < output->sqld; ++i) {
    const sqlvar& v = *DBQ1_Var(output, i);
    char column[sizeof v.sqlname + 1];
    size_t n = std::min<size_t>(v.sqlnamel, sizeof v.sqlname);
    std::memcpy(column, v.sqlname, n);
    column[n] = '\0';
    char const* dot = std::strchr(column, '.');
    if (std::strcmp(dot ? dot + 1 : column, name) == 0) return i;
  }
  return -1;
}

DS_SQLRequest::DS_SQLRequest(WSQL_Hub* owner, char* text) : sqlText(text), hub(owner) {
  ZWB_TRACE_FUNC("zwbdsr");
  resultHdlList = &resultHdl;
  if (DBQ1_LogonIdentity* identity = dbq1cpli()) logonIdentity = *identity;
}

DS_SQLRequest::~DS_SQLRequest() {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state == SQL_OPEN && instanceHdl.object) {
    // A statement left open (a cancelled request's) gives its instance back: the client
    // cancels a pending open without waiting, and the shared path is not left holding it.
    (void)DBQ1_InstanceRelease(&instanceHdl);
    instanceHdl = resultHdl = DBQ1_Handle{};
    inputSQLDA = outputSQLDA = nullptr;
    state = SQL_CONNECTED;
  }
  if (state == SQL_CREATED) drop();
  if (stmtHdl.object) {
    // A stale handle (its path was released) is refused by the client with 2.
    (void)DBQ1_StatementRelease(&stmtHdl);
    stmtHdl = DBQ1_Handle{};
  }
  if (state != SQL_IDLE && globalPath == 0) {
    int rc = DBQ1_PathRelease(&pathHdl);
    if (rc != 0) hub->setGlobalPathStatus(rc);
  }
  if (holdsGlobalPath) {
    PLT1_LockGuard guard(hub->getLock());
    hub->removeGlobalPathUserLocked(pathHdl);
  }
}

void DS_SQLRequest::releaseOwnPath() {
  int rc = DBQ1_PathRelease(&pathHdl);
  // Releasing the path released the statement and instance made on it as well.
  pathHdl = stmtHdl = instanceHdl = resultHdl = DBQ1_Handle{};
  inputSQLDA = outputSQLDA = nullptr;
  state = SQL_IDLE;
  if (rc != 0) hub->setGlobalPathStatus(rc);
}

// Looks the hub up when it has no server path (hub lock held). Returns 0 or 5 (7 when the
// path text cannot be stored).
int DS_SQLRequest::lookupLocked() {
  ZWB_TRACE_BLOCK("zwbdsr");
  int status = 0;
  char const* nodeId = nullptr;
  char const* address = nullptr;
  int count = 1;
  DBQ1_Lookup* lookup = nullptr;
  int rc = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, hub->getTRVName(), nullptr, nullptr, nullptr, nullptr,
                         &nodeId, &address, &count, &lookup);
  if (rc == 0 && count > 0) {
    if (hub->setServerPath(address, nodeId) == 0) status = 7;
  } else {
    ZWB_TRACE(TRX1_ERROR, "Error : DBQ1_LbLookup failed for hub %s; rc = %d", hub->getTRVName(),
              rc);
    status = DS_LOOKUP_FAILED;
  }
  if (lookup) {
    int drc = DBQ1_DestroyLbLookup(lookup);
    if (drc != 0) {
      ZWB_TRACE(TRX1_ERROR, "Error : destruction of LbLookup failed for hub %s; rc = %d",
                hub->getTRVName(), drc);
    }
  }
  return status;
}

// Reads the hub's version, build, NLS support and validation mode on the global path
// (hub lock held). A failed read leaves the mode "not learnt".
void DS_SQLRequest::learnHubLocked(DBQ1_Handle* global) {
  ZWB_TRACE_BLOCK("zwbdsr");
  int32_t mode = 2;
  int32_t word = 0;
  DBQ1_AttrList<4> level;
  level.pair[0] = {kAttrVersion, 0};
  level.pair[1] = {kAttrBuild, 0};
  level.pair[2] = {kAttrServerLevel, 0};
  level.pair[3] = {kAttrLevelSpare, 0};
  if (DBQ1_PathGetAttributes(global, level.words(), &word) == 0) {
    int32_t version = level.pair[0].value;
    int32_t serverLevel = level.pair[2].value;
    hub->setTRVVersion(version);
    hub->setTRVBuild(level.pair[1].value);
    if (serverLevel > kLevelValidation) {
      DBQ1_AttrList<4> validation;
      validation.pair[0] = {kAttrValidation, 0};
      validation.pair[1] = {kAttrValidationSpare, 0};
      validation.pair[2] = {kAttrLanguage1, 0};
      validation.pair[3] = {kAttrLanguage2, 0};
      if (DBQ1_PathGetAttributes(global, validation.words(), &word) == 0) {
        mode = validation.pair[0].value;
        if (version > kVersionNls && serverLevel > kLevelNls && validation.pair[2].value > 0 &&
            validation.pair[3].value > 0) {
          hub->setHubIsNLS();
        }
      }
    }
  }
  hub->setValidate(mode == 1   ? WSQL_VALIDATE_YES
                   : mode == 0 ? WSQL_VALIDATE_NO
                               : WSQL_VALIDATE_NOT_LEARNT);
  ZWB_TRACE(TRX1_DETAIL, "Initialize hub validate attribute =%d", hub->getValidate());
}

// Makes sure the hub's global path exists and is configured, and puts the statement on it
// when it is marked for it (hub lock held). `*report` asks the caller to report the status
// to the hub once the lock is released.
int DS_SQLRequest::globalPathLocked(int flags, bool* again, bool* report) {
  ZWB_TRACE_BLOCK("zwbdsr");
  DBQ1_Handle* global = hub->getGlobalPathHdl();
  if (hub->getGlobalState() != SQL_CONNECTED) {
    int status = dbq1cpth(hub->getServerPath(), dbq1cpli(), global);
    ZWB_TRACE(TRX1_DETAIL, "Create global path handle, st=%x", status);
    if (status != 0) {
      *global = DBQ1_Handle{};
      *report = true;
      return status;
    }
  }
  hub->setGlobalState(SQL_CONNECTED);
  *again = false;
  if (hub->getValidate() == WSQL_VALIDATE_UNKNOWN) learnHubLocked(global);

  int status = DS_HUB_NOT_NLS;
  if (hub->isHubNLS()) {
    status = setCodePage(global);
    // Reported like every other failure, so that a broken global path is dropped.
    *report = status != 0;
  }
  if (globalPath && (flags & DS_LOGIN_OWN_IDENTITY) && hub->getValidate() > WSQL_VALIDATE_NO) {
    globalPath = 0;
  }
  // Copied while the lock is held, so a concurrent drop cannot clear the handle under us.
  if (status == 0 && globalPath && hub->getGlobalState() == SQL_CONNECTED) {
    if (holdsGlobalPath) hub->removeGlobalPathUserLocked(pathHdl);
    pathHdl = *global;
    hub->addGlobalPathUserLocked();
    holdsGlobalPath = true;
    state = SQL_CONNECTED;
  }
  return status;
}

// Creates the statement's own path under its logon identity (without the hub lock).
int DS_SQLRequest::ownPath(char const* serverPath, bool hubNls, bool* again) {
  ZWB_TRACE_BLOCK("zwbdsr");
  int status = dbq1cpth(serverPath, &logonIdentity, &pathHdl);
  if (status == 0 && hubNls) {
    status = setCodePage(&pathHdl);
    ZWB_TRACE(TRX1_DETAIL, "Create Path Logon '%.16s' '%.*s' '%.16s'\n", logonIdentity.userid,
              passwordLength(logonIdentity), kPasswordMask, logonIdentity.address);
    *again = false;
    state = SQL_CONNECTED;
    // A path whose code page cannot be set is of no use: given back at once.
    if (status != 0) {
      releaseOwnPath();
      hub->setGlobalPathStatus(status);
    }
  } else if (status == 0) {
    status = DS_HUB_NOT_NLS;
    *again = false;
    // The path is of no use on a hub that is not NLS-capable: released at once.
    (void)DBQ1_PathRelease(&pathHdl);
    pathHdl = DBQ1_Handle{};
    hub->setGlobalPathStatus(status);
  } else {
    ZWB_TRACE(TRX1_ERROR, "Create Path Error st=%d for '%.16s' '%.*s' '%.16s'\n", status,
              logonIdentity.userid, passwordLength(logonIdentity), kPasswordMask,
              logonIdentity.address);
    pathHdl = DBQ1_Handle{};
    hub->setGlobalPathStatus(status);
  }
  return status;
}

int DS_SQLRequest::login(int flags) {
  ZWB_TRACE_FUNC("zwbdsr");
  int status = 0;
  bool again = true;
  PLT1_Lock* hubLock = hub->getLock();

  while (again) {
    // The lookup, the global path and the copy of the server path for a path of our own
    // happen under one hold of the hub's lock, so no other thread can drop the path between.
    bool report = false;
    bool hubNls;
    std::string serverPath;
    {
      PLT1_LockGuard guard(hubLock);
      if (!hub->getServerPath()) {
        again = false;  // a pass that looked the hub up is never retried
        status = lookupLocked();
      }
      // The global path is needed by a statement that runs on it, and by every statement
      // while the hub's validation mode is not known yet.
      if (status == 0 && (globalPath != 0 || hub->getValidate() == WSQL_VALIDATE_UNKNOWN)) {
        status = globalPathLocked(flags, &again, &report);
      }
      hubNls = hub->isHubNLS();
      serverPath = orEmpty(hub->getServerPath());
    }
    if (report) hub->setGlobalPathStatus(status);

    if (status == 0 && globalPath == 0) status = ownPath(serverPath.c_str(), hubNls, &again);

    if (!again) break;
    if (DS_IsCommFailure(status)) {
      bool forgotten;
      {
        PLT1_LockGuard guard(hubLock);
        forgotten = hub->getServerPath() == nullptr;
      }
      if (forgotten) {
        ZWB_TRACE(TRX1_STATE, "Attempting re-connect to hub %s for status %d", hub->getTRVName(),
                  status);
        status = 0;
        continue;
      }
      again = false;
      ZWB_TRACE(TRX1_DETAIL, "Abandon re-connect to hub %s for status %d", hub->getTRVName(),
                status);
    } else {
      again = false;
      if (status != 0) {
        ZWB_TRACE(TRX1_DETAIL, "Abandon re-connect to hub %s for %d", hub->getTRVName(), status);
      }
    }
  }
  return status;
}

int DS_SQLRequest::create(int flags, DBQ1_Exit* exit) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CONNECTED) return DS_WRONG_STATE;
  ZWB_TRACE(TRX1_STATE, "SQL: ~%s~\n", orEmpty(sqlText));
  // A statement prepared by an earlier create (then dropped) is given back first.
  if (stmtHdl.object) {
    // Refused only as stale (its path was released): nothing is left to give back.
    (void)DBQ1_StatementRelease(&stmtHdl);
    stmtHdl = DBQ1_Handle{};
  }
  int status = DBQ1_Prepare(&pathHdl, orEmpty(sqlText), &stmtHdl);
  DBQ1_LastMessage(reason_, sizeof reason_);
  if (status == 0) {
    status = DBQ1_MakeInstance(&pathHdl, &instanceHdl, 0, flags, exit, 0, 1, &stmtHdl,
                               &resultHdlList, 0);
    if (status != 0) {
      // The failure of the instance is the status reported; the release only tidies up.
      (void)DBQ1_StatementRelease(&stmtHdl);
      stmtHdl = DBQ1_Handle{};
    }
  }
  if (status == 0) {
    // The descriptors are checked as well: an instance whose descriptors cannot be had
    // (its path was dropped meanwhile) would otherwise pass for created and refuse every
    // binding as a wrong state.
    status = DBQ1_InputDescriptor(&instanceHdl, &inputSQLDA);
    if (status == 0) status = DBQ1_OutputDescriptor(&resultHdl, &outputSQLDA);
    bool changes = true;
    if (status == 0) status = DBQ1_StatementChanges(&stmtHdl, &changes);
    if (status == 0 && watch != nullptr) status = DBQ1_SetWatch(&instanceHdl, watch, watchContext);
    if (status == 0) {
      changes_ = changes;
      // On the shared path the statement acts for the requester named in the identity's
      // address field (the engine's requester); a path of its own acts for its logon. A
      // statement whose requester cannot be set is not created: it would act for the path.
      if (globalPath) {
        status =
            DBQ1_SetRequester(&instanceHdl, logonIdentity.address, sizeof logonIdentity.address);
      }
    }
    if (status == 0) {
      state = SQL_CREATED;
      return 0;
    }
    // The failing step's status is the one reported; the releases only tidy up.
    (void)DBQ1_InstanceRelease(&instanceHdl);
    (void)DBQ1_StatementRelease(&stmtHdl);
    inputSQLDA = outputSQLDA = nullptr;
    resultHdl = DBQ1_Handle{};
  }
  ZWB_TRACE(TRX1_ERROR, "Error: unable to create request; rc = <%d>", status);
  stmtHdl = instanceHdl = DBQ1_Handle{};
  hub->setGlobalPathStatus(status);
  if (globalPath == 0) releaseOwnPath();
  return status;
}

int DS_SQLRequest::open() {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED) return DS_WRONG_STATE;
  int status = DBQ1_Open(&instanceHdl, inputSQLDA);
  DBQ1_LastMessage(reason_, sizeof reason_);
  if (status == 0) {
    state = SQL_OPEN;
    return 0;
  }
  ZWB_TRACE(TRX1_ERROR, "SQL <%s> open failed. %d", orEmpty(sqlText), status);
  drop();
  hub->setGlobalPathStatus(status);
  if (globalPath == 0) releaseOwnPath();
  return status;
}

int DS_SQLRequest::close() {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_OPEN) return DS_WRONG_STATE;
  int status = DBQ1_Close(&instanceHdl);
  state = SQL_CREATED;
  if (status != 0) hub->setGlobalPathStatus(status);
  return status;
}

int DS_SQLRequest::drop() {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED) return DS_WRONG_STATE;
  int status = DBQ1_InstanceRelease(&instanceHdl);
  // The descriptors belonged to the instance and its result set.
  instanceHdl = resultHdl = DBQ1_Handle{};
  inputSQLDA = outputSQLDA = nullptr;
  state = SQL_CONNECTED;
  if (status != 0) hub->setGlobalPathStatus(status);
  return status;
}

sqlvar* DS_SQLRequest::cleanInputValue(int index) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED || !inputSQLDA || index < 0 || index >= inputSQLDA->sqln) {
    return nullptr;
  }
  sqlvar* entry = DBQ1_Var(inputSQLDA, index);
  unsigned type = DBQ1_BaseType(entry->sqltype);
  if (type == DBQ1_T_VARCHAR || !entry->sqldata) return entry;
  int length = entry->sqllen < 0 ? 0 : entry->sqllen;
  if (length > entry->sqlcap) length = entry->sqlcap;
  bool blank = type == DBQ1_T_CHAR || type == DBQ1_T_NCHAR;
  memset(entry->sqldata, blank ? ' ' : 0, static_cast<size_t>(length));
  return entry;
}

int DS_SQLRequest::setInputValue(int index, char const* text, short length) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED || !text) return DS_WRONG_STATE;
  sqlvar* entry = cleanInputValue(index);
  if (!entry || !entry->sqldata) return DS_WRONG_STATE;
  bool whole = length == -1;
  size_t textLength = whole ? strlen(text) : 0;
  int n = whole ? static_cast<int>(textLength > SHRT_MAX ? SHRT_MAX : textLength) : length;
  if (n < 0) return DS_WRONG_STATE;
  if (n > entry->sqlcap) n = entry->sqlcap;
  char* buffer = static_cast<char*>(entry->sqldata);

  switch (DBQ1_BaseType(entry->sqltype)) {
    case DBQ1_T_VARCHAR:
    case DBQ1_T_NVARCHAR:
      memcpy(buffer, text, static_cast<size_t>(n));
      entry->sqllen = static_cast<int16_t>(n);
      return 0;
    case DBQ1_T_CHAR:
    case DBQ1_T_NCHAR:
      memcpy(buffer, text, static_cast<size_t>(n));
      return 0;
    default:
      break;
  }
  if (!whole) return DS_WRONG_STATE;

  switch (DBQ1_BaseType(entry->sqltype)) {
    case DBQ1_T_USHORT:
      return storeValue(entry, static_cast<uint16_t>(strtoul(text, nullptr, 0)));
    case DBQ1_T_DOUBLE:
    case DBQ1_T_FLOAT:
      return storeValue(entry, strtod(text, nullptr));
    case DBQ1_T_INTEGER:
      return storeValue(entry, static_cast<int32_t>(strtol(text, nullptr, 0)));
    case DBQ1_T_SMALLINT:
      return storeValue(entry, static_cast<int16_t>(strtol(text, nullptr, 0)));
    case DBQ1_T_UINTEGER:
      return storeValue(entry, static_cast<uint32_t>(strtoul(text, nullptr, 0)));
    case DBQ1_T_BINARY: {
      // The hexadecimal form is recognised on the whole text, before it is cut to the
      // buffer, so that "0x1A2B" fills a 2-byte buffer with 0x1A2B.
      unsigned cap = entry->sqlcap;
      if (textLength > 2 && cap <= 4 && cap != 3 && text[0] == '0' &&
          (text[1] == 'x' || text[1] == 'X')) {
        unsigned long value = strtoul(text, nullptr, 16);
        if (cap == 1) return storeValue(entry, static_cast<uint8_t>(value));
        if (cap == 2) return storeValue(entry, static_cast<uint16_t>(value));
        if (cap == 4) return storeValue(entry, static_cast<uint32_t>(value));
      }
      memcpy(buffer, text, static_cast<size_t>(n));
      return 0;
    }
    default:
      memcpy(buffer, text, static_cast<size_t>(n));
      return 0;
  }
}

int DS_SQLRequest::setInputValue(int index, void const* value, short length) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED || !value || length < 0) return DS_WRONG_STATE;
  sqlvar* entry = cleanInputValue(index);
  if (!entry || !entry->sqldata) return DS_WRONG_STATE;
  int n = length > entry->sqlcap ? entry->sqlcap : length;
  memcpy(entry->sqldata, value, static_cast<size_t>(n));
  entry->sqllen = static_cast<int16_t>(n);
  return 0;
}

int DS_SQLRequest::setInputValue(int index, int value) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_CREATED) return DS_WRONG_STATE;
  sqlvar* entry = cleanInputValue(index);
  if (!entry || !entry->sqldata || DBQ1_BaseType(entry->sqltype) != DBQ1_T_INTEGER)
    return DS_WRONG_STATE;
  return storeValue(entry, static_cast<int32_t>(value));
}

DS_SQLTransaction::DS_SQLTransaction(WSQL_Hub* owner, char* text) : DS_SQLRequest(owner, text) {
  ZWB_TRACE_FUNC("zwbdsr");
}

DS_SQLTransaction::~DS_SQLTransaction() { ZWB_TRACE_FUNC("zwbdsr"); }

int DS_SQLTransaction::executeTransaction() {
  ZWB_TRACE_FUNC("zwbdsr");
  int status = open();
  if (status == 0) status = close();
  if (status != 0) hub->setGlobalPathStatus(status);
  return status;
}

DS_SQLSelect::DS_SQLSelect(WSQL_Hub* owner, char* text) : DS_SQLRequest(owner, text) {
  ZWB_TRACE_FUNC("zwbdsr");
}

DS_SQLSelect::~DS_SQLSelect() { ZWB_TRACE_FUNC("zwbdsr"); }

int DS_SQLSelect::fetch() {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_OPEN) return DS_WRONG_STATE;
  int status = DBQ1_Fetch(&resultHdl, outputSQLDA);
  if (status != 0 && status != DS_NO_MORE_ROWS) DBQ1_LastMessage(reason_, sizeof reason_);
  // 514 is reported too; the hub ignores every status outside 150 to 199.
  if (status != 0) hub->setGlobalPathStatus(status);
  return status;
}

int DS_SQLSelect::fetchRows(int maxRows, DBQ1_RowRoutine routine, void* context, int* taken) {
  ZWB_TRACE_FUNC("zwbdsr");
  *taken = 0;
  if (state != SQL_OPEN) return DS_WRONG_STATE;
  int status = DBQ1_FetchRows(&resultHdl, maxRows, routine, context, taken);
  if (status != 0 && status != DS_NO_MORE_ROWS) DBQ1_LastMessage(reason_, sizeof reason_);
  if (status != 0) hub->setGlobalPathStatus(status);
  return status;
}

int DS_SQLSelect::GetOutputValue(int index, void* dest) {
  ZWB_TRACE_FUNC("zwbdsr");
  if (state != SQL_OPEN || !outputSQLDA || !dest || index < 0 || index >= outputSQLDA->sqld) {
    return DS_WRONG_STATE;
  }
  sqlvar const* entry = DBQ1_Var(outputSQLDA, index);
  int length = entry->sqllen < 0 ? 0 : entry->sqllen;
  if (length > entry->sqlcap) length = entry->sqlcap;
  if (length > 0 && entry->sqldata) memcpy(dest, entry->sqldata, static_cast<size_t>(length));
  return 0;
}
