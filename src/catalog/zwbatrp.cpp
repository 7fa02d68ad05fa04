/*
 * Turns attribute files into catalog tables and columns. parseDir hands each matching file to
 * parseFile, which feeds it line by line to parse, and parse picks a handler that stores one fact
 * in the fields of the current item. Nothing reaches the catalog until doPending runs, at the next
 * entry line or at the end of the file; it calls addItem for a complete item that is not excluded.
 * The application, object and table names then carry over to the next item, while the column's own
 * facts start afresh.
 */
#include "catalog/zwbatrp.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "catalog/zwbcat.h"
#include "catalog/zwbcol.h"
#include "catalog/zwbtab.h"
#include "foundation/platform/dbq1.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/zbxqp.h"
#include "foundation/zwblst.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"

namespace {

// Blanks separate a keyword from its value; tabs count as blanks.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isAttrChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Applications whose hidden entries stay in the catalog.
bool keepsHidden(char const* application) {
  return WSQL_CaseCompare(application, "Q9SRV") == 0 || WSQL_CaseCompare(application, "RVD") == 0;
}

}  // namespace

int WSQL_ConvertAttr(char* name) {
  if (!name) return 0;
  // `out` never runs ahead of `in`, so filtering in place is sound. "2nd Item-No" first becomes
  // "2ndItemNo" and then, with the leading digit dropped, "ndItemNo".
  char* out = name;
  for (char* in = name; *in; ++in) {
    if (isAttrChar(*in)) *out++ = *in;
  }
  *out = '\0';
  char* first = name;
  while (*first && !isAsciiLetter(*first)) ++first;
  // The ranges overlap, hence memmove; the extra byte carries the terminator. A name without
  // letters, such as "123", ends up empty, and doPending then sees no attribute.
  if (first != name) std::memmove(name, first, std::strlen(first) + 1);
  return 0;
}

// The handlers are virtual, so a call through these member pointers reaches the override of a
// derived parser.
const WSQL_AttrParser::ParseEntry WSQL_AttrParser::_parseTable[] = {
    {"name", &WSQL_AttrParser::doAttribute},   {"colu", &WSQL_AttrParser::doColumn},
    {"tabl", &WSQL_AttrParser::doTable},       {"type", &WSQL_AttrParser::doType},
    {"appl", &WSQL_AttrParser::doApplication}, {"slng", &WSQL_AttrParser::doLength},
    {"entr", &WSQL_AttrParser::doEntry},       {"opgr", &WSQL_AttrParser::doOpGroup},
    {"vale", &WSQL_AttrParser::doVale},        {"vali", &WSQL_AttrParser::doVali},
    {"scal", &WSQL_AttrParser::doScale},
};

WSQL_AttrParser::WSQL_AttrParser() = default;

WSQL_AttrParser::WSQL_AttrParser(WSQL_Catalog* target) : target_(target) {}

WSQL_AttrParser::~WSQL_AttrParser() {
  if (file_) std::fclose(file_);
  delete enumList_;
  delete pendingEnum_;
}

// Must not use WSQL_GetCatalog: the load it starts runs this parser inside the once-block, which
// would then be entered again before it has finished.
WSQL_Catalog* WSQL_AttrParser::catalog() { return target_ ? target_ : WSQL_EnsureCatalog(); }

// `dest` needs max + 1 bytes, which is why the fields are declared one longer than their limits.
// Longer text is cut: a table name of 13 characters keeps its first 11.
void WSQL_AttrParser::copyField(char* dest, char const* src, std::size_t max) {
  std::size_t n = strnlen(src, max);
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

char* WSQL_AttrParser::trim(char* text, int length) {
  if (!text) return text;
  // The terminator is written only when the text really has `length` characters, so a shorter
  // string is not written past its end.
  if (length >= 0 &&
      strnlen(text, static_cast<std::size_t>(length)) == static_cast<std::size_t>(length)) {
    text[length] = '\0';
  }
  std::size_t n = std::strlen(text);
  while (n > 0 && (isBlank(text[n - 1]) || text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
  text[n] = '\0';
  std::size_t lead = 0;
  while (isBlank(text[lead])) ++lead;
  // For "  ab \r" the end is cut to 4 characters and 2 lead blanks are found, so 3 bytes move:
  // "ab" and the terminator. A text of blanks only is already empty here and has no lead.
  if (lead) std::memmove(text, text + lead, n - lead + 1);
  return text;
}

void WSQL_AttrParser::toUpper(char* text) {
  for (; text && *text; ++text)
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// Leaves the application, object and table names alone, because later entries of a file may rely
// on lines given once at its top. Enumerations of an item that was excluded are freed here;
// addItem has already cleared the list it handed to a column.
void WSQL_AttrParser::makeNewItem() {
  attributeName_[0] = '\0';
  columnName_[0] = '\0';
  length_ = 4;
  type_ = 0;
  exclusions_ = 0;
  scale_ = 0;
  delete enumList_;
  enumList_ = nullptr;
  delete pendingEnum_;
  pendingEnum_ = nullptr;
}

void WSQL_AttrParser::clearCurrentItem() {
  application_[0] = '\0';
  objectName_[0] = '\0';
  tableName_[0] = '\0';
  makeNewItem();
}

char const* WSQL_AttrParser::getDefaultEnv() {
  return PLT1_GetEnv("QX_ATTRLIB", nullptr) ? "QX_ATTRLIB" : "ATTRLIB";
}

char const* WSQL_AttrParser::getDefaultDir() {
  char const* dir = PLT1_GetEnv("QX_ATTRLIB", nullptr);
  if (!dir) dir = PLT1_GetEnv("ATTRLIB", nullptr);
  return dir ? dir : ".";
}

char* WSQL_AttrParser::getFullName(char* buffer, char const* dir, char const* name) {
  ZWB_TRACE_BLOCK("zwbatrp");
  std::snprintf(buffer, kPathMax, "%s/%s", dir ? dir : getDefaultDir(), name ? name : "");
  ZWB_TRACE(TRX1_DETAIL, "Using %s as path to odi file", buffer);
  return buffer;
}

int WSQL_AttrParser::openFile(char const* path) {
  ZWB_TRACE_BLOCK("zwbatrp");
  if (file_) closeFile();
  file_ = std::fopen(path, "r");
  if (!file_) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open %s, errno=%d", path, errno);
    return WSQL_FAULT;
  }
  return 0;
}

int WSQL_AttrParser::getLine(char* buffer, unsigned long size) {
  if (!file_) return 2;
  // A buffer of one byte has room for the terminator only, so it is reported like the end of the
  // file and cannot keep a reading loop going.
  if (size < 2 || !std::fgets(buffer, static_cast<int>(size), file_)) return WSQL_NOT_FOUND;
  std::size_t n = std::strlen(buffer);
  // A line too long for the buffer arrives without a line feed, and the next call returns its
  // rest, which parse then treats as a line of its own. A carriage return stays in the text; the
  // handlers' trim removes it.
  if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
  return 0;
}

int WSQL_AttrParser::closeFile() {
  if (!file_) return 2;
  std::fclose(file_);
  file_ = nullptr;
  return 0;
}

int WSQL_AttrParser::parseDir(char const* dir) {
  ZWB_TRACE_FUNC("zwbatrp");
  // Creates the process-wide catalog before the directory is touched, so a failed listing still
  // leaves an empty catalog and not a null one.
  catalog();
  char const* variable = nullptr;
  if (!dir) {
    // The listing resolves the variable into its directories; when neither variable is set
    // the default directory is listed by path.
    variable = getDefaultEnv();
    dir = getDefaultDir();
    if (!PLT1_GetEnv(variable, nullptr)) variable = nullptr;
  }
  ZWB_TRACE(TRX1_STATE, "Read attr files in %s %s", variable ? variable : "", dir);

  ZBXQP_Listing* listing = nullptr;
  int rc = zbxqpopd(variable ? variable : dir, 'R', &listing);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "Unable to open directory %s, st=%d", dir, rc);
    return rc;
  }
  char name[ZBXQP_NAME_MAX + 1];
  char directory[kPathMax];
  ZBXQP_Entry* entry = nullptr;
  // Stays 0 when no name matches; otherwise each file overwrites the status of the one before.
  int last = 0;
  while (zbxqprdd(listing, name, &entry) == 0) {
    trim(name, -1);
    if (!std::strstr(name, "atr") && !std::strstr(name, "ATR")) continue;
    // A variable can name several directories, so the entry's own directory is preferred and `dir`
    // serves only when the listing gives none.
    bool located = zbxqpqdr(entry, directory, sizeof directory) == 0 && directory[0] != '\0';
    last = parseFile(located ? directory : dir, name);
  }
  zbxqpcld(listing);
  return last;
}

int WSQL_AttrParser::parseFile(char const* dir, char const* name) {
  ZWB_TRACE_FUNC("zwbatrp");
  ZWB_TRACE(TRX1_DETAIL, "Reading %s", name ? name : "");
  catalog();
  // Tables record the file's name without its directory: that is the name RemoveAttributeFile
  // takes.
  copyField(fileName_, name ? name : "", kFileNameMax);
  char path[kPathMax];
  getFullName(path, dir, name);
  if (openFile(path) != 0) return WSQL_FAULT;
  // Names left from the previous file must not leak into this one, since items inherit the
  // application, object and table names.
  clearCurrentItem();
  char line[kLineMax + 1];
  while (getLine(line, sizeof line) == 0) {
    // The handlers here all return 0, so only an override in a derived parser can end the file
    // early.
    if (parse(line) != 0) break;
  }
  // No entry line follows the last item, so without this call its column would be lost.
  doPending();
  closeFile();
  return 0;
}

int WSQL_AttrParser::parse(char* line) {
  std::size_t n = std::strlen(line);
  // The lowering and the comparison below read the first four characters, so shorter lines are
  // skipped.
  if (n < 4) return 0;
  char* blank = line;
  while (*blank && !isBlank(*blank)) ++blank;
  // A keyword with no blank after it is ignored as a whole; a bare "entry" therefore does not
  // complete the item before it.
  if (!*blank) return 0;
  char* value = blank;
  while (isBlank(*value)) ++value;
  for (int i = 1; i < 4; ++i) {
    line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
  }
  for (const ParseEntry& entry : _parseTable) {
    // Four characters decide and the rest of the word is free: "colu" and "column" reach the same
    // handler.
    if (std::memcmp(line, entry.keyword, 4) == 0) return (this->*entry.handler)(value);
  }
  return handleUnknownElement(line, value);
}

int WSQL_AttrParser::handleUnknownElement(char* /*line*/, char* /*value*/) { return 0; }

int WSQL_AttrParser::doApplication(char* value) {
  trim(value, -1);
  toUpper(value);
  copyField(application_, value, kApplicationMax);
  return 0;
}

int WSQL_AttrParser::doTable(char* value) {
  trim(value, -1);
  toUpper(value);
  char* blank = value;
  while (*blank && !isBlank(*blank)) ++blank;
  *blank = '\0';
  copyField(tableName_, value, kTableNameMax);
  return 0;
}

int WSQL_AttrParser::doAttribute(char* value) {
  ZWB_TRACE_BLOCK("zwbatrp");
  trim(value, -1);
  char* attribute = value;
  // "Obj.My_Attr" sets the object name to "Obj" and the attribute to "My_Attr". Without a dot the
  // object name of an earlier line stays in force.
  if (char* dot = std::strchr(value, '.')) {
    if (std::strchr(dot + 1, '.')) {
      // "A.B.C" still splits at its first dot, giving object "A" and attribute "BC", but the
      // exclusion normally keeps the item out of the catalog.
      ++exclusions_;
      ZWB_TRACE(TRX1_STATE, "Invalid attribute - %s", value);
    }
    *dot = '\0';
    copyField(objectName_, value, kObjectNameMax);
    attribute = dot + 1;
  }
  WSQL_ConvertAttr(attribute);
  copyField(attributeName_, attribute, kAttributeNameMax);
  return 0;
}

int WSQL_AttrParser::doColumn(char* value) {
  trim(value, -1);
  toUpper(value);
  copyField(columnName_, value, kColumnNameMax);
  return 0;
}

int WSQL_AttrParser::doType(char* value) {
  ZWB_TRACE_BLOCK("zwbatrp");
  trim(value, -1);
  switch (std::atoi(value)) {
    // Code 0 and the unknown codes leave the type as it was, which is 0 for a fresh item.
    case 0:
      break;
    case 1:
    case 4:
      type_ = DBQ1_T_INTEGER;
      break;
    case 2:
    case 3:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      type_ = DBQ1_T_CHAR;
      break;
    case 10:
      type_ = DBQ1_T_NCHAR;
      break;
    default:
      ZWB_TRACE(TRX1_ERROR, "Unknown column type %s.%s type=%s", application_, tableName_, value);
      break;
  }
  return 0;
}

int WSQL_AttrParser::doLength(char* value) {
  trim(value, -1);
  length_ = std::atoi(value);
  return 0;
}

int WSQL_AttrParser::doScale(char* value) {
  trim(value, -1);
  scale_ = std::atoi(value);
  return 0;
}

int WSQL_AttrParser::doOpGroup(char* value) {
  trim(value, -1);
  // Text that is not a number also reads as 0. The application is tested as it stands now, so its
  // line has to come before this one.
  if (std::atoi(value) == 0 && WSQL_CaseCompare(application_, "Q9SRV") != 0 &&
      WSQL_CaseCompare(application_, "HXN") != 0 && WSQL_CaseCompare(application_, "RVD") != 0) {
    ++exclusions_;
  }
  return 0;
}

int WSQL_AttrParser::doEntry(char* value) {
  // The item before must be completed first; otherwise the exclusions counted below would fall on
  // it and not on the new entry.
  doPending();
  trim(value, -1);
  if (WSQL_CaseCompare(value, "ATTR") == 0) return 0;
  // One point is the amount keepsHidden can forgive; two points drop the entry for every
  // application.
  exclusions_ += WSQL_CaseCompare(value, "HIDDEN") == 0 ? 1 : 2;
  return 0;
}

int WSQL_AttrParser::doVale(char* value) {
  ZWB_TRACE_BLOCK("zwbatrp");
  trim(value, -1);
  // The two halves of a pair may come in either order. The first creates the pending pair and the
  // second, here or in doVali, completes it and moves it to the list.
  if (!pendingEnum_) {
    pendingEnum_ = new (std::nothrow) WSQL_Enum(value, nullptr);
    return 0;
  }
  WSQL_Enum* pair = pendingEnum_;
  pendingEnum_ = nullptr;
  if (pair->addVale(value) != 0) {
    ZWB_TRACE(TRX1_DETAIL, "Error: vali value missing");
    delete pair;
    return 0;
  }
  if (!enumList_) enumList_ = WSQL_NewEnumList();
  // The list holds the pair only after a successful append; when there is no list or the append
  // fails, it must be freed here.
  if (!enumList_ || enumList_->AppendEntry(pair) != 0) delete pair;
  return 0;
}

int WSQL_AttrParser::doVali(char* value) {
  ZWB_TRACE_BLOCK("zwbatrp");
  trim(value, -1);
  if (!pendingEnum_) {
    pendingEnum_ = new (std::nothrow) WSQL_Enum(nullptr, value);
    return 0;
  }
  WSQL_Enum* pair = pendingEnum_;
  pendingEnum_ = nullptr;
  if (pair->addVali(value) != 0) {
    ZWB_TRACE(TRX1_DETAIL, "Error: vale value missing");
    delete pair;
    return 0;
  }
  if (!enumList_) enumList_ = WSQL_NewEnumList();
  if (!enumList_ || enumList_->AppendEntry(pair) != 0) delete pair;
  return 0;
}

int WSQL_AttrParser::addItem() {
  ZWB_TRACE_BLOCK("zwbatrp");
  WSQL_Catalog* cat = catalog();
  if (!cat) return WSQL_NO_ROOM;
  // Room for 9 and 11 characters, the dot and the terminator, so the qualified name is never cut.
  char qualified[kApplicationMax + kTableNameMax + 2];
  std::snprintf(qualified, sizeof qualified, "%s.%s", application_, tableName_);
  // An existing table just gains a column and keeps the object and file names of the item that
  // created it.
  WSQL_Table* table = cat->GetTable(qualified);
  if (!table) {
    table = new (std::nothrow) WSQL_Table(qualified, objectName_, fileName_);
    if (!table) return WSQL_NO_ROOM;
    ZWB_TRACE(TRX1_CATALOG, "Add table: %s[%s]", table->TableName(), table->ObjectName());
    if (cat->AddTable(table) != 0) {
      delete table;
      return WSQL_NO_ROOM;
    }
  }
  auto* column = new (std::nothrow) WSQL_Column(columnName_, attributeName_, false);
  if (!column) return WSQL_NO_ROOM;
  column->SetType(type_);
  column->SetEnums(enumList_);
  // The column now holds the list; left set, it would be deleted by makeNewItem while still in
  // use.
  enumList_ = nullptr;
  column->SetScale(scale_);
  int rc = table->AppendColumn(column);
  if (rc != 0) delete column;
  return rc;
}

int WSQL_AttrParser::doPending() {
  // Facts given before the first entry line, such as the application and table, arrive here
  // without a column. They are kept, not reset, so the item that follows can use them.
  if (!columnName_[0] || !attributeName_[0]) return WSQL_NOT_FOUND;
  int rc = 0;
  // A hidden entry counts 1, so it is added for RVD and dropped for an application outside
  // keepsHidden. Hidden plus a name with two dots counts 2 and is dropped for both.
  if (exclusions_ <= 0 || (keepsHidden(application_) && exclusions_ <= 1)) rc = addItem();
  makeNewItem();
  return rc;
}
