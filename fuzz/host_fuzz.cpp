// Fuzz target for the Host header check of the served WSDL: whatever it accepts may be written
// into an XML attribute and a URL, so it must hold only host, port and bracket characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/zwbfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string host(reinterpret_cast<const char*>(data), size);
  if (!WSQL_FileServer::isHostForm(host)) return 0;
  if (host.size() > 255) std::abort();
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) std::abort();
  }
  return 0;
}
