// JSON and CSV forms of a GET result. JSON needs only string escaping here and the writer
// appends straight into the response buffer, so no JSON library is used: a document model
// would hold a second copy of the result, and a streaming library brings nothing beyond the
// few escape rules below.
#include "request/zwbreqfmt.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "catalog/zwbcol.h"
#include "foundation/zwblst.h"
#include "request/zwbreq.h"
#include "request/zwbreqi.h"

namespace {

using zwbreq::integerText;
using zwbreq::plainAscii;

// True when `text` is a JSON number.
bool jsonNumber(const char* p) {
  if (*p == '-') ++p;
  // A leading zero must stand alone: for "007" the scan stops at the second 0, and the final test
  // for the end of the text refuses it.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  } else {
    return false;
  }
  if (*p == '.') {
    // A digit is required on both sides of the point, so ".5" and "1." are refused and end up as
    // quoted text.
    ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  }
  return *p == '\0';
}

// The text under the character rule of the XML forms.
const char* cleaned(const char* text, std::string* scratch) {
  // Text that passes is returned without a copy. Otherwise the result points into `scratch` and
  // holds only until that string is next changed, so callers use it up before cleaning another
  // value.
  if (plainAscii(text)) return text;
  scratch->clear();
  WSQL_XmlChars(text, scratch);
  return scratch->c_str();
}

// Matches TIME or TMSTMP anywhere in the name, in any case; a null name matches nothing. This only
// nominates a column: IsoTime later decides for each value.
bool timeName(const char* name) {
  std::string upper(name ? name : "");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("TIME") != std::string::npos || upper.find("TMSTMP") != std::string::npos;
}

// The value of descriptor entry `v` for catalog column `c`, as the XML form writes it (display
// texts of enumerations, scaled integers, trailing blanks removed), in `work`; null for NULL.
// `number` tells whether it is written as a number.
const char* valueOf(sqlvar& v, WSQL_Column* c, char* work, size_t size, bool* number) {
  *number = false;
  if (v.sqlind < 0) return nullptr;
  int type = DBQ1_BaseType(v.sqltype);
  int length = v.sqllen;
  auto* data = static_cast<char*>(v.sqldata);
  if (type == 496 || type == 500) {
    bool enumerated;
    const char* text = integerText(data, type, c, work, size, &enumerated);
    *number = !enumerated;
    return text;
  }
  // Short values of this type are turned into hexadecimal text, which is the key for the display
  // text lookup. `number` stays false, so the result is quoted in JSON.
  if (type == 1008 && length <= 4) {
    std::snprintf(work, size, "%x", WSQL_Request::getInt(data, length));
    return c->GetEnumeration(work);
  }
  // For these two types, a value longer than its buffer is given as empty text, not cut off and
  // not NULL. Other types are cut to the buffer by the min below.
  if ((type == 448 || type == 1018) && length > v.sqlcap) return "";
  size_t n = static_cast<size_t>(std::max(0, std::min<int>(length, v.sqlcap)));
  // Keeps one byte for the terminator: with the 5008 byte buffer of row, at most 5007 bytes are
  // copied.
  n = std::min(n, size - 1);
  std::memcpy(work, data, n);
  work[n] = '\0';
  if (type != 1008) {
    while (n > 0 && work[n - 1] == ' ') work[--n] = '\0';
  }
  if (c->Enumerated()) return c->GetEnumeration(work);
  *number =
      (type == 2 || type == 480 || type == 484 || type == 1000 || type == 1006) && jsonNumber(work);
  return work;
}

// Builds one JSON object piece by piece: head opens the "rows" array, the row calls fill it, and
// tail closes it. The row and field counters exist only to place commas, so the calls must come in
// that order.
class JsonWriter : public WSQL_ResultWriter {
 public:
  explicit JsonWriter(WSQL_HttpServer* server) : WSQL_ResultWriter(server) {}

 private:
  VWP1_media_t media() const override { return VWP1_MEDIA_JSON; }
  void string(const char* text) {
    const char* clean = cleaned(text, &scratch_);
    out_.assign(1, '"');
    for (const char* p = clean; *p; ++p) {
      // Only these five characters are escaped, so the output is valid JSON only if `cleaned` has
      // left no other control character in the text.
      switch (*p) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          out_ += *p;
      }
    }
    out_ += '"';
    server_->append(out_.c_str());
  }
  void head(const char* table, const char* object) override {
    server_->append("{\"table\":");
    string(table);
    server_->append(",\"object\":");
    string(object);
    server_->append(",\"columns\":[");
    // Indexed by the numeric value of a column's kind, so the order here must follow the order of
    // the Kind enumerators.
    static const char* kTypes[] = {"number", "text", "timestamp"};
    for (size_t i = 0; i < columns_.size(); ++i) {
      server_->append(i ? ",{\"name\":" : "{\"name\":");
      string(columns_[i].name.c_str());
      server_->append(",\"column\":");
      string(columns_[i].column.c_str());
      server_->append(",\"type\":\"");
      server_->append(kTypes[static_cast<int>(columns_[i].kind)]);
      server_->append("\"}");
    }
    server_->append("],\"rows\":[");
  }
  void startRow() override {
    server_->append(rows_++ ? ",\n[" : "\n[");
    fields_ = 0;
  }
  void field(const char* text, bool number) override {
    if (fields_++) server_->append(",");
    if (!text) {
      server_->append("null");
    } else if (number) {
      // Written without quotes or escapes: the caller must pass text that is already a JSON
      // number.
      server_->append(text);
    } else {
      string(text);
    }
  }
  void finishRow() override { server_->append("]"); }
  void tail(const char* fault) override {
    // The array is closed before the fault is added, so a result that fails after some rows is
    // still one complete JSON object, with the rows written so far.
    server_->append("]");
    if (fault) {
      server_->append(",\"fault\":{\"faultcode\":\"SOAP-ENV:Server\",\"faultstring\":");
      string(fault);
      server_->append("}");
    }
    server_->append(",\"handle\":null}\n");
  }

  std::string out_;
  long rows_ = 0;
  int fields_ = 0;
};

// Writes a header line of column names, then one line per row. The form has no place for a fault:
// tail writes nothing and carriesFault is false, which makes end abort the reply instead.
class CsvWriter : public WSQL_ResultWriter {
 public:
  explicit CsvWriter(WSQL_HttpServer* server) : WSQL_ResultWriter(server) {}

 private:
  VWP1_media_t media() const override { return VWP1_MEDIA_CSV; }
  void put(const char* text) {
    const char* clean = cleaned(text, &scratch_);
    if (!std::strpbrk(clean, ",\"\r\n")) {
      server_->append(clean);
      return;
    }
    out_.assign(1, '"');
    for (const char* p = clean; *p; ++p) {
      // A quote inside a quoted field is doubled: a"b becomes "a""b".
      if (*p == '"') out_ += '"';
      out_ += *p;
    }
    out_ += '"';
    server_->append(out_.c_str());
  }
  void head(const char*, const char*) override {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (i) server_->append(",");
      put(columns_[i].name.c_str());
    }
    server_->append("\r\n");
  }
  void startRow() override { fields_ = 0; }
  void field(const char* text, bool) override {
    if (fields_++) server_->append(",");
    // NULL writes nothing between the commas, so it looks the same as an empty text.
    if (text) put(text);
  }
  void finishRow() override { server_->append("\r\n"); }
  void tail(const char*) override {}
  bool carriesFault() const override { return false; }

  std::string out_;
  int fields_ = 0;
};

}  // namespace

// Gives null for any form other than JSON and CSV, so the caller must test the result.
std::unique_ptr<WSQL_ResultWriter> WSQL_ResultWriter::Make(WSQL_ResultForm form,
                                                           WSQL_HttpServer* server) {
  if (form == WSQL_ResultForm::kJson) return std::make_unique<JsonWriter>(server);
  if (form == WSQL_ResultForm::kCsv) return std::make_unique<CsvWriter>(server);
  return nullptr;
}

void WSQL_ResultWriter::writeHeaders() {
  static const char kCache[] = "cache";
  VWP1_sendhdr_struct header{VWP1_HDR_NO_CACHE, 5, kCache};
  server_->writeHeaders(VWP1_OK, media(), 0, 1, &header);
}

void WSQL_ResultWriter::begin(const char* table, const char* object, sqlda* output,
                              LinkedList* columns, WSQL_Column* unknown) {
  columns_.clear();
  LinkedListIter it(columns);
  for (int i = 0; output && i < output->sqld; ++i) {
    auto* c = static_cast<WSQL_Column*>(it.Next());
    if (!c) break;
    // Skipping leaves `i` counting, so the index kept for later columns still names their own
    // descriptor entry.
    if (c == unknown) continue;
    std::string name = c->AttrName() ? c->AttrName() : c->ColName();
    int type = DBQ1_BaseType(DBQ1_Var(output, i)->sqltype);
    // The declared type goes by the descriptor entry, while valueOf decides the quoting of each
    // value. A "number" column can therefore hold a quoted string where the text is not a JSON
    // number.
    bool number = !c->Enumerated() && (type == 2 || type == 496 || type == 500 || type == 480 ||
                                       type == 484 || type == 1000 || type == 1006);
    columns_.push_back({name, c->ColName(), number ? Kind::kNumber : Kind::kText, c, i});
    if (!number && (timeName(c->ColName()) || timeName(name.c_str()))) {
      // The second column reads the same descriptor entry: a text column STARTTIME gives STARTTIME
      // as stored and STARTTIME_iso converted.
      columns_.push_back({name + "_iso", c->ColName(), Kind::kTime, c, i});
    }
  }
  head(table ? table : "", object ? object : "");
}

void WSQL_ResultWriter::row(sqlda* output) {
  char work[WSQL_ROW_WORK];
  startRow();
  for (const Column& c : columns_) {
    bool number = false;
    // The text may lie in `work`, which the next column overwrites, so it is written out before
    // the loop goes on.
    const char* text = valueOf(*DBQ1_Var(output, c.index), c.catalog, work, sizeof work, &number);
    if (c.kind == Kind::kTime) {
      std::string iso;
      // NULL and values that are not a valid time both become NULL here; the plain column beside
      // it still shows the stored text.
      field(text && IsoTime(text, &iso) ? iso.c_str() : nullptr, false);
    } else {
      field(text, number);
    }
  }
  finishRow();
  flushIfFull();
}

// Produces a result of one column RC and one row holding 0. The column has no catalog entry, so
// `row` must not be called afterwards; `end` is still needed to finish and send the document.
void WSQL_ResultWriter::acknowledge(const char* table, const char* object) {
  columns_.assign(1, Column{"RC", "RC", Kind::kNumber, nullptr, 0});
  head(table ? table : "", object ? object : "");
  startRow();
  field("0", true);
  finishRow();
}

void WSQL_ResultWriter::end(const char* fault) {
  tail(fault);
  // The buffered rows are handed over before the abort below, so the client gets what was written
  // and then sees the reply break off.
  server_->writeClientBufferUTF8();
  if (fault && !carriesFault()) server_->abortReply();
}

// Runs after a finished row, so a piece that leaves early ends on a row boundary and memory stays
// near kFlushBytes plus one row.
void WSQL_ResultWriter::flushIfFull() {
  if (server_->getBuffer() && server_->getBuffer()->getLength() >= kFlushBytes) {
    server_->writeClientBufferUTF8();
    server_->flushClient();
  }
}

// Reads a century digit, then two digits each for year, month, day, hour, minute and second, then
// three for milliseconds. "1240229134501250" gives 2024-02-29T13:45:01.250. On false, `iso` is
// left unchanged.
bool WSQL_ResultWriter::IsoTime(const char* text, std::string* iso) {
  if (std::strlen(text) != 16) return false;
  for (int i = 0; i < 16; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto num = [&](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  int century = num(0, 1);
  int year = (century == 0 ? 1900 : 2000) + num(1, 2);
  int month = num(3, 2), day = num(5, 2), hour = num(7, 2), minute = num(9, 2);
  int second = num(11, 2), milli = num(13, 3);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. February has 29 there, so that day passes here
  // and the leap year test below decides: 2000 is accepted, 1900 refused.
  if (century > 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  char out[32];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                        minute, second);
  // The fraction is added only when it is not zero, so texts from one column can differ in length.
  if (milli != 0) std::snprintf(out + n, sizeof out - n, ".%03d", milli);
  *iso = out;
  return true;
}
