// Writers of the added forms of a GET result: JSON and CSV, written row by row into the
// request context's response buffer while the rows are fetched, and sent whenever the buffer
// holds kFlushBytes or more, so that a result is never held whole. Both writers are
// incremental (no value depends on a later row), so they stream; the HTML form, made by a
// style sheet from the whole document, does not.
//
// JSON: {"table": name, "object": object, "columns": [{"name", "column", "type"}, ...],
//        "rows": [[value, ...], ...], "handle": null}
//   "name" is the catalog's attribute name (the column name when the catalog has none),
//   "column" the store's column name, "type" one of "number", "text" and "timestamp". Numbers
//   are JSON numbers, NULL is null, every other value a string. An enumerated column is text
//   (its display texts, and the stored value where it has none). A time-stamp column (a name
//   holding TIME or TMSTMP) is followed by NAME_iso, type "timestamp": the ISO 8601 form of
//   the hub time stamp CYYMMDDHHMMSSmmm, or null when the value is not one. An insert that
//   returns no rows answers one column RC and one row [0].
// CSV (RFC 4180): a header row of the names, then one record per row; CRLF ends each
//   record; a field holding a comma, a quote, CR or LF is quoted with its quotes doubled;
//   NULL is an empty field.
// Texts follow the character rule of the XML forms (WSQL_XmlChars), so every form carries the
// same characters and the output is well-formed UTF-8.
//
// One writer serves one response on its request's thread.
#ifndef ZWB_REQUEST_ZWBREQFMT_H_
#define ZWB_REQUEST_ZWBREQFMT_H_

#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/dbq1.h"
#include "http/zwbhttp.h"

class LinkedList;
class WSQL_Column;

class WSQL_ResultWriter {
 public:
  static constexpr unsigned long kFlushBytes = 64 * 1024;

  // A writer of `form` (kJson or kCsv) on `server`; null for the other forms.
  static std::unique_ptr<WSQL_ResultWriter> Make(WSQL_ResultForm form, WSQL_HttpServer* server);
  virtual ~WSQL_ResultWriter() = default;

  // The response headers (success, the form's media type, no caching).
  void writeHeaders();
  // The table and the result columns: `columns` holds one catalog column per descriptor
  // entry of `output` (WSQL_Request::cacheAttributes); `unknown` stands for columns written
  // as nothing.
  void begin(const char* table, const char* object, sqlda* output, LinkedList* columns,
             WSQL_Column* unknown);
  // The current row of `output`.
  void row(sqlda* output);
  // In place of begin and the rows, for an insert: the table and one row of column RC with
  // the value 0.
  void acknowledge(const char* table, const char* object);
  // Ends the document and sends the rest. With `fault` (the rows ended early: a failed fetch,
  // ZWB_MAX_RESULT_BYTES), JSON ends with a "fault" member {"faultcode", "faultstring"}
  // before "handle"; CSV, which has no place for one, has its reply cut off (the context's
  // abortReply), so that the client's HTTP library reports the body incomplete.
  void end(const char* fault);

  // The ISO 8601 form (YYYY-MM-DDTHH:MM:SS, with .mmm when the milliseconds are not 0) of a
  // hub time stamp CYYMMDDHHMMSSmmm (C: 0 for 19YY, 1 for 20YY); false when `text` is not one.
  static bool IsoTime(const char* text, std::string* iso);

 protected:
  enum class Kind { kNumber, kText, kTime };
  struct Column {
    std::string name;
    std::string column;
    Kind kind;
    WSQL_Column* catalog;
    int index;  // descriptor entry
  };
  explicit WSQL_ResultWriter(WSQL_HttpServer* server) : server_(server) {}

  virtual VWP1_media_t media() const = 0;
  virtual void head(const char* table, const char* object) = 0;
  virtual void startRow() = 0;
  // A value; null for NULL; `number` when it is written as a number.
  virtual void field(const char* text, bool number) = 0;
  virtual void finishRow() = 0;
  virtual void tail(const char* fault) = 0;
  virtual bool carriesFault() const { return true; }

  void flushIfFull();
  WSQL_HttpServer* server_;
  std::vector<Column> columns_;
  std::string scratch_;
};

#endif  // ZWB_REQUEST_ZWBREQFMT_H_
