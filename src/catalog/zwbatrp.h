// Attribute file parser: reads the attribute files of the attribute directory and fills the
// catalog with one table per application table and one column per attribute.
//
// An attribute file is line-oriented text; each keyword line (name, colu, tabl, type, appl,
// slng, entr, opgr, vale, vali, scal: the first four characters decide) sets one fact of the
// current item, and each entry line, and the end of the file, completes the item before it.
#ifndef ZWB_CATALOG_ZWBATRP_H_
#define ZWB_CATALOG_ZWBATRP_H_

#include <cstddef>
#include <cstdio>

class LinkedList;
class WSQL_Catalog;
class WSQL_Enum;

// Removes every character that is not an ASCII letter, digit or "_", then the leading
// characters up to the first letter, in place. Always returns 0.
int WSQL_ConvertAttr(char* name);

// Ownership: the parser owns its open file and the enumeration pairs of the current item; the
// catalog it fills owns what it adds.
// Thread-safety: one thread at a time; loading of the process-wide catalog runs once, under
// the once-block of WSQL_GetCatalog.
class WSQL_AttrParser {
 public:
  static constexpr std::size_t kFileNameMax = 263;
  static constexpr std::size_t kApplicationMax = 9;
  static constexpr std::size_t kObjectNameMax = 79;
  static constexpr std::size_t kAttributeNameMax = 79;
  static constexpr std::size_t kTableNameMax = 11;
  // Column names are kept up to the catalog's column width (15), so that every hub column
  // name (DISTRIBUTION has 12 characters) survives.
  static constexpr std::size_t kColumnNameMax = 15;
  static constexpr std::size_t kLineMax = 1023;  // longer lines are read in pieces
  static constexpr std::size_t kPathMax = 4096;  // buffer size getFullName writes into

  // Fills the process-wide catalog (created on first use).
  WSQL_AttrParser();
  // Fills `target` instead (used by tools and tests); null means the process-wide catalog.
  explicit WSQL_AttrParser(WSQL_Catalog* target);
  virtual ~WSQL_AttrParser();
  WSQL_AttrParser(WSQL_AttrParser const&) = delete;
  WSQL_AttrParser& operator=(WSQL_AttrParser const&) = delete;

  // Reads one file; 0, or 8 when it cannot be opened.
  virtual int parseFile(char const* dir, char const* name);
  // Reads every file whose name holds "atr" or "ATR" in `dir`, or, when `dir` is null, in the
  // default attribute directory. Returns the status of the last file read, or the listing's
  // status when the directory cannot be listed.
  virtual int parseDir(char const* dir);
  // 0, or 8 (traced) when the file cannot be opened.
  virtual int openFile(char const* path);
  // The next line without its line feed into `buffer` (`size` bytes). 0, 5 at the end of the
  // file, 2 when no file is open.
  virtual int getLine(char* buffer, unsigned long size);
  // 0, or 2 when no file is open.
  virtual int closeFile();
  // "QX_ATTRLIB" when that variable is set, else "ATTRLIB".
  virtual char const* getDefaultEnv();
  // The value of QX_ATTRLIB, else of ATTRLIB, else ".".
  virtual char const* getDefaultDir();
  // "dir/name" into `buffer` (kPathMax bytes; cut to fit), the default directory when `dir`
  // is null. Returns `buffer`.
  virtual char* getFullName(char* buffer, char const* dir, char const* name);
  // Handles one line. Returns 0.
  virtual int parse(char* line);
  // Completes the current item: adds it to the catalog unless excluded, then resets it.
  // Returns 5 when no item is pending (the item is kept as it is), 7 when the table could not
  // be added, else the status of the column's append.
  virtual int doPending();
  // Any line that is not a keyword line. Returns 0.
  virtual int handleUnknownElement(char* line, char* value);
  virtual int doEntry(char* value);
  virtual int doAttribute(char* value);
  virtual int doColumn(char* value);
  virtual int doTable(char* value);
  virtual int doType(char* value);
  virtual int doLength(char* value);
  virtual int doApplication(char* value);
  virtual int doOpGroup(char* value);
  virtual int doVale(char* value);
  virtual int doVali(char* value);
  virtual int doScale(char* value);

  // Removes leading blanks and trailing blanks, carriage returns and line feeds in place;
  // `length` -1 means the whole string, otherwise only the first `length` characters count.
  static char* trim(char* text, int length);
  static void toUpper(char* text);

  // The current item, for inspection.
  char const* FileName() const { return fileName_; }
  char const* Application() const { return application_; }
  char const* ObjectName() const { return objectName_; }
  char const* AttributeName() const { return attributeName_; }
  char const* TableName() const { return tableName_; }
  char const* ColumnName() const { return columnName_; }
  int Type() const { return type_; }
  int Exclusions() const { return exclusions_; }
  int Scale() const { return scale_; }

 protected:
  void clearCurrentItem();
  void makeNewItem();
  // The catalog being filled (created on first use for the process-wide one).
  WSQL_Catalog* catalog();

 private:
  using Handler = int (WSQL_AttrParser::*)(char*);
  struct ParseEntry {
    char keyword[5];
    Handler handler;
  };
  static const ParseEntry _parseTable[];

  int addItem();
  static void copyField(char* dest, char const* src, std::size_t max);

  char fileName_[kFileNameMax + 1] = {};
  std::FILE* file_ = nullptr;
  char application_[kApplicationMax + 1] = {};
  char objectName_[kObjectNameMax + 1] = {};
  char attributeName_[kAttributeNameMax + 1] = {};
  char tableName_[kTableNameMax + 1] = {};
  char columnName_[kColumnNameMax + 1] = {};
  int length_ = 4;
  int type_ = 0;
  int exclusions_ = 0;
  int scale_ = 0;
  LinkedList* enumList_ = nullptr;
  WSQL_Enum* pendingEnum_ = nullptr;
  WSQL_Catalog* target_ = nullptr;
};

#endif  // ZWB_CATALOG_ZWBATRP_H_
