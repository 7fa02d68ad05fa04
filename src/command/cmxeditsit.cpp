// The editsit command: the option walk, property validation, the statement-by-statement
// conversation with the hub (situation row, access-list rows) and the local file rewrite.
#include "command/cmxeditsit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"
#include "foundation/platform/uni1.h"
#include "foundation/zwbutil.h"
#include "xml/zwbxmlxp.h"

// The host functions are weak references: a program that links the library without being the
// command's host still loads it. Without them the command shows no messages, is not
// authorised, and escapes and trims by itself.
#pragma weak displayMsg
#pragma weak getUserAuthorization
#pragma weak escapeDoubleQuotes
#pragma weak trimTheString
#pragma weak zbxcnmnt

int errCode = 0;

namespace {

constexpr int kPropertySlots = 7;
// The conversion buffers of a value hold 2048 UTF-16 units; longer values are refused.
constexpr size_t kMaxValueLength = 2047;
constexpr int kObjAcclColumns = 12;
// INTERVAL gives two fields, so every slot may need two.
constexpr int kFileFields = 2 * kPropertySlots;
constexpr int kSitColumns = 28;
// A situation file holds one exported row; a larger file is refused before it is read whole.
constexpr off_t kMaxSitFileBytes = 4 * 1024 * 1024;
// Refusals of input the statements cannot carry: too many pairs, a value too long for the
// conversion buffers, a quote in the situation name, a statement longer than the buffer.
constexpr int kRefusedInputCode = 23;
// Failures whose reason is only in the trace, such as a Unicode library that cannot be loaded.
constexpr int kUnexpectedCode = 99;

constexpr const char* kUnit = "cmxeditsit";
constexpr const char* kQibUser = "&QIBUSER";
constexpr const char* kCdataSplit = "]]]]><![CDATA[>";

// The column names of an access-list row, in the order of its statements.
const char* const kObjAcclNames[kObjAcclColumns] = {
    "ACTIVATION", "HUB",   "LOCFLAG",  "LSTDATE",    "LSTRELEASE", "LSTUSRPRF",
    "NETID",      "NODEL", "OBJCLASS", "OBJECTLOCK", "OBJNAME",    "QIBCLASSID"};

// One NAME=VALUE argument; the name is upper-cased and may be empty.
struct Property {
  std::string name;
  std::string value;
};

// One column the local file rewrite replaces.
struct FileField {
  std::string name;
  std::string value;
};

// The values of the access-list row the inserts copy, in the order of kObjAcclNames.
using AccessRow = std::vector<std::string>;

// State of one command, from its first call to its end. A first call starts from a fresh one
// and the end of the command replaces it by an empty one, which releases what it holds.
struct Conversation {
  bool open = false;  // a first call was made and the command has not ended
  bool argsChecked = false;
  int propertyCount = 0;        // pairs with a name
  std::vector<Property> slots;  // every pair given, up to kPropertySlots
  bool slotOverflow = false;
  char* sitName = nullptr;      // points into the argument vector
  char* sitFileName = nullptr;  // points into the argument vector
  bool sitPresent = false;
  bool sitFilePresent = false;
  bool forcefulEdit = false;
  bool confirmed = false;
  bool sitExists = false;  // the situation row was found on the hub
  bool tsitUpdNeeded = false;
  bool tsitUpdFormed = false;
  bool tsitUpdated = false;
  bool distPresent = false;
  std::string distribution;
  std::string reevDays;
  std::string reevTime;
  bool tsitSelected = false;
  bool tobjSelected = false;
  bool tobjAcclDeleted = false;
  bool tobjEntryDeleted = false;
  bool tobjAcclInserted = false;
  bool insertWithoutDelete = false;
  std::unique_ptr<AccessRow> accessRow;  // the row the inserts copy, once known
  bool distSplit = false;
  std::vector<std::string> distEntries;  // the non-blank entries of the distribution
  size_t insertLoop = 0;
  std::vector<FileField> fileFields;  // up to kFileFields
};

// The command's one conversation: process-wide, used by one thread at a time.
Conversation conv;

const char* const kSitElements[kSitColumns] = {
    "ADVISE",     "AFFINITIES", "ALERTLIST",  "AUTOSOPT",  "AUTOSTART",    "CMD",
    "DESTNODE",   "DISTRIBUTION", "HUB",      "LOCFLAG",   "LSTCCSID",     "LSTDATE",
    "LSTRELEASE", "LSTUSRPRF",  "NOTIFYARGS", "NOTIFYOPTS", "OBJECTLOCK",  "PDT",
    "PRNAMES",    "QIBSCOPE",   "REEV_DAYS",  "REEV_TIME", "REFLEXOK",     "SENDMSGQ",
    "SITINFO",    "SITNAME",    "SOURCE",     "TEXT"};

bool isTextColumn(const char* name) {
  return std::strcmp(name, "TEXT") == 0 || std::strcmp(name, "PDT") == 0 ||
         std::strcmp(name, "CMD") == 0 || std::strcmp(name, "SITINFO") == 0 ||
         std::strcmp(name, "ADVISE") == 0;
}

bool isOption(const char* arg, const char* shortForm, const char* longForm,
              const char* otherForm = nullptr) {
  return WSQL_CaseCompare(arg, shortForm) == 0 || WSQL_CaseCompare(arg, longForm) == 0 ||
         (otherForm != nullptr && WSQL_CaseCompare(arg, otherForm) == 0);
}

char* copyText(const char* text) { return WSQL_Strdup(text ? text : "", 0); }

// Writes one statement or descriptor into the host's buffer, never past its end.
class StatementWriter {
 public:
  explicit StatementWriter(char* buffer) : buffer_(buffer) {
    if (buffer_ != nullptr) buffer_[0] = '\0';
  }
  void add(const char* text) { add(text, std::strlen(text)); }
  void add(const char* text, size_t n) {
    if (buffer_ == nullptr || overflow_) return;
    if (length_ + n >= static_cast<size_t>(CMX_SQL_BUFFER_SIZE)) {
      overflow_ = true;
      buffer_[0] = '\0';
      return;
    }
    std::memcpy(buffer_ + length_, text, n);
    length_ += n;
    buffer_[length_] = '\0';
  }
  // Text inside the CDATA section: "]]>" is split so the section does not end early.
  void addInCdata(const char* text) {
    for (const char* end; (end = std::strstr(text, "]]>")) != nullptr; text = end + 3) {
      add(text, end - text);
      add(kCdataSplit);
    }
    add(text);
  }
  bool overflow() const { return overflow_; }

 private:
  char* buffer_;
  size_t length_ = 0;
  bool overflow_ = false;
};

// Doubles every double quote: the host's rule, used when the host has none.
void escapeQuotes(char** value) {
  if (escapeDoubleQuotes != nullptr) {
    escapeDoubleQuotes(value, 0);
    return;
  }
  std::string out;
  for (const char* p = *value; *p; ++p) {
    out += *p;
    if (*p == '"') out += '"';
  }
  std::free(*value);
  *value = copyText(out.c_str());
}

void trimEntry(char** value) {
  if (trimTheString != nullptr) {
    trimTheString(value);
    return;
  }
  char* p = *value;
  while (*p == ' ') ++p;
  size_t n = std::strlen(p);
  while (n > 0 && p[n - 1] == ' ') p[--n] = '\0';
  *value = p;
}

void showMessage(const char* id, char** inserts, int insertCount) {
  if (displayMsg != nullptr) displayMsg(id, inserts, CMX_MESSAGE_CATALOG, 1, insertCount, 0);
}

// A property value as the hub receives it: quotes escaped, then UTF-8. False when it cannot
// be converted.
bool toHubText(const char* value, std::string& out) {
  char* escaped = copyText(value);
  if (escaped == nullptr) return false;
  escapeQuotes(&escaped);
  bool converted = UNI1_LocalToUtf8(escaped, &out);
  std::free(escaped);
  return converted;
}

bool isBlankText(const char* text) {
  if (text == nullptr) return true;
  while (*text == ' ') ++text;
  return *text == '\0';
}

// Ends the command: everything the conversation holds is released.
void releaseState() {
  ZWB_TRACE_BLOCK(kUnit);
  ZWB_TRACE(TRX1_DETAIL, "Deallocating the memory");
  conv = Conversation{};
}

// A first call starts from fresh state.
void resetState() {
  conv = Conversation{};
  conv.open = true;
  errCode = 0;
}

// Stores one NAME=VALUE argument in the next slot; the name is upper-cased.
void storePair(const char* arg) {
  if (conv.slots.size() >= static_cast<size_t>(kPropertySlots)) {
    conv.slotOverflow = true;
    return;
  }
  const char* equals = std::strchr(arg, '=');
  Property pair{std::string(arg, equals), equals + 1};
  for (char& c : pair.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!pair.name.empty()) ++conv.propertyCount;
  conv.slots.push_back(std::move(pair));
}

void walkOptions(int argc, char** argv) {
  for (int i = 0; i < argc && !conv.argsChecked; ++i) {
    char* arg = argv[i];
    if (arg == nullptr) continue;
    if (isOption(arg, "-s", "--situation")) {
      if (i + 1 < argc && argv[i + 1] != nullptr) {
        conv.sitName = argv[i + 1];
        conv.sitPresent = true;
      }
    } else if (isOption(arg, "-l", "--local")) {
      if (i + 1 < argc && argv[i + 1] != nullptr) {
        conv.sitFileName = argv[i + 1];
        conv.sitFilePresent = true;
      }
    } else if (isOption(arg, "-f", "--force")) {
      conv.forcefulEdit = true;
    } else if (isOption(arg, "-p", "--property", "--properties")) {
      // A later -p continues after the pairs of an earlier one.
      int j = i + 1;
      for (; j < argc && argv[j] != nullptr && std::strchr(argv[j], '=') != nullptr; ++j) {
        storePair(argv[j]);
      }
      i = j - 1;  // the argument that ended the pairs is looked at as an option
    }
  }
}

// Input the statements cannot carry is refused before any statement is formed.
int refuseUnusableInput() {
  ZWB_TRACE_BLOCK(kUnit);
  if (conv.slotOverflow) {
    ZWB_TRACE(TRX1_ERROR, "More than %d NAME=VALUE pairs were given", kPropertySlots);
    errCode = kRefusedInputCode;
    return 1;
  }
  if (conv.sitName != nullptr && std::strpbrk(conv.sitName, "'\"") != nullptr) {
    ZWB_TRACE(TRX1_ERROR, "The situation name [%s] contains a quote character", conv.sitName);
    errCode = kRefusedInputCode;
    return 1;
  }
  for (const Property& pair : conv.slots) {
    if (pair.value.size() > kMaxValueLength) {
      ZWB_TRACE(TRX1_ERROR, "The value of property [%s] is longer than %zu characters",
                pair.name.c_str(), kMaxValueLength);
      errCode = kRefusedInputCode;
      return 1;
    }
  }
  return 0;
}

int refuseStatement() {
  ZWB_TRACE_BLOCK(kUnit);
  ZWB_TRACE(TRX1_ERROR, "The statement is longer than %d characters", CMX_SQL_BUFFER_SIZE - 1);
  errCode = kRefusedInputCode;
  return 1;
}

bool allDigits(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

int validateInterval(const char* value) {
  ZWB_TRACE_BLOCK(kUnit);
  const char* slash = std::strchr(value, '/');
  if (slash == nullptr || std::strlen(value) > 10) {
    ZWB_TRACE(TRX1_ERROR, "Property value [%s] must be given as XXX/XXXXXX for INTERVAL", value);
    return 1;
  }
  size_t days = slash - value;
  if (!allDigits(value, days)) {
    ZWB_TRACE(TRX1_ERROR, "REEV_DAYS must be positive INTEGER");
    return 1;
  }
  if (days > 3) {
    ZWB_TRACE(TRX1_ERROR,
              "Allowed length for REEV_DAYS is 3 but this is exceeded or it is negative");
    return 1;
  }
  const char* time = slash + 1;
  if (std::strlen(time) != 6) {
    ZWB_TRACE(TRX1_ERROR, "Allowed length for REEV_TIME is 6 but this is exceeded");
    return 1;
  }
  if (!allDigits(time, 6)) {
    ZWB_TRACE(TRX1_ERROR, "REEV_TIME must be positive INTEGER");
    return 1;
  }
  int hours = (time[0] - '0') * 10 + (time[1] - '0');
  int minutes = (time[2] - '0') * 10 + (time[3] - '0');
  int seconds = (time[4] - '0') * 10 + (time[5] - '0');
  if (hours > 23 || minutes > 59 || seconds > 59) {
    ZWB_TRACE(TRX1_ERROR,
              "Hour , Min and Sec should be non negative and within the range of 23, 59 , 59 "
              "respectively");
    return 1;
  }
  conv.reevDays = days == 0 ? std::string("0") : std::string(value, days);
  conv.reevTime.assign(time, 6);
  return 0;
}

// Checks the names of the first `count` slots and maps them to their columns.
int validatePropertyNames(int count) {
  ZWB_TRACE_FUNC(kUnit);
  bool otherProperty = false;
  for (int k = 0; k < count; ++k) {
    std::string& name = conv.slots[k].name;
    std::string& value = conv.slots[k].value;
    if (name == "DESC" || name == "DESCRIPTION") {
      name = "TEXT";
    } else if (name == "INTERVAL") {
      if (validateInterval(value.c_str()) != 0) {
        errCode = 16;
        return 1;
      }
    } else if (name == "FORMULA") {
      name = "PDT";
      if (value.empty()) {
        ZWB_TRACE(TRX1_ERROR, "FORMULA should not be null");
        errCode = 22;
        return 1;
      }
    } else if (name == "DISTRIBUTION") {
      conv.distPresent = true;
      conv.distribution = value;
    } else if (name == "ADVICE") {
      name = "ADVISE";
    } else if (name == "ACTION") {
      name = "CMD";
      if (value.empty()) value = "*NONE";
    } else if (name == "RUNONSTART") {
      name = "AUTOSTART";
      if (WSQL_CaseCompare(value.c_str(), "yes") == 0) {
        value = "*YES";
      } else if (WSQL_CaseCompare(value.c_str(), "no") == 0) {
        value = "*NO";
      } else {
        ZWB_TRACE(TRX1_ERROR, "RUNONSTART should be either YES/yes or NO/no");
        errCode = 24;
        return 1;
      }
    } else {
      ZWB_TRACE(TRX1_ERROR, "Property name [%s] is invalid", name.c_str());
      errCode = 19;
      return 1;
    }
    if (name != "DISTRIBUTION") otherProperty = true;
  }
  // The update is needed when some pair sets a column: a repeated DISTRIBUTION alone would
  // otherwise give an update without columns.
  conv.tsitUpdNeeded = !conv.distPresent || otherProperty;
  return 0;
}

bool isDistributionSlot(int k) { return conv.slots[k].name == "DISTRIBUTION"; }

// The update of the situation row. False when a value cannot be converted.
bool writeUpdate(StatementWriter& out) {
  ZWB_TRACE_BLOCK(kUnit);
  out.add("<![CDATA[");
  out.add("UPDATE Q9SRV.TSITDESC SET");
  for (int k = 0; k < conv.propertyCount; ++k) {
    if (isDistributionSlot(k)) continue;
    out.add(" ");
    const char* name = conv.slots[k].name.c_str();
    if (std::strcmp(name, "INTERVAL") == 0) {
      out.add("REEV_DAYS");
      out.add("=");
      out.add("\"");
      out.add(conv.reevDays.c_str());
      out.add("\"");
      out.add(" ,");
      out.add("REEV_TIME");
      out.add("=");
      out.add("\"");
      out.add(conv.reevTime.c_str());
      out.add("\"");
    } else {
      out.add(name);
      out.add("=");
      if (isTextColumn(name)) out.add("N");
      out.add("\"");
      std::string text;
      if (!toHubText(conv.slots[k].value.c_str(), text)) {
        ZWB_TRACE(TRX1_ERROR, "The value of property [%s] cannot be converted to UTF-8", name);
        return false;
      }
      out.addInCdata(text.c_str());
      out.add("\"");
    }
    // A separator when a later slot sets a column.
    for (int later = k + 1; later < conv.propertyCount; ++later) {
      if (!isDistributionSlot(later)) {
        out.add(" ,");
        break;
      }
    }
  }
  out.add("  WHERE SYSTEM.PARMA('QIBUSER',");
  out.add("'");
  out.add(kQibUser);
  out.add("',10) AND SYSTEM.PARMA('QIBCLASSID', '5140', 4) AND SITNAME=");
  out.add("'");
  out.addInCdata(conv.sitName);
  out.add("'");
  out.add("]]>");
  ZWB_TRACE(TRX1_DETAIL, "Update statement formed");
  return true;
}

// ---- Access-list rows ----

// Takes the row's values for the inserts when it is a row of the situation's access list with
// every column.
void editsitNodeIterator(ZWB_DOMNode* row) {
  ZWB_TRACE_BLOCK(kUnit);
  auto values = std::make_unique<AccessRow>();
  for (ZWB_DOMNode* column = row->getFirstChild(); column != nullptr;
       column = row->getNextChild()) {
    const char* name = column->getName();
    const char* value = column->getValue();
    if (std::strcmp(name, "OBJCLASS") == 0) {
      if (value == nullptr || std::strcmp(value, "5140") != 0) {
        ZWB_TRACE(TRX1_DETAIL, "Skipping the dummy node in TOBJACCL");
        return;
      }
      values->emplace_back(value);
    } else if (std::strcmp(name, "NODEL") == 0) {
      values->push_back(conv.distribution);
    } else if (std::strcmp(name, "QIBCLASSID") == 0) {
      values->emplace_back("5535");
    } else if (std::strcmp(name, "LSTUSRPRF") == 0) {
      values->emplace_back(kQibUser);
    } else {
      values->emplace_back(value != nullptr ? value : "");
    }
  }
  if (values->size() != static_cast<size_t>(kObjAcclColumns)) return;
  conv.accessRow = std::move(values);
}

// The DATA element among the descendants of TABLE: non-DATA elements with children are walked
// into, leaves are passed over.
ZWB_DOMNode* findDataElement(ZWB_DOMNode* node) {
  for (ZWB_DOMNode* child = node->getFirstChild(); child != nullptr;
       child = node->getNextChild()) {
    if (std::strcmp(child->getName(), "DATA") == 0) return child;
    if (child->getNumChildren() > 0) {
      ZWB_DOMNode* found = findDataElement(child);
      if (found != nullptr) return found;
    }
  }
  return nullptr;
}

int constructTobjAcclValArray(char* response) {
  ZWB_TRACE_FUNC(kUnit);
  ZWB_XML xml;
  if (xml.parseMessage(response, static_cast<unsigned int>(std::strlen(response))) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Error in getting TOBJACCL values from table");
    errCode = 9;
    return 8;
  }
  ZWB_DOMNode* root = xml.getFirstChild();
  if (root == nullptr) return 0;
  ZWB_DOMNode* table = nullptr;
  unsigned int count = 0;
  if (std::strcmp(root->getName(), "TABLE") == 0) {
    table = root;  // a bare result document, not inside an envelope
  } else if (xml.getArray(const_cast<char*>("TABLE"), &count) == 0) {
    table = xml.getCurrentNode();
  }
  if (table == nullptr) return 0;
  ZWB_DOMNode* data = findDataElement(table);
  if (data == nullptr) return 0;
  for (ZWB_DOMNode* row = data->getFirstChild(); row != nullptr && !conv.accessRow;
       row = data->getNextChild()) {
    editsitNodeIterator(row);
  }
  return 0;
}

// The row the inserts copy when the hub has none for the situation.
void buildTobjAcclValArray() {
  conv.accessRow = std::make_unique<AccessRow>(
      AccessRow{"", "", "", "", "", kQibUser, "", conv.distribution, "5140", "",
                conv.sitName != nullptr ? conv.sitName : "", "5535"});
}

void splitDistribution() {
  ZWB_TRACE_BLOCK(kUnit);
  // The host trims an entry in place, so the pieces are cut in a copy of the list.
  std::string copy = conv.distribution;
  for (char* piece = copy.data();;) {
    char* comma = std::strchr(piece, ',');
    if (comma != nullptr) *comma = '\0';
    char* entry = piece;
    trimEntry(&entry);
    if (entry[0] == '\0') {
      ZWB_TRACE(TRX1_DETAIL, "dist not used as it contains no value");
    } else {
      conv.distEntries.emplace_back(entry);
    }
    if (comma == nullptr) break;
    piece = comma + 1;
  }
}

void writeNameWhere(StatementWriter& out) {
  out.add("'");
  out.add(conv.sitName);
  out.add("'");
}

void writeInsert(StatementWriter& out, const char* entry) {
  out.add("INSERT INTO Q9SRV.TOBJACCL(");
  for (int i = 0; i < kObjAcclColumns; ++i) {
    if (i > 0) out.add(" ,");
    out.add(kObjAcclNames[i]);
  }
  out.add(") VALUES (");
  for (int i = 0; i < kObjAcclColumns; ++i) {
    if (i > 0) out.add(" ,");
    const char* value = (*conv.accessRow)[i].c_str();
    if (i == 1) value = "Y";
    if (i == 7) value = entry;
    // Every value between double quotes obeys the literal rule, not only the entries.
    char* escaped = copyText(value);
    if (std::strchr(escaped, '"') != nullptr) escapeQuotes(&escaped);
    out.add("\"");
    out.add(escaped);
    out.add("\"");
    std::free(escaped);
  }
  out.add(")");
}

// The delete and the inserts, one statement per call. Sets `completed` when nothing is left.
void nextAccessListStatement(StatementWriter& out, char* sendFlag, char* completed) {
  ZWB_TRACE_BLOCK(kUnit);
  if (!conv.tobjAcclDeleted) {
    conv.tobjAcclDeleted = true;
    if (!conv.insertWithoutDelete) {
      out.add("DELETE FROM Q9SRV.TOBJACCL WHERE SYSTEM.PARMA('QIBUSER',");
      out.add("'");
      out.add(kQibUser);
      out.add("',10) AND SYSTEM.PARMA('QIBCLASSID', '5535', 4) AND OBJCLASS='5140' AND OBJNAME=");
      writeNameWhere(out);
      *sendFlag = 'Y';
      return;
    }
  }
  if (isBlankText(conv.distribution.c_str())) {
    ZWB_TRACE(TRX1_DETAIL,
              "The entry from Q9SRV.TOBJACCL has been deleted and not updated as distribution "
              "is either empty or spaces");
    *completed = 'Y';
    return;
  }
  if (!conv.distSplit) {
    splitDistribution();
    conv.distSplit = true;
    if (conv.distEntries.empty()) {
      ZWB_TRACE(TRX1_DETAIL,
                "Distribution list contains no valid value and hence no accesslist record is "
                "inserted");
      *completed = 'Y';
      return;
    }
  }
  if (conv.insertLoop >= conv.distEntries.size()) {
    *completed = 'Y';
    return;
  }
  if (!conv.accessRow) buildTobjAcclValArray();
  writeInsert(out, conv.distEntries[conv.insertLoop].c_str());
  ++conv.insertLoop;
  if (conv.insertLoop < conv.distEntries.size()) {
    *sendFlag = 'N';
  } else {
    *sendFlag = 'Y';
    conv.tobjAcclInserted = true;
  }
}

int processResponse(char* response, char* completed) {
  ZWB_TRACE_FUNC(kUnit);
  int result = 0;
  bool handled = false;
  bool hasSitName = std::strstr(response, "<SITNAME>") != nullptr;
  bool hasObjName = std::strstr(response, "<OBJNAME>") != nullptr;
  bool hasTable = std::strstr(response, "<TABLE") != nullptr;
  if (!conv.sitExists) {
    if (!hasSitName && !conv.tsitSelected) {
      ZWB_TRACE(TRX1_ERROR, "Situation does not exist on TSITDESC table");
      errCode = 3;
      result = 9;
    } else if (conv.tsitUpdNeeded && !conv.distPresent) {
      conv.sitExists = true;
      conv.tsitSelected = true;
      handled = true;
    } else if (!conv.tsitSelected) {
      conv.tsitSelected = true;
      handled = true;
    }
  } else if (!conv.distPresent) {
    ZWB_TRACE(TRX1_DETAIL, "Situation updated successfully into TSITDESC table");
    *completed = 'Y';
  }
  if (result == 0 && hasObjName) {
    if (constructTobjAcclValArray(response) != 0) {
      result = 8;
    } else if (!conv.accessRow) {
      ZWB_TRACE(TRX1_ERROR,
                "Proper distribution row does not exist on TOBJACCL table and hence need to "
                "insert a row in TOBJACCL");
      buildTobjAcclValArray();
      conv.tobjEntryDeleted = true;
      result = 33;
    }
    conv.tobjSelected = true;
    conv.sitExists = true;
  } else if (result == 0 && !hasObjName && conv.distPresent && !conv.sitExists && !handled) {
    ZWB_TRACE(TRX1_ERROR,
              "Distribution does not exist on TOBJACCL table and hence need to insert a row in "
              "TOBJACCL");
    buildTobjAcclValArray();
    conv.sitExists = true;
    conv.tobjEntryDeleted = true;
    conv.tobjSelected = true;
    result = 33;
  }
  if (conv.tsitUpdNeeded && conv.tsitUpdFormed && !conv.tsitUpdated) {
    if (!hasTable) {
      ZWB_TRACE(TRX1_ERROR, "Error updating  TSITDESC table");
      errCode = 9;
      result = 7;
    } else {
      conv.tsitUpdated = true;
    }
  }
  if (result == 0 && conv.tobjAcclDeleted && !conv.tobjEntryDeleted) {
    if (!hasTable) {
      ZWB_TRACE(TRX1_ERROR, "Entry from TOBJACCL can not be deleted");
      errCode = 9;
      result = 7;
    } else {
      conv.tobjEntryDeleted = true;
    }
  }
  if (result == 0 && conv.tobjAcclInserted) {
    if (!hasTable) {
      ZWB_TRACE(TRX1_ERROR, "Insert into TOBJACCL failed");
      errCode = 9;
      result = 7;
    }
    *completed = 'Y';
  }
  return result;
}

void constructErrMsg(int code, char** sqlBuffer) {
  if (sqlBuffer == nullptr || *sqlBuffer == nullptr) return;
  char* out = *sqlBuffer;
  const size_t size = CMX_SQL_BUFFER_SIZE;
  const char* situation = conv.sitName ? conv.sitName : "";
  const char* file = conv.sitFileName ? conv.sitFileName : "";
  switch (code) {
    case 0:
      std::snprintf(out, size, "00%dI@S@2@%s@HP", 5, situation);
      break;
    case 1:
    case 2:
    case 6:
    case 7:
      std::snprintf(out, size, "00%dE@S", code);
      break;
    case 3:
      std::snprintf(out, size, "00%dE@S@2@%s@HP", code, situation);
      break;
    case 8:
      std::snprintf(out, size, "00%dI@S@1@%s", code, file);
      break;
    case 9:
      std::snprintf(out, size, "00%dE@S@1@%s", code, situation);
      break;
    case 10:
      std::snprintf(out, size, "0%dE@S@1@%s", code, file);
      break;
    case 11:
    case 21:
      std::snprintf(out, size, "0%dE@C@1@%s", code, file);
      break;
    case 13:
    case 14:
      std::snprintf(out, size, "0%dE@C", code);
      break;
    case 16:
    case 19:
    case 22:
    case 23:
    case 24:
      std::snprintf(out, size, "0%dE@S", code);
      break;
    default:
      std::snprintf(out, size, "0%dE@S", kUnexpectedCode);
      break;
  }
}

// One answer at the prompt: the first character of a line, or EOF at the end of input.
int readAnswer() {
  std::fflush(stdout);
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
  int c = std::getchar();
  for (int rest = c; rest != '\n' && rest != EOF;) rest = std::getchar();
  return c;
}

// True when the user confirmed; end of input counts as "N".
bool confirmChange() {
  ZWB_TRACE_BLOCK(kUnit);
  char* inserts[1] = {conv.sitName};
  showMessage("004I", inserts, 1);
  int answer = readAnswer();
  while (answer != 'Y' && answer != 'y' && answer != 'N' && answer != 'n' && answer != EOF) {
    showMessage("020I", nullptr, 0);
    answer = readAnswer();
  }
  conv.confirmed = true;
  if (answer == EOF) ZWB_TRACE(TRX1_DETAIL, "End of input at the prompt, taken as N");
  return answer == 'Y' || answer == 'y';
}

// ---- Local situation file ----

void addFileField(const char* name, const char* value) {
  if (conv.fileFields.size() >= static_cast<size_t>(kFileFields)) return;
  conv.fileFields.push_back({name, value});
}

void loadFileUpdFields(int count) {
  ZWB_TRACE_FUNC(kUnit);
  ZWB_TRACE(TRX1_DETAIL, "Inside load, propertyCount:[%d]", count);
  for (int k = 0; k < count; ++k) {
    const Property& pair = conv.slots[k];
    ZWB_TRACE(TRX1_DETAIL, "propertyName: [%s]", pair.name.c_str());
    ZWB_TRACE(TRX1_DETAIL, "propertyValue: [%s] and Len:[%d]", pair.value.c_str(),
              static_cast<int>(pair.value.size()));
    if (pair.name == "INTERVAL") {
      addFileField("REEV_DAYS", conv.reevDays.c_str());
      addFileField("REEV_TIME", conv.reevTime.c_str());
    } else {
      addFileField(pair.name.c_str(), pair.value.c_str());
    }
    ZWB_TRACE(TRX1_DETAIL, "filePropValue: [%s]", conv.fileFields.back().value.c_str());
  }
  ZWB_TRACE(TRX1_DETAIL, "filePropertyCount: [%d]", static_cast<int>(conv.fileFields.size()));
}

int validateSitDefinition(ZWB_DOMNode* table) {
  ZWB_TRACE_FUNC(kUnit);
  if (table == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "The tableNode passed itself is NULL.");
    return 6;
  }
  if (std::strcmp(table->getName(), "TABLE") != 0) {
    ZWB_TRACE(TRX1_ERROR, "The TABLE tag in the file to be updated has been tampered.");
    return 6;
  }
  ZWB_DOMNode* row = table->getFirstChild();
  if (row == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "The ROW tag in the file to be updated has been tampered.");
    return 6;
  }
  if (std::strcmp(row->getName(), "ROW") != 0 || row->getNumChildren() != kSitColumns) {
    ZWB_TRACE(TRX1_ERROR,
              "The file does not contain valid situation definition - either not well formed "
              "or number of elements more than 28");
    return 6;
  }
  for (ZWB_DOMNode* child = row->getFirstChild(); child != nullptr;
       child = row->getNextChild()) {
    bool known = false;
    for (const char* name : kSitElements) known = known || std::strcmp(child->getName(), name) == 0;
    if (!known) {
      ZWB_TRACE(TRX1_ERROR, "The situation definition is invalid for [%s]", child->getName());
      return 6;
    }
  }
  return 0;
}

// The update field for an element; a later pair for the same column wins.
const char* fileFieldFor(const char* element) {
  for (auto field = conv.fileFields.rbegin(); field != conv.fileFields.rend(); ++field) {
    if (field->name == element) return field->value.c_str();
  }
  return nullptr;
}

// The content line of an element: plain text escaped, text columns in a CDATA section whose
// "]]>" is split, so the file parses back to the same values.
std::u16string contentLine(const char* element, std::u16string value) {
  if (isTextColumn(element)) {
    UNI1_ReplaceAll(&value, u"]]>", u"]]]]><![CDATA[>");
    return u"<![CDATA[" + value + u"]]>";
  }
  UNI1_ReplaceAll(&value, u"&", u"&amp;");
  UNI1_ReplaceAll(&value, u"<", u"&lt;");
  UNI1_ReplaceAll(&value, u">", u"&gt;");
  return value;
}

bool writeDefinition(UNI1_LineWriter& out, ZWB_DOMNode* row) {
  bool ok = out.Put(u"<TABLE>") && out.Put(u"<ROW>");
  for (ZWB_DOMNode* child = row->getFirstChild(); ok && child != nullptr;
       child = row->getNextChild()) {
    const char* name = child->getName();
    std::u16string tag = UNI1_FromUtf8(name);
    ok = out.Put(u"<" + tag + u">");
    const char* field = fileFieldFor(name);
    if (ok && field != nullptr) {
      ok = out.Put(contentLine(name, UNI1_FromLocal(field)));
    } else if (ok && child->getValue() != nullptr) {
      ok = out.Put(contentLine(name, UNI1_FromUtf8(child->getValue())));
    }
    ok = ok && out.Put(u"</" + tag + u">");
  }
  return ok && out.Put(u"</ROW>") && out.Put(u"</TABLE>");
}

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads the whole situation file. The name itself must be a regular file: a symbolic link is
// not followed, since the rename at the end would replace the link and not the file it names.
// 0, or the errCode of the refusal.
int readSituationFile(std::string* text, mode_t* mode) {
  ZWB_TRACE_BLOCK(kUnit);
  const char* sitFileName = conv.sitFileName;
  FileDescriptor in(open(sitFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 && errno == ELOOP) {
    ZWB_TRACE(TRX1_ERROR, "[%s] is a symbolic link and is not rewritten through it", sitFileName);
    return 11;
  }
  if (in.get() < 0 || fstat(in.get(), &st) != 0) {
    ZWB_TRACE(TRX1_ERROR, "[%s] file could not be opened / file not found", sitFileName);
    return 11;
  }
  if (!S_ISREG(st.st_mode)) {
    ZWB_TRACE(TRX1_ERROR, "[%s] is not a regular file", sitFileName);
    return 11;
  }
  if (st.st_size > kMaxSitFileBytes) {
    ZWB_TRACE(TRX1_ERROR, "[%s] holds more than %ld bytes: not a situation definition", sitFileName,
              static_cast<long>(kMaxSitFileBytes));
    return 7;
  }
  *mode = st.st_mode & 07777;
  char chunk[8192];
  for (ssize_t n; (n = read(in.get(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxSitFileBytes)) {
      ZWB_TRACE(TRX1_ERROR, "[%s] file could not be read", sitFileName);
      return n < 0 ? 11 : 7;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  return 0;
}

// Creates the copy next to the file: a new file of exactly that name, never an existing file
// or the target of a link, with the situation file's mode.
std::unique_ptr<UNI1_LineWriter> createCopy(const std::string& name, mode_t mode) {
  ZWB_TRACE_BLOCK(kUnit);
  FileDescriptor fd(
      open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    ZWB_TRACE(TRX1_ERROR, "[%s] file could not be opened%s", name.c_str(),
              errno == EEXIST ? " (the name is taken)" : "");
    return nullptr;
  }
  FILE* file = fchmod(fd.get(), mode) == 0 ? fdopen(fd.get(), "w") : nullptr;
  if (file == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "[%s] file could not be opened", name.c_str());
    unlink(name.c_str());
    return nullptr;
  }
  fd.release();
  auto out = std::make_unique<UNI1_LineWriter>(file);
  if (!out->ok()) {
    out.reset();
    unlink(name.c_str());
  }
  return out;
}

// Makes the rename itself durable: the directory entry is flushed as well.
void syncDirectory(const char* path) {
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  FileDescriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) fsync(fd.get());
}

// The file is read, checked and parsed before the copy is created, so that a refused file
// leaves nothing behind in its directory.
int updateFile() {
  ZWB_TRACE_FUNC(kUnit);
  const char* sitFileName = conv.sitFileName;
  std::string tempName = std::string(sitFileName) + "1";
  ZWB_TRACE(TRX1_DETAIL, "Export file name: [%s]", sitFileName);
  ZWB_TRACE(TRX1_DETAIL, "temporary file name: [%s]", tempName.c_str());

  std::string utf8;
  mode_t mode = 0;
  if (int code = readSituationFile(&utf8, &mode)) {
    errCode = code;
    return code == 11 ? 9 : 6;
  }
  if (utf8.empty()) {
    ZWB_TRACE(TRX1_ERROR, "[%s] file contains no data", sitFileName);
    errCode = 21;
    return 8;
  }
  // The file is UTF-8; other bytes would be replaced, and so lost, by the rewrite.
  if (long at = UNI1_FirstNonUtf8(utf8); at >= 0) {
    ZWB_TRACE(TRX1_ERROR, "[%s] holds a byte that is not UTF-8 at offset %ld", sitFileName, at);
    ZWB_TRACE(TRX1_ERROR, "Unable to process the file [%s]. Parser error", sitFileName);
    errCode = 10;
    return 8;
  }
  ZWB_XML xml;
  if (xml.parseMessage(utf8.data(), static_cast<unsigned int>(utf8.size())) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Unable to process the file [%s]. Parser error", sitFileName);
    errCode = 10;
    return 8;
  }
  ZWB_DOMNode* table = xml.getFirstChild();
  if (validateSitDefinition(table) != 0) {
    errCode = 7;
    return 6;
  }

  std::unique_ptr<UNI1_LineWriter> out = createCopy(tempName, mode);
  if (out == nullptr) {
    errCode = 13;
    return 8;
  }
  bool written = writeDefinition(*out, table->getFirstChild());
  if (!out->Close() || !written) {
    unlink(tempName.c_str());
    ZWB_TRACE(TRX1_ERROR, "[%s] file could not be written", tempName.c_str());
    errCode = 13;
    return 8;
  }
  // rename replaces the file in one step: a crash leaves either the old or the new definition.
  if (std::rename(tempName.c_str(), sitFileName) != 0) {
    unlink(tempName.c_str());
    ZWB_TRACE(TRX1_ERROR, "[%s] file could not be replaced", sitFileName);
    errCode = 13;
    return 8;
  }
  syncDirectory(sitFileName);
  return 0;
}

// ---- The steps of one call ----

int firstCall(int argc, char** argv, StatementWriter& out, char* endFlag, char* sendFlag,
              char** sqlBuffer) {
  ZWB_TRACE_BLOCK(kUnit);
  int result = 0;
  if (!conv.argsChecked) walkOptions(argc, argv);
  if (conv.sitPresent == conv.sitFilePresent) {
    ZWB_TRACE(TRX1_ERROR, "Either a -s or a -l option must be specified");
    errCode = 6;
    result = 1;
  } else if (conv.propertyCount == 0) {
    ZWB_TRACE(TRX1_ERROR, "The -p parameter must be given with one or more name=value pairs.");
    errCode = 1;
    result = 1;
  } else if (!conv.argsChecked) {
    result = refuseUnusableInput();
    if (result == 0) result = validatePropertyNames(conv.propertyCount);
    conv.argsChecked = true;
  }
  // Both the file and the hub conversation need the Unicode library: without it the command
  // stops before it changes anything (the reason is traced).
  if (result == 0 && !UNI1_Load(nullptr)) {
    errCode = kUnexpectedCode;
    result = 1;
  }
  if (result == 0 && conv.sitFilePresent) {
    loadFileUpdFields(conv.propertyCount);
    result = updateFile();
    if (result == 0) errCode = 8;
    *endFlag = 'Y';
    constructErrMsg(errCode, sqlBuffer);
    return result;
  }
  if (result == 0 && (getUserAuthorization == nullptr || !getUserAuthorization())) {
    errCode = 2;
    result = 2;
  }
  if (result == 0 && conv.sitPresent && !conv.tsitSelected && *endFlag == 'N') {
    out.add("SELECT SITNAME FROM Q9SRV.TSITDESC WHERE SITNAME =");
    writeNameWhere(out);
    *sendFlag = 'Y';
  }
  return result;
}

}  // namespace

extern "C" int editsit(int argc, char** argv, char** sqlBuffer, char* response,
                       int responseStatus, int* callCount, char* endFlag, char* sendFlag) {
  ZWB_TRACE_FUNC(kUnit);
  if (sqlBuffer == nullptr || *sqlBuffer == nullptr || callCount == nullptr ||
      endFlag == nullptr || sendFlag == nullptr) {
    ZWB_TRACE(TRX1_ERROR, "editsit called without a statement buffer or flags");
    return 1;
  }
  StatementWriter out(*sqlBuffer);
  char completed = 'N';
  int result = 0;

  if (*callCount == 0) {
    resetState();
    result = firstCall(argc, argv, out, endFlag, sendFlag, sqlBuffer);
  } else if (!conv.open) {
    ZWB_TRACE(TRX1_ERROR, "editsit called again after the command ended");
    *endFlag = 'Y';
    return 1;
  } else {
    if (responseStatus == 0 && response != nullptr) {
      result = processResponse(response, &completed);
      if (result == 33) {
        result = 0;
        conv.insertWithoutDelete = true;
      }
    }
    if (responseStatus != 0) {
      errCode = 14;
      result = 4;
    }
    if (result == 0 && conv.distPresent && !conv.tobjSelected) {
      out.add(
          "SELECT ACTIVATION,HUB,LOCFLAG,LSTDATE,LSTRELEASE,LSTUSRPRF,NETID,NODEL,OBJCLASS,"
          "OBJECTLOCK,OBJNAME,QIBCLASSID FROM Q9SRV.TOBJACCL WHERE OBJNAME =");
      writeNameWhere(out);
      out.add(" AND SYSTEM.PARMA('QIBNODE', 'QTRELLMARK', 32)");
      *sendFlag = 'Y';
    }
    if (result == 0 && conv.sitExists && (conv.tsitUpdNeeded || conv.distPresent) &&
        !conv.tobjAcclInserted) {
      if (!conv.confirmed && !conv.forcefulEdit && !confirmChange()) {
        *endFlag = 'Y';
        ZWB_TRACE(TRX1_DETAIL, "Because of user option, Situation is not updated");
        releaseState();
        return 0;
      }
      if (conv.tsitUpdNeeded && !conv.tsitUpdFormed) {
        if (!writeUpdate(out)) {
          errCode = kRefusedInputCode;
          result = 1;
        }
        conv.tsitUpdFormed = true;
        *sendFlag = 'Y';
      } else if (conv.distPresent) {
        nextAccessListStatement(out, sendFlag, &completed);
      }
    }
  }
  if (out.overflow()) {
    result = refuseStatement();
  } else if (result == 0 && (*sqlBuffer)[0] != '\0') {
    ZWB_TRACE(TRX1_DETAIL, "Statement: %s", *sqlBuffer);
  }
  if (result == 0 && completed == 'Y') {
    *endFlag = 'Y';
    constructErrMsg(errCode, sqlBuffer);
  }
  if (result != 0 && *endFlag == 'N') {
    *endFlag = 'Y';
    constructErrMsg(errCode, sqlBuffer);
  }
  if (*endFlag == 'Y' && conv.open) releaseState();
  return result;
}

extern "C" int cnt1entd(void) {
  static const ZBX_ModuleRecord record = {"editsit", "edits a situation on the hub or in a file",
                                          1};
  if (zbxcnmnt == nullptr) return 0;
  return zbxcnmnt(&record, 0);
}
