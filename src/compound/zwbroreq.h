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

// The base URL that the peer list `peers` (ZWB_PEERS: comma- or blank-separated "id=URL"
// pairs, e.g. "1=http://10.0.0.1:8080,2=http://10.0.0.2:8080") gives server `id`, or "" when
// it names none. A malformed pair names no server.
std::string WSQL_PeerBase(const char* peers, unsigned id);

// Forwards a resume that server `owner` holds (WSQL_ResumeOwner) to that server: the SOAP
// request `body` (`length` bytes) goes to the peer's base URL from ZWB_PEERS plus the
// request's own path, with the client's Authorization header and the hop count plus one,
// through the same target checks as QX_Redirect (ZWB_ROUTE_ALLOW, never an own listener).
// The owner admits it through its own access gate. Its answer becomes this request's: the
// content of its Body is appended to the response buffer, or its fault is set on `server`
// (client or server fault, with its text and detail). When ZWB_PEERS names no such server,
// the request came in after WSQL_ROUTE_MAX_HOPS hops, the target is refused or the owner
// does not answer, the owner's-gone fault is set (WSQL_ReportOwnerGone) with the reason.
// Returns 0 when the owner answered without a fault, else 8.
int WSQL_ForwardResume(WSQL_HttpServer* server, unsigned handle, unsigned owner, const char* body,
                       unsigned long length);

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
