// Helpers shared by the request engine's sources (not part of its interface).
#ifndef ZWB_REQUEST_ZWBREQI_H_
#define ZWB_REQUEST_ZWBREQI_H_

#include "http/zwbhttp.h"

namespace zwbreq {

// Sets the context's request error (the first one wins); a request without context has none.
inline void reportError(WSQL_HttpServer* server, bool client, const char* message,
                        const char* detail) {
  if (server) server->setRequestError(client, message, detail, 0);
}

// True when every byte of the text is printable ASCII, tab, line feed or carriage return:
// such a text needs no pass of the XML character rule (WSQL_XmlChars).
inline bool plainAscii(const char* text) {
  for (auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x80 || (*p < 0x20 && *p != '\t' && *p != '\n' && *p != '\r')) return false;
  }
  return true;
}

}  // namespace zwbreq

#endif  // ZWB_REQUEST_ZWBREQI_H_
