// Method defaults: turns a status, activation, console-message or thresholds method into an
// ordinary record for the engine, with the hub table, the columns and values the hub expects
// and the command texts of the action tables. Every text made here lives in the caller's
// scratch buffer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/xcp1.h"
#include "foundation/zwbutil.h"
#include "http/zwbhttp.h"
#include "hub/zwbhub.h"
#include "parse/zwbprs.h"
#include "parse/zwbprsi.h"

using namespace zwbprs;

namespace {

// Status for a full scratch buffer or a full column, value or filter store;
// WSQL_SetupMethodDefaults turns it into the request's memory error.
constexpr int kNoRoom = 7;

// Writes texts one after the other into the scratch buffer; each piece is checked against
// the remaining room before anything is written.
class Scratch {
 public:
  // Clearing covers the whole buffer, so texts that an earlier use left in it are gone before the
  // first Put. The buffer stays the caller's and must outlive every use of the record, which keeps
  // pointers into it.
  Scratch(char* base, unsigned length) : base_(base), length_(length) {
    if (base_ != nullptr && length_ > 0) std::memset(base_, 0, length_);
  }

  // A terminated copy of the first `n` bytes of `text`, or null when it does not fit.
  char* Put(const char* text, std::size_t n) {
    ZWB_TRACE_BLOCK("zwbprs");
    // The extra byte is the terminator. With 4096 bytes and 4090 used, a text of 5 fits exactly (6
    // of 6) and one of 6 is refused. A refusal leaves `used_` alone, so a shorter text may still
    // fit afterwards.
    if (base_ == nullptr || n + 1 > length_ - used_) {
      ZWB_TRACE(TRX1_ERROR, "Buffer overflow - \"%.*s\"", static_cast<int>(n), text);
      return nullptr;
    }
    char* out = base_ + used_;
    std::memcpy(out, text, n);
    out[n] = '\0';
    used_ += n + 1;
    return out;
  }
  char* Put(const char* text) { return Put(text, std::strlen(text)); }
  char* Put(const std::string& text) { return Put(text.data(), text.size()); }

 private:
  char* base_;
  std::size_t length_;
  // Bytes handed out, terminators included. Put keeps it at or below `length_`, so the unsigned
  // subtraction in its room check cannot wrap.
  std::size_t used_ = 0;
};

// Each double quote doubled, so that the value cannot end the literal it is written into.
std::string Doubled(const char* value) {
  // The value a"b becomes a""b; a null value gives an empty text.
  std::string out;
  for (const char* p = value != nullptr ? value : ""; *p != '\0'; ++p) {
    out += *p;
    if (*p == '"') out += '"';
  }
  return out;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a string of that size.
// The first pass uses up its argument list, hence the copy for the second. A formatting error in
// the first pass yields an empty text.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Completes one record in place for one method. New texts go through `scratch_`, so that the
// record does not point into temporaries or into the hub. A failure part way leaves the columns
// already added in the record, so after a nonzero status the record is not fit to run.
class MethodDefaults {
 public:
  MethodDefaults(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record, char* scratch,
                 unsigned length, uint32_t method)
      : server_(server), hub_(hub), r_(record), scratch_(scratch, length), method_(method) {}

  int Run();

 private:
  bool Has(uint32_t bit) const { return (r_->elements & bit) != 0; }
  // Appends a column and its value, both copied into the scratch buffer.
  bool Column(const char* name, const char* value);
  bool Column(const char* name, const std::string& value) { return Column(name, value.c_str()); }
  int Find(const char* name) const;
  bool SetTable(const char* name);
  bool CommandFilters(const std::string& command);
  std::string NodeName();
  // Sets the client's message and hands `status` back, so that a caller can report and return in
  // one statement.
  int ClientFailure(int status, const char* message, const char* detail = nullptr) {
    server_->setRequestError(true, message, detail, 0);
    return status;
  }

  int StatusMethod();
  int StatusAlertData(const std::string& user);
  int ActivationMethod();
  int MessageMethod();
  int ThresholdsMethod();

  WSQL_HttpServer* server_;
  WSQL_Hub* hub_;
  WSQL_Request_t* r_;
  Scratch scratch_;
  uint32_t method_;
};

bool MethodDefaults::Column(const char* name, const char* value) {
  // Both counts are checked before anything is copied, so a full record costs no scratch room.
  // Column and value are added as a pair, which keeps the two arrays parallel.
  if (r_->columnCount >= static_cast<uint32_t>(WSQL_MAX_COLUMNS) ||
      r_->valueCount >= WSQL_MAX_COLUMNS) {
    return false;
  }
  char* column = scratch_.Put(name);
  if (column == nullptr) return false;
  char* text = scratch_.Put(value != nullptr ? value : "");
  if (text == nullptr) return false;
  return AddColumnValue(r_, column, text);
}

// Compares without regard to case and returns -1 when the column is absent. The index is bounded
// by the columns only, so callers compare it with `valueCount` before using it on `values`.
int MethodDefaults::Find(const char* name) const {
  for (uint32_t i = 0; i < r_->columnCount && i < static_cast<uint32_t>(WSQL_MAX_COLUMNS); ++i) {
    if (r_->columns[i] != nullptr && WSQL_CaseCompare(r_->columns[i], name) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Replaces whatever `table` held. The thresholds method receives its object name there and
// therefore looks it up before calling this.
bool MethodDefaults::SetTable(const char* name) {
  char* table = scratch_.Put(name);
  if (table == nullptr) return false;
  r_->table = table;
  return true;
}

std::string MethodDefaults::NodeName() {
  // The ID is copied while the lock is held, so the caller gets a text of its own that does not
  // depend on the hub's later changes.
  PLT1_LockGuard guard(hub_->getLock());
  const char* id = hub_->getNodeID();
  return id != nullptr ? std::string(id) : std::string();
}

// The two filters through which the action tables receive a command: the requester and the
// command text.
bool MethodDefaults::CommandFilters(const std::string& command) {
  char user[WSQL_ID_LENGTH + 1];
  RequesterText(r_, 10, user);
  char* secure = scratch_.Put("ACTSECURE");
  char* eq1 = scratch_.Put("EQ");
  char* userText = scratch_.Put(user);
  char* cmd = scratch_.Put("CLCMD");
  char* eq2 = scratch_.Put("EQ");
  char* commandText = scratch_.Put(command);
  // Every text must be in place before a filter is touched. The assignments then overwrite slots 0
  // and 1 and the count drops the rest, so callers must have finished reading the client's filters
  // and built `command` from them.
  if (!secure || !eq1 || !userText || !cmd || !eq2 || !commandText) return false;
  r_->filters[0] = {secure, eq1, userText, 0};
  r_->filters[1] = {cmd, eq2, commandText, 0};
  r_->filterCount = 2;
  return true;
}

int MethodDefaults::Run() {
  // `method_` has to equal one code bit; a combination of bits matches no case and leaves the
  // record as it is. A status method without a name also returns 0 with nothing added.
  switch (method_) {
    case WSQL_QX_ALERT:
    case WSQL_QX_ACKNOWLEDGE:
    case WSQL_QX_RESET:
    case WSQL_QX_RESURFACE:
      return Has(WSQL_ELEM_NAME) ? StatusMethod() : 0;
    case WSQL_QX_ACTIVATE:
    case WSQL_QX_DEACTIVATE:
      return ActivationMethod();
    case WSQL_QX_WTO:
      return MessageMethod();
    case WSQL_QX_THRESHOLDS:
      return ThresholdsMethod();
    default:
      return 0;
  }
}

// Builds the status row in a fixed order: placeholders for missing keys, key columns to the front,
// the new state, RESULTS, stamps and node, and last the secondary statement, which needs the key
// values found on the way.
int MethodDefaults::StatusMethod() {
  ZWB_TRACE_BLOCK("zwbprs");
  bool alert = method_ == WSQL_QX_ALERT;
  if (!SetTable("Q9SRV.TSITSTSH")) return kNoRoom;
  r_->options |= WSQL_OPT_MARKERS;

  // Set when an acknowledge, reset or resurface lacks the source, item or type: the empty value
  // added for it has to come from an existing status row. An alert never sets it, since it
  // describes a new state and its missing keys stay as written here, with type "0".
  bool secondary = false;
  if (!Has(WSQL_ELEM_SOURCE)) {
    if (!Column("ORIGINNODE", "")) return kNoRoom;
    secondary |= !alert;
  }
  if (!Has(WSQL_ELEM_ITEM)) {
    if (!Column("ATOMIZE", "")) return kNoRoom;
    secondary |= !alert;
  }
  if (!Has(WSQL_ELEM_TYPE)) {
    if (!Column("TYPE", alert ? "0" : "")) return kNoRoom;
    secondary |= !alert;
  }

  // The engine fills the empty values of each inserted row from the same positions of a
  // row of the secondary statement, so the four key columns go to the front.
  const char* sitname = nullptr;
  const char* origin = nullptr;
  const char* atomize = nullptr;
  if (secondary) {
    r_->options |= WSQL_OPT_SUBSQL;
    static const char* const kFront[] = {"SITNAME", "ORIGINNODE", "ATOMIZE", "TYPE"};
    int position = 0;
    for (const char* name : kFront) {
      int at = Find(name);
      if (at < 0 || at >= r_->valueCount) continue;
      char* column = r_->columns[at];
      char* value = r_->values[at];
      // Moves the found pair to its slot and shifts those before it one place right, columns and
      // values alike. SITNAME, TYPE, ORIGINNODE, ATOMIZE becomes SITNAME, ORIGINNODE, TYPE,
      // ATOMIZE after the second name and SITNAME, ORIGINNODE, ATOMIZE, TYPE after the third.
      for (int i = at; i > position; --i) {
        r_->columns[i] = r_->columns[i - 1];
        r_->values[i] = r_->values[i - 1];
      }
      r_->columns[position] = column;
      r_->values[position] = value;
      if (position == 0) sitname = value;
      if (position == 1) origin = value;
      if (position == 2) atomize = value;
      ++position;
    }
  }

  // `written` is the state of the new row, `lookedFor` the state a present row must have to be
  // picked by the secondary statement. A reset turns "Y" into "N", an acknowledge "Y" into "A", a
  // resurface "A" into "E".
  const char* written = "Y";
  const char* lookedFor = nullptr;
  switch (method_) {
    case WSQL_QX_RESET:
      written = "N";
      lookedFor = "Y";
      break;
    case WSQL_QX_ACKNOWLEDGE:
      written = "A";
      lookedFor = "Y";
      break;
    case WSQL_QX_RESURFACE:
      written = "E";
      lookedFor = "A";
      break;
    default:
      break;
  }
  if (!Column("DELTASTAT", written)) return kNoRoom;

  char user[WSQL_ID_LENGTH + 1];
  RequesterText(r_, WSQL_ID_LENGTH, user);
  // A RESULTS value that came with the request is kept; otherwise one is composed from the user,
  // the data and the expiry.
  if (!Has(WSQL_ELEM_RESULTS)) {
    int status = StatusAlertData(user);
    if (status != 0) return status;
  }

  bool acknowledgeExpire = method_ == WSQL_QX_ACKNOWLEDGE && r_->expire != nullptr;
  // GBLTMSTMP, LOCFLAG and NODE are still to come, plus LCLTMSTMP when the client gave no
  // timestamp. Checking the room for all of them here avoids stopping in the middle of the group;
  // filling the arrays exactly is allowed.
  uint32_t needed = Has(WSQL_ELEM_TIMESTAMP) ? 3 : 4;
  if (r_->columnCount + needed > static_cast<uint32_t>(WSQL_MAX_COLUMNS) ||
      static_cast<uint32_t>(r_->valueCount) + needed > static_cast<uint32_t>(WSQL_MAX_COLUMNS)) {
    return kNoRoom;
  }
  char stamp[17];
  TimeStamp(stamp);
  std::string node = NodeName();
  if (!Has(WSQL_ELEM_TIMESTAMP) && !Column("LCLTMSTMP", stamp)) return kNoRoom;
  // An acknowledge with an expiry carries that expiry here instead of the current time.
  if (!Column("GBLTMSTMP", acknowledgeExpire ? r_->expire : stamp)) return kNoRoom;
  if (!Column("LOCFLAG", "  ")) return kNoRoom;
  if (!Column("NODE", node)) return kNoRoom;

  // Source and item narrow the statement only when the client gave them; without them it matches
  // the situation's rows of any origin and item. A reset of CPU with neither ends in WHERE SITNAME
  // = "CPU" AND DELTASTAT = "Y". The type is selected but is not a condition, even when given.
  if (secondary) {
    std::string sql =
        "SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT FROM Q9SRV.ISITSTSH AT (\"*HUB\") "
        "WHERE SITNAME = \"" +
        Doubled(sitname) + "\"";
    if (lookedFor != nullptr) sql += std::string(" AND DELTASTAT = \"") + lookedFor + "\"";
    if (Has(WSQL_ELEM_SOURCE)) sql += " AND ORIGINNODE = \"" + Doubled(origin) + "\"";
    if (Has(WSQL_ELEM_ITEM)) sql += " AND ATOMIZE = N\"" + Doubled(atomize) + "\"";
    r_->subSql = scratch_.Put(sql);
    if (r_->subSql == nullptr) return kNoRoom;
    ZWB_TRACE(TRX1_STATE, "Status History subSql %s", r_->subSql);
  }
  return 0;
}

// Composes the RESULTS text, which ends in "~". Without data items it is a list for user ann such
// as USR=ann~ for a plain reset, or USR=ann;TXT=note;~ for an acknowledge with data. With data
// items it is a predicate followed by catalog names and values.
int MethodDefaults::StatusAlertData(const std::string& user) {
  if (r_->dataItemCount <= 0) {
    std::string text = "USR=" + user;
    if (method_ == WSQL_QX_ACKNOWLEDGE && r_->expire != nullptr) {
      char stamp[17];
      TimeStamp(stamp);
      text += ";IUS=" + user + ";GTM=" + stamp + ";LTM=" + stamp + ";ATM=" + stamp +
              ";EXP=" + r_->expire;
    }
    // Client data is expected as the value of a RESULTS column already in the record. If that
    // column or its value is missing, the bit is cleared and the request goes on as one without
    // data.
    int results = Has(WSQL_ELEM_DATA) ? Find("RESULTS") : -1;
    if (results < 0 || results >= r_->valueCount) r_->elements &= ~WSQL_ELEM_DATA;
    if (!Has(WSQL_ELEM_DATA)) {
      text += method_ == WSQL_QX_ALERT ? ";DATA=No data was provided~" : "~";
      return Column("RESULTS", text) ? 0 : kNoRoom;
    }
    const char* data = r_->values[results] != nullptr ? r_->values[results] : "";
    if (method_ == WSQL_QX_ACKNOWLEDGE) {
      text += std::string(";TXT=") + data + ";~";
    } else {
      text += std::string(";DATA=") + data + "~";
    }
    char* value = scratch_.Put(text);
    if (value == nullptr) return kNoRoom;
    // The value is replaced in its own slot, since adding a column would give the row two RESULTS.
    // The old text is already part of the new one.
    r_->values[results] = value;
    return 0;
  }
  // Without a situation name no predicate can be formed; the row then goes on without a RESULTS
  // column.
  if (r_->sitname == nullptr) return 0;

  // The predicate is read by the hub as a statement fragment: the name's double quotes are
  // doubled so that it cannot end its literal; the length is the name's own.
  std::string text =
      Format("*PREDICATE=SYSTEM.PARMA(\"SITNAME\", \"%s\", %d)", Doubled(r_->sitname).c_str(),
             static_cast<int>(std::strlen(r_->sitname)));
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  // Each item adds ;table.column=value, using the catalog's names in place of the client's. For
  // the name A"B the text before them is *PREDICATE=SYSTEM.PARMA("SITNAME", "A""B", 3): the
  // doubled quote is not counted.
  for (int i = 0; i < r_->dataItemCount && i < WSQL_MAX_DATA_ITEMS; ++i) {
    const WSQL_Filter_t& item = r_->dataItems[i];
    const char* name = item.attribute != nullptr ? item.attribute : "";
    // The first dot separates the parts, so a.b.c means object a and attribute b.c.
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr) {
      return ClientFailure(1, "Invalid alert attribute.  Must be of form object.attribute.", name);
    }
    std::string object(name, static_cast<std::size_t>(dot - name));
    std::string attribute(dot + 1);
    WSQL_Table* table = catalog != nullptr ? catalog->GetTableByObject(object.c_str()) : nullptr;
    if (table == nullptr) {
      return ClientFailure(1, "Invalid alert attribute.  Object name not found.", object.c_str());
    }
    WSQL_Column* column = table->GetAttr(attribute.c_str());
    if (column == nullptr) {
      return ClientFailure(1, "Invalid alert attribute.  Attribute name not found.",
                           attribute.c_str());
    }
    text += Format(";%s.%s=%s", table->UnqualifiedTableName(), column->ColName(),
                   item.value != nullptr ? item.value : "");
  }
  text += "~";
  return Column("RESULTS", text) ? 0 : kNoRoom;
}

int MethodDefaults::ActivationMethod() {
  if (!SetTable("Q9SRV.TOBJACCL")) return kNoRoom;
  // Without a source the action is aimed at the hub's own node. The temporary text may end with
  // this statement because Column copies it.
  if (!Has(WSQL_ELEM_SOURCE) && !Column("NODEL", NodeName())) return kNoRoom;
  char user[WSQL_ID_LENGTH + 1];
  RequesterText(r_, 10, user);
  if (!Column("LSTUSRPRF", user)) return kNoRoom;
  if (!Column("OPERATION", method_ == WSQL_QX_ACTIVATE ? "R" : "T")) return kNoRoom;
  if (!Column("QIBCLASSID", "5625")) return kNoRoom;
  if (!Column("LSTDATE", " ")) return kNoRoom;
  return 0;
}

int MethodDefaults::MessageMethod() {
  if (!SetTable("Q9SRV.CLACTLCL")) return kNoRoom;
  const char* data = nullptr;
  const char* severity = nullptr;
  const char* category = nullptr;
  for (int i = 0; i < r_->filterCount && i < WSQL_MAX_FILTERS; ++i) {
    const WSQL_Filter_t& item = r_->filters[i];
    // An entry with an operator is a real filter; one without carries an element of the method
    // itself. When an element is repeated, its last value counts.
    if (item.oper != nullptr || item.attribute == nullptr) continue;  // a client filter
    if (WSQL_CaseCompare(item.attribute, "data") == 0) data = item.value;
    if (WSQL_CaseCompare(item.attribute, "severity") == 0) severity = item.value;
    if (WSQL_CaseCompare(item.attribute, "category") == 0) category = item.value;
  }
  // A missing or empty part becomes one blank, so the layout stays the same: severity 3 and data
  // hi without a category give message:severity=3;Category= ;message=hi.
  auto part = [](const char* text) { return text != nullptr && *text != '\0' ? text : " "; };
  std::string command = std::string("message:severity=") + part(severity) +
                        ";Category=" + part(category) + ";message=" + part(data);
  return CommandFilters(command) ? 0 : kNoRoom;
}

int MethodDefaults::ThresholdsMethod() {
  WSQL_Catalog* catalog = WSQL_GetCatalog();
  WSQL_Table* object = nullptr;
  // `table` still holds the client's object name here, so this lookup must precede SetTable, which
  // overwrites it.
  if (r_->table != nullptr && catalog != nullptr) object = catalog->GetTableByObject(r_->table);
  bool overrides = Has(WSQL_ELEM_OVERRIDES);
  // Ready-made overrides do not need an object. A key or threshold name sent along with them still
  // does, and is refused below when the object is unknown.
  if (object == nullptr && !overrides) {
    return ClientFailure(
        400, "Missing or Invalid Object for key, threshold Name for QX_Thresholds method.");
  }
  if (!SetTable("Q9SRV.CLACTRMT")) return kNoRoom;
  r_->options |= WSQL_OPT_MARKERS;

  const char* name = nullptr;
  const char* keyColumn = nullptr;
  const char* keyValue = nullptr;
  const char* thresholdColumn = nullptr;
  const char* thresholdValue = nullptr;
  const char* thresholdDefault = nullptr;
  const char* overridesXml = nullptr;
  bool keyName = false;
  for (int i = 0; i < r_->filterCount && i < WSQL_MAX_FILTERS; ++i) {
    WSQL_Filter_t& item = r_->filters[i];
    if (item.oper != nullptr || item.attribute == nullptr) continue;
    const char* tag = item.attribute;
    if (WSQL_CaseCompare(tag, "name") == 0) {
      name = item.value;
    } else if (WSQL_CaseCompare(tag, "keyname") == 0 ||
               WSQL_CaseCompare(tag, "thresholdname") == 0) {
      bool key = WSQL_CaseCompare(tag, "keyname") == 0;
      // The client sends a display name, which has to take the catalog's form before the lookup:
      // "% Disk Used" becomes "DiskUsed". The rewrite happens in the request's own text.
      WSQL_ConvertAttr(item.value);
      WSQL_Column* column =
          object != nullptr && item.value != nullptr ? object->GetAttr(item.value) : nullptr;
      if (column == nullptr) {
        return ClientFailure(400, key ? "Invalid keyname for QX_Thresholds method."
                                      : "Invalid thresholdname for QX_Thresholds method.");
      }
      if (key) {
        keyName = true;
        keyColumn = column->ColName();
      } else {
        thresholdColumn = column->ColName();
      }
    } else if (WSQL_CaseCompare(tag, "keyvalue") == 0) {
      keyValue = item.value;
    } else if (WSQL_CaseCompare(tag, "thresholdvalue") == 0) {
      thresholdValue = item.value;
    } else if (WSQL_CaseCompare(tag, "thresholddefault") == 0) {
      thresholdDefault = item.value;
    } else if (WSQL_CaseCompare(tag, "overrides") == 0) {
      overridesXml = item.value;
    }
  }
  // Passing null for %s is undefined, so an element that was not sent is written as an empty text.
  auto s = [](const char* text) { return text != nullptr ? text : ""; };
  std::string command;
  // Overrides win over all single elements. Otherwise the presence of a key name and of a default
  // picks one of four layouts. The precisions cut situation names to 32 bytes and column names to
  // 10, while values go in at full length.
  if (overrides) {
    command = Format("thresh:<?xml version=\"1.0\"?><overrides>%s</overrides>", s(overridesXml));
  } else if (keyName && thresholdDefault != nullptr) {
    command = Format(
        "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><key "
        "column=\"%.10s\" value=\"%s\"><threshold column=\"%.10s\">%s</threshold></key><default>"
        "<threshold column=\"%.10s\">%s</threshold></default></situation></overrides>",
        s(name), s(keyColumn), s(keyValue), s(thresholdColumn), s(thresholdValue),
        s(thresholdColumn), s(thresholdDefault));
  } else if (keyName) {
    command = Format(
        "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><key "
        "column=\"%.10s\" value=\"%s\"><threshold column=\"%.10s\">%s</threshold></key>"
        "</situation></overrides>",
        s(name), s(keyColumn), s(keyValue), s(thresholdColumn), s(thresholdValue));
  } else if (thresholdDefault != nullptr) {
    command = Format(
        "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><threshold "
        "column=\"%.10s\">%s</threshold><default><threshold column=\"%.10s\">%s</threshold>"
        "</default></situation></overrides>",
        s(name), s(thresholdColumn), s(thresholdValue), s(thresholdColumn), s(thresholdDefault));
  } else {
    command = Format(
        "thresh:<?xml version=\"1.0\"?><overrides><situation name=\"%.32s\"><threshold "
        "column=\"%.10s\">%s</threshold></situation></overrides>",
        s(name), s(thresholdColumn), s(thresholdValue));
  }
  // The filters that supplied the elements are overwritten here, which is possible because
  // `command` already holds its own copy of their texts.
  return CommandFilters(command) ? 0 : kNoRoom;
}

}  // namespace

int WSQL_SetupMethodDefaults(WSQL_HttpServer* server, WSQL_Hub* hub, WSQL_Request_t* record,
                             char* scratch, unsigned length, uint32_t method) {
  ZWB_TRACE_FUNC("zwbprs");
  bool caught = false;
  int status = WSQL_GuardParseStep(
      server, __LINE__, "Abend detected processing Method default values", true,
      "Method default values abnormal end",
      [&] {
        // Construction clears the scratch buffer, so it takes place inside the guarded step
        // together with the work itself.
        MethodDefaults defaults(server, hub, record, scratch, length, method);
        return defaults.Run();
      },
      &caught);
  // After a caught fault the status is the guard's own and bypasses the mapping below.
  if (caught) return status;
  if (status == kNoRoom) {
    ZWB_TRACE(TRX1_ERROR, "Request %s Insufficient storage for Method default values",
              PathInfo(server));
    // Status 400 needs nothing more, as its message is set. Status 1 from a bad alert attribute
    // passes through the general branch, but the first error set wins, so the client still sees
    // the specific message.
    server->setRequestMemoryError();
  } else if (status != 0 && status != 400) {
    ZWB_TRACE(TRX1_ERROR, "Request %s Processing error %d", PathInfo(server), status);
    server->setRequestError(true, "Method default values processing error", nullptr, 0);
  }
  return status;
}
