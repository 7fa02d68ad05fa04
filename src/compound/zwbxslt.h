// The transformer of the compound requests: a real XSLT 1.0 transform of the finished output
// with a style sheet from the service's file directory.
#ifndef ZWB_COMPOUND_ZWBXSLT_H_
#define ZWB_COMPOUND_ZWBXSLT_H_

#include "foundation/zwbst.h"

// Status of a style-sheet name that is refused (begins with "." or holds ".."), or whose
// path does not fit.
inline constexpr int WSQL_XSLT_REFUSED = WSQL_REFUSED;

// Stateless; safe from any thread (each transform uses its own documents).
class WSQL_XSLT {
 public:
  WSQL_XSLT() = default;
  virtual ~WSQL_XSLT() = default;
  WSQL_XSLT(const WSQL_XSLT&) = delete;
  WSQL_XSLT& operator=(const WSQL_XSLT&) = delete;

  // Transforms `length` bytes of `input` with the style sheet `stylesheet` (a file name in
  // the file directory). On 0, *output is a new text (release it with free) of *outputLength
  // bytes; otherwise both are cleared and the status is WSQL_XSLT_REFUSED or the transform's
  // failure (see xsl1.h).
  int transformObject(char* input, unsigned long length, char* stylesheet, char** output,
                      unsigned long* outputLength);
};

#endif  // ZWB_COMPOUND_ZWBXSLT_H_
