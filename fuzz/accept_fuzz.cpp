// Fuzz target for the choice of a GET result's form: the input up to its first NUL is an
// Accept header value, the rest a "format" query value. It also reads the input as a hub time
// stamp for the ISO form of the JSON and CSV writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/zwbhttp.h"
#include "request/zwbreqfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string accept = input.substr(0, input.find('\0'));
  std::string format = accept.size() < input.size() ? input.substr(accept.size() + 1) : "";
  format = format.substr(0, format.find('\0'));
  for (bool html : {false, true}) {
    WSQL_ResultForm form = WSQL_FormOfAccept(accept.c_str(), html);
    if (!html && form == WSQL_ResultForm::kHtml) std::abort();
  }
  WSQL_ResultForm named = WSQL_ResultForm::kXml;
  if (WSQL_FormOfName(format.c_str(), &named) && format.size() > 4) std::abort();
  std::string iso;
  if (WSQL_ResultWriter::IsoTime(accept.c_str(), &iso) && iso.size() < 19) std::abort();
  return 0;
}
