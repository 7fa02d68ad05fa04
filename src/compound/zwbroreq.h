// QX_Redirect: forwards the SOAP envelopes embedded in the request to other SOAP endpoints
// and adds the content of each answer's Body to the reply.
//
// Targets are confined (zwbtarget.h): an endpoint that reaches one of this server's own
// listeners is refused, so that a redirect never loops back into the server; with
// ZWB_ROUTE_ALLOW set, only endpoints it admits are reached; the connection goes only to
// the addresses that were checked. Each forward carries the hop count of the request it came
// in plus one (header WSQL_ROUTE_HOP_HEADER); a request that arrived with WSQL_ROUTE_MAX_HOPS
// or more forwards nothing, so that a chain through several servers ends. Ownership and
// threading as WSQL_MetaRequest; the route request owns the last answer.
#ifndef ZWB_COMPOUND_ZWBROREQ_H_
#define ZWB_COMPOUND_ZWBROREQ_H_

#include <cstdint>
#include <string>

#include "compound/zwbmtrq.h"

inline constexpr const char* WSQL_ROUTE_HOP_HEADER = "X-WebSQL-Hops";
inline constexpr int WSQL_ROUTE_MAX_HOPS = 8;

// The hop count of a request (the value of its WSQL_ROUTE_HOP_HEADER): 0 without the header,
// WSQL_ROUTE_MAX_HOPS for a value that is not a decimal number from 0 to 9999.
int WSQL_RouteHops(const char* header);

class WSQL_RouteRequest : public WSQL_MetaRequest {
 public:
  WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* server, ZWB_XML* document);
  ~WSQL_RouteRequest() override;

  int parseXML() override { return 0; }
  // Routes every "request" element in turn. Returns 0.
  int retrieveData() override;
  int processResults() override { return 0; }

  // Routes the element that is the document's current node: its "endpoint" attribute names
  // the endpoint, its child "SOAP-ENV:Envelope" is sent. Failures, refused targets included,
  // set the client error "Unable to redirect SOAP request." with the endpoint as detail
  // (the trace says why). Returns 0.
  int routeRequest();

  // True when `endpoint` (an http or https URL) reaches one of the server's own listeners
  // (WSQL_TargetIsOwnListener on its resolved addresses).
  static bool isOwnListener(const char* endpoint);

 private:
  char* response = nullptr;
  int32_t responseLength = 0;
};

#endif  // ZWB_COMPOUND_ZWBROREQ_H_
