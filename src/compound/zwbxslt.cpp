#include "compound/zwbxslt.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/platform/xsl1.h"
#include "foundation/zwbfdir.h"
#include "foundation/zwbst.h"
#include "foundation/zwbutil.h"

namespace {

// Path work area of the file reads (the name and the file directory).
constexpr int kPathArea = 272;

// What a style sheet reads (itself, what it includes or imports, document()) is a file of the
// file directory under the same path rule as every other: no hidden file, and never the hub
// list file or its copies.
bool mayRead(const char* realPath) {
  char root[PATH_MAX];
  const char* directory = WSQL_GetFileDirectory();
  if (::realpath(*directory ? directory : ".", root) == nullptr) return false;
  std::size_t n = std::strlen(root);
  if (std::strncmp(realPath, root, n) != 0 || realPath[n] != '/') return false;
  return WSQL_CheckRelativeName(realPath + n + 1) == 0 && !WSQL_IsHubListPath(realPath);
}

}  // namespace

int WSQL_XSLT::transformObject(char* input, unsigned long length, char* stylesheet, char** output,
                               unsigned long* outputLength) {
  ZWB_TRACE_FUNC("zwbxslt");
  *output = nullptr;
  *outputLength = 0;
  // The same rule as every file read of the server: nothing above or hidden in the directory.
  char path[kPathArea];
  int rc = WSQL_FileDirectoryPath(stylesheet, path, sizeof path);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR,
              rc == WSQL_NO_ROOM ? "Style sheet path of \"%s\" is too long"
                                 : "Style sheet \"%s\" refused",
              stylesheet ? stylesheet : "");
    return WSQL_XSLT_REFUSED;
  }
  // Style sheets come from the file directory only (exports go elsewhere unless the export
  // directory is set to it), and read nothing outside it.
  XSL1_ReadRule rule{WSQL_GetFileDirectory(), mayRead};
  return XSL1_Transform(path, rule, input, length, output, outputLength);
}
