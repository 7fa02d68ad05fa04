// Small free functions shared by the server and the XML layer: case-blind comparison,
// bounded copies, blank stripping, the path rule of file names, the process-wide catalog
// accessor, date-time variables in
// file names, the hub's time stamp (CYYMMDDHHMMSSmmm) and URL query-string decoding.
// All are reentrant except through their arguments; WSQL_GetCatalog is safe from any thread.
#ifndef ZWB_FOUNDATION_ZWBUTIL_H_
#define ZWB_FOUNDATION_ZWBUTIL_H_

#include <cstddef>
#include <cstdint>

class WSQL_Catalog;

// Difference of the first pair of upper-cased bytes that differ; 0 when equal.
int WSQL_CaseCompare(char const* a, char const* b);
// The same over at most `n` characters; 0 when `n` is 0.
int WSQL_NCaseCompare(char const* a, char const* b, unsigned long n);
// New NUL-terminated copy of the first `length` bytes (the whole string when 0), released
// with free(); null for a null source or when memory runs out.
char* WSQL_Strdup(char const* s, int length);
// First `length` bytes of `src` (all when 0) without trailing blanks, NUL-terminated into
// `dest`, or into `src` itself when `dest` is null. Returns the written buffer.
char* WSQL_CopyUnpad(char* dest, char* src, int length);
// The first `length` bytes of `value` (at most `width`; NUL bytes are copied too) without
// trailing blanks, NUL-terminated into `out` of `width` + 1 bytes, which may overlap `value`.
// Returns the length copied.
std::size_t WSQL_CopyTrimmed(char* out, std::size_t width, char const* value, std::size_t length);

// The one path rule for every name of a file below a directory of the service (the file
// server, the hub list, its backup and work copy, style sheets, stored requests and
// exports): a relative name of plain components separated by single "/". Returns 0, or 6
// for a name that is empty, absolute, holds ".." anywhere, or has a component that is empty
// or begins with "." (".", "..", hidden files).
int WSQL_CheckRelativeName(char const* name);
// True when `path`, with every symbolic link resolved, lies in `directory` (empty: the
// working directory). For a path that does not exist yet, its deepest existing parent is
// judged. A directory that does not exist holds everything (nothing can be opened there).
bool WSQL_PathInsideDirectory(char const* path, char const* directory);
// The path of file `name` of `directory` ("%s/%s", or the name alone when the directory is
// empty) into `path` (`size` bytes): the name stays inside the directory. Returns 0; 6 for a
// name refused by WSQL_CheckRelativeName or one that a symbolic link leads out of the
// directory; or 7 when the path does not fit (it is refused rather than cut to another name).
int WSQL_DirectoryPath(char const* directory, char const* name, char* path, size_t size);

// The process-wide catalog, loaded from the attribute directory on first use through a
// once-block; null when loading failed. The catalog is borrowed.
WSQL_Catalog* WSQL_GetCatalog();
// The loading function the once-block runs.
void WSQL_InitCatalog(void*);

// A "$...$" date-time variable inside a file name.
struct dateTimeVariableParms {
  uint16_t itemCount;
  int16_t varStart;  // offset of the opening "$", -1 when the name holds no variable
  uint16_t varEnd;   // offset just after the closing "$"
  unsigned char itemCodes[6];  // 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 0 unknown
};
// Returns 0, 5 (no variable) or 6 (bad variable).
int parseDateTimeVariable(char* name, dateTimeVariableParms* parms);
// Writes `name` with its variable replaced by the current local time into `result`, a buffer
// of `resultSize` bytes; nothing is written past it and the text is always NUL-terminated.
// The variable's items take its room, so strlen(name) + 1 bytes always suffice. Returns 0, or
// 7 when the text was cut to fit (or `resultSize` is 0). Parameters that do not describe a
// variable of this name copy it unchanged.
int insertDateTimeValue(char* name, char* result, dateTimeVariableParms* parms, size_t resultSize);

// Writes the current local time as a 16-character hub time stamp and a NUL (17 bytes).
void genTimeStamp(char* buffer);

// A name and value of a split query string; both point into the caller's text.
struct WSQL_QueryPair {
  char* name;
  char* value;
};

extern "C" {
// The byte of two hexadecimal digits.
char x2c(char* hex);
// Decodes "+" and "%xx" escapes in place.
void WSQL_UnescapeURL(char* text);
// Splits `query` in place into at most `maximum` pairs; returns the number of pairs.
int WSQL_ParseQueryString(char* query, WSQL_QueryPair* pairs, int maximum);
}

#endif  // ZWB_FOUNDATION_ZWBUTIL_H_
