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

}  // namespace zwbreq

#endif  // ZWB_REQUEST_ZWBREQI_H_
