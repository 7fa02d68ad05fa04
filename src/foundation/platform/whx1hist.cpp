// WHX_ExportHistory: a snapshot record file described by its metafile becomes one row of the
// history table of a hub store, inserted through the SQL client with bound values.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/whx1.h"

namespace {

constexpr const char* kUnit = "whx1hist";
// Server path of the hosting process's own store, and of a store found by lookup.
constexpr const char* kLocalPath = "QX/DS:{SERVER=SRVR01 USER=ZWB}";
// storePath fills the %s with the address that the lookup returned.
constexpr const char* kRemotePath =
    "NCS:{SOCKET=%s} QX/DS:{SERVER=SRVR01 USER=ZWB TERMPATH=INVOWNER OWNER=ZWB}";
// Largest record and metafile read.
constexpr long kMaxRecord = 1 << 20;
// readWhole accepts a file of exactly this size; one byte more makes it fail.
constexpr long kMaxMeta = 4096;

// One column of the row and the byte range of the record that holds its value. parseMeta lets
// through only offsets from 0 up, lengths above 0 and names that pass isName.
struct Field {
  std::string table;  // qualifier, "" when the field has none
  std::string column;
  long offset;
  long length;
};

// Reads in chunks and stops once the limit is passed, so an oversized file costs at most one chunk
// beyond it. An empty file succeeds with an empty result; after a failed read `out` may hold part
// of the data.
bool readWhole(const std::string& name, long limit, std::string* out) {
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) return false;
  out->clear();
  char chunk[8192];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    out->append(chunk, n);
    if (static_cast<long>(out->size()) > limit) break;
  }
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  bool ok = !std::ferror(file) && static_cast<long>(out->size()) <= limit;
  std::fclose(file);
  return ok;
}

// Table and column names cannot be bound as values, so insertRow writes them into the SQL text.
// This check limits them to letters, digits and underscores, with no leading digit.
bool isName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(text[0] >= '0' && text[0] <= '9');
}

// "[TABLE.]COLUMN(char,offset,length)" fields separated by tabs.
bool parseMeta(const std::string& text, std::vector<Field>* fields) {
  std::size_t start = 0;
  // A trailing tab leaves an empty last item, which is skipped. The last pass sets start to size +
  // 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\t', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    while (!item.empty() && (item.back() == '\n' || item.back() == '\r')) item.pop_back();
    if (!item.empty()) {
      std::size_t open = item.find('(');
      if (open == std::string::npos || item.back() != ')') return false;
      std::string name = item.substr(0, open);
      // For "T.COL(char,0,8)" open is 5 and the size 15, so 15 - 5 - 2 = 8 characters remain:
      // "char,0,8".
      std::string spec = item.substr(open + 1, item.size() - open - 2);
      Field f;
      std::size_t dot = name.find('.');
      f.table = dot == std::string::npos ? "" : name.substr(0, dot);
      f.column = dot == std::string::npos ? name : name.substr(dot + 1);
      char type[16] = {};
      char tail = 0;
      // The final %c catches text after the length: "char,0,8x" converts four items instead of
      // three and is refused.
      if (std::sscanf(spec.c_str(), "%15[^,],%ld,%ld%c", type, &f.offset, &f.length, &tail) != 3 ||
          std::strcmp(type, "char") != 0 || f.offset < 0 || f.length <= 0 || !isName(f.column) ||
          (!f.table.empty() && !isName(f.table))) {
        return false;
      }
      fields->push_back(f);
    }
    start = end + 1;
  }
  // A metafile without a single field counts as malformed.
  return !fields->empty();
}

// A text field of the record: up to its first NUL, without trailing blanks.
std::string fieldText(const std::string& record, const Field& f) {
  // substr throws when the offset lies beyond the end of the string.
  if (f.offset >= static_cast<long>(record.size())) return "";
  std::string text = record.substr(f.offset, f.length);
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  std::size_t last = text.find_last_not_of(' ');
  text.resize(last == std::string::npos ? 0 : last + 1);
  return text;
}

// Server path of the store: a lookup of the first TRV name, else the process's own store.
int storePath(const char* trvNames, std::string* path) {
  if (trvNames == nullptr || *trvNames == '\0') {
    *path = kLocalPath;
    return 0;
  }
  const char* nodeId = nullptr;
  const char* address = nullptr;
  int count = 0;
  DBQ1_Lookup* lookup = nullptr;
  int rc = DBQ1_LbLookup(DBQ1_LOOKUP_FLAGS, trvNames, nullptr, nullptr, nullptr, nullptr, &nodeId,
                         &address, &count, &lookup);
  // The path is built while the lookup still exists, before it is destroyed below. A lookup that
  // succeeds but gives no address becomes error 5 and does not fall back to the local store.
  if (rc == 0 && count > 0 && address != nullptr) {
    char text[512];
    std::snprintf(text, sizeof text, kRemotePath, address);
    *path = text;
  } else if (rc == 0) {
    rc = 5;
  }
  if (lookup != nullptr) DBQ1_DestroyLbLookup(lookup);
  return rc;
}

// Releases what was acquired, in reverse order, on every return from insertRow. Each flag is set
// only after its call succeeded, so a handle that was never filled is not released.
struct Client {
  DBQ1_Handle path{};
  DBQ1_Handle statement{};
  DBQ1_Handle instance{};
  DBQ1_Handle result{};
  bool havePath = false, haveStatement = false, haveInstance = false;
  ~Client() {
    if (haveInstance) DBQ1_InstanceRelease(&instance);
    if (haveStatement) DBQ1_StatementRelease(&statement);
    if (havePath) DBQ1_PathRelease(&path);
  }
};

// Fields A and B of table T give "INSERT INTO T (A, B) VALUES (?, ?)". Each later step runs only
// while rc is 0, so the first error code is the one traced and returned.
int insertRow(const std::string& serverPath, const std::string& table,
              const std::vector<Field>& fields, const std::vector<std::string>& values) {
  ZWB_TRACE_BLOCK(kUnit);
  std::string sql = "INSERT INTO " + table + " (";
  std::string markers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    sql += (i ? ", " : "") + fields[i].column;
    markers += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + markers + ")";
  Client c;
  int rc = dbq1cpth(serverPath.c_str(), dbq1cpli(), &c.path);
  c.havePath = rc == 0;
  if (rc == 0) {
    rc = DBQ1_Prepare(&c.path, sql.c_str(), &c.statement);
    c.haveStatement = rc == 0;
  }
  DBQ1_Handle* results[1] = {&c.result};
  if (rc == 0) {
    rc = DBQ1_MakeInstance(&c.path, &c.instance, 0, 0, nullptr, 0, 1, &c.statement, results, 0);
    c.haveInstance = rc == 0;
  }
  sqlda* input = nullptr;
  if (rc == 0) rc = DBQ1_InputDescriptor(&c.instance, &input);
  // The loop below indexes the descriptor by value, so both must have the same count.
  if (rc == 0 && (input == nullptr || input->sqld != static_cast<int>(values.size()))) rc = 5;
  for (std::size_t i = 0; rc == 0 && i < values.size(); ++i) {
    sqlvar* v = DBQ1_Var(input, static_cast<int>(i));
    std::size_t n = values[i].size();
    // A value longer than the variable's buffer is cut to its capacity.
    if (n > v->sqlcap) n = v->sqlcap;
    int type = DBQ1_BaseType(v->sqltype);
    // Fixed-length types are sent at full width: "AB" in a buffer of 5 goes as "AB" and three
    // blanks. The fill must come before the memcpy, which would otherwise be overwritten. Other
    // types carry the real length.
    if (type == DBQ1_T_CHAR || type == DBQ1_T_NCHAR) {
      std::memset(v->sqldata, ' ', v->sqlcap);
      v->sqllen = static_cast<int16_t>(v->sqlcap);
    } else {
      v->sqllen = static_cast<int16_t>(n);
    }
    std::memcpy(v->sqldata, values[i].data(), n);
    v->sqlind = 0;
  }
  if (rc == 0) rc = DBQ1_Open(&c.instance, input);
  if (rc == 0) DBQ1_Close(&c.instance);
  if (rc != 0) ZWB_TRACE(TRX1_ERROR, "History insert into %s failed - %d", table.c_str(), rc);
  return rc;
}

}  // namespace

// Everything that can be checked in the two files is checked before a store is looked up or
// connected. A missing stem gives WHX_REFUSED, bad files give 5, and lookup or insert errors give
// WHX_TRANSPORT.
int WHX_ExportHistory(uint32_t /*flags*/, const char* stem, void*, void*, void*, void*, void*,
                      void*, const char* nodeName, void*, void*, void*, const char* trvNames, void*,
                      void*) {
  ZWB_TRACE_FUNC(kUnit);
  if (stem == nullptr || *stem == '\0') return WHX_REFUSED;
  std::string meta;
  std::string record;
  // The stem itself names the record; its metafile has ".hdr" appended.
  if (!readWhole(std::string(stem) + ".hdr", kMaxMeta, &meta) ||
      !readWhole(stem, kMaxRecord, &record)) {
    ZWB_TRACE(TRX1_ERROR, "Unable to read the snapshot \"%s\"", stem);
    return 5;
  }
  std::vector<Field> fields;
  if (!parseMeta(meta, &fields)) {
    ZWB_TRACE(TRX1_ERROR, "Malformed metafile \"%s.hdr\"", stem);
    return 5;
  }
  std::string table;
  // The first qualifier names the table and unqualified fields follow it: "H.A" and "B" both go to
  // H, while "H.A" and "K.B" are refused.
  for (const Field& f : fields) {
    if (f.table.empty()) continue;
    if (table.empty()) table = f.table;
    if (f.table != table) return 5;  // one row goes to one table
  }
  if (table.empty()) return 5;
  std::vector<std::string> values;
  for (const Field& f : fields) {
    // A field must lie wholly inside the record: offset 10 with length 4 needs at least 14 bytes.
    if (f.offset + f.length > static_cast<long>(record.size())) return 5;
    values.push_back(fieldText(record, f));
  }
  std::string path;
  int rc = storePath(trvNames, &path);
  // storePath can fail only after a lookup, so trvNames is not null in this trace.
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, "No hub store for the history of %s - %d", trvNames, rc);
    return WHX_TRANSPORT;
  }
  ZWB_TRACE(TRX1_STATE, "History row for %s into %s", nodeName ? nodeName : "(no node)",
            table.c_str());
  rc = insertRow(path, table, fields, values);
  // insertRow has already traced the detailed code.
  return rc == 0 ? 0 : WHX_TRANSPORT;
}
