// QX_Execute and the "execute" sub-request: runs a SOAP request stored as a file in the file
// directory, as if the client had posted it, into the same reply and request context.
//
// Stored requests may run further stored requests only to WSQL_EXECUTE_MAX_DEPTH levels on
// one thread; deeper nesting (a file that executes itself) fails with a client error.
// Ownership and threading as WSQL_MetaRequest.
#ifndef ZWB_COMPOUND_ZWBEXREQ_H_
#define ZWB_COMPOUND_ZWBEXREQ_H_

#include "compound/zwbmtrq.h"

inline constexpr int WSQL_EXECUTE_MAX_DEPTH = 8;

class WSQL_ExecuteRequest : public WSQL_MetaRequest {
 public:
  WSQL_ExecuteRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_ExecuteRequest() override = default;

  // "filename" must be present (it becomes the current node): 0, or 5 with the client error
  // "Execute filename tag missing.".
  int parseXML() override;
  int retrieveData() override { return executeRequest(); }
  int processResults() override { return 0; }

  // Runs the file named by the current node's text. Returns 5 (no name, unreadable file),
  // 6 (nesting too deep) or the stored request's status.
  int executeRequest();
};

#endif  // ZWB_COMPOUND_ZWBEXREQ_H_
