// Fuzz target for the names a client gives to the server's files: the export file name with
// its date-time variable (parsed, then expanded into a buffer exactly as large as the name
// promises) and the path rule of the service directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/trx1.h"
#include "foundation/zwbutil.h"
#include "service/zwbssrv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TRX1_SetMask(0);
  WSQL_SetFileDirectory("/nonexistent-fuzz-directory");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));
  dateTimeVariableParms parms;
  int rc = parseDateTimeVariable(name.data(), &parms);
  if (rc != 0 && rc != 5 && rc != 6) std::abort();
  if (rc != 6) {
    // The expansion fits the name's own room; a guard byte after it must stay untouched.
    std::vector<char> result(name.size() + 2, '\x7f');
    if (insertDateTimeValue(name.data(), result.data(), &parms, name.size() + 1) != 0) std::abort();
    if (result[name.size() + 1] != '\x7f') std::abort();
    if (std::strlen(result.data()) > name.size()) std::abort();
  }
  if (WSQL_CheckRelativeName(name.c_str()) == 0) {
    if (name[0] == '/' || name.find("..") != std::string::npos ||
        name.find("//") != std::string::npos)
      std::abort();
    char path[512];
    (void)WSQL_FileDirectoryPath(name.c_str(), path, sizeof path);
  }
  return 0;
}
