#include "compound/zwbxslt.h"

#include <cstdio>
#include <cstring>

#include "foundation/platform/trx1.h"
#include "foundation/platform/xsl1.h"
#include "service/zwbssrv.h"

namespace {

// Path work area of the file reads (the name and the file directory).
constexpr int kPathArea = 272;

}  // namespace

int WSQL_XSLT::initOnce() { return XSL1_Initialize(); }

int WSQL_XSLT::transformObject(char* input, unsigned long length, char* stylesheet, char** output,
                               unsigned long* outputLength) {
  ZWB_TRACE_FUNC("zwbxslt");
  *output = nullptr;
  *outputLength = 0;
  // The same rule as every file read of the server: nothing above or hidden in the directory.
  char path[kPathArea];
  int rc = WSQL_FileDirectoryPath(stylesheet, path, sizeof path);
  if (rc != 0) {
    ZWB_TRACE(TRX1_ERROR, rc == 7 ? "Style sheet path of \"%s\" is too long"
                                  : "Style sheet \"%s\" refused",
              stylesheet ? stylesheet : "");
    return WSQL_XSLT_REFUSED;
  }
  return XSL1_Transform(path, input, length, output, outputLength);
}
