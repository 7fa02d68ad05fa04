// QX_Redirect: forwards the SOAP envelopes embedded in the request to other SOAP endpoints
// and adds the content of each answer's Body to the reply.
//
// An endpoint that names one of this server's own listeners is refused, so that a redirect
// can never loop back into the server. Ownership and threading as WSQL_MetaRequest; the
// route request owns the last answer.
#ifndef ZWB_COMPOUND_ZWBROREQ_H_
#define ZWB_COMPOUND_ZWBROREQ_H_

#include <cstdint>

#include "compound/zwbmtrq.h"

class WSQL_RouteRequest : public WSQL_MetaRequest {
 public:
  WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_RouteRequest() override;

  int parseXML() override { return 0; }
  // Routes every "request" element in turn. Returns 0.
  int retrieveData() override;
  int processResults() override { return 0; }

  // Routes the element that is the document's current node: its "endpoint" attribute names
  // the endpoint, its child "SOAP-ENV:Envelope" is sent. Failures set a client error.
  // Returns 0.
  int routeRequest();

  // True when `endpoint` (an http or https URL) reaches one of the server's own listeners
  // (VWP_LISTEN, with the bound port of a listener that named port 0).
  static bool isOwnListener(const char* endpoint);

 private:
  char* response = nullptr;
  int32_t responseLength = 0;
};

#endif  // ZWB_COMPOUND_ZWBROREQ_H_
