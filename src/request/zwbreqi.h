// Helpers shared by the request engine's sources (not part of its interface).
#ifndef ZWB_REQUEST_ZWBREQI_H_
#define ZWB_REQUEST_ZWBREQI_H_

#include <charconv>
#include <cstdio>

#include "catalog/zwbcol.h"
#include "http/zwbhttp.h"
#include "request/zwbreq.h"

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

// The text of an INTEGER (496) or SMALLINT (500) value of column `c`, in `work` (`size`
// bytes): divided by ten to the column's scale where it has one, else the display text of its
// enumeration where it has one (`*enumerated` then true), else the number.
inline const char* integerText(char* data, int type, WSQL_Column* c, char* work, size_t size,
                               bool* enumerated) {
  int value = WSQL_Request::getInt(data, type == 496 ? 4 : 2);
  *enumerated = false;
  if (c->GetScale() != 0) {
    double scaled = value;
    for (int s = 0; s < c->GetScale(); ++s) scaled /= 10.0;
    std::snprintf(work, size, "%.*f", c->GetScale(), scaled);
    return work;
  }
  *std::to_chars(work, work + 16, value).ptr = '\0';
  if (!c->Enumerated()) return work;
  *enumerated = true;
  return c->GetEnumeration(work);
}

}  // namespace zwbreq

#endif  // ZWB_REQUEST_ZWBREQI_H_
