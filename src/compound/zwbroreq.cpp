#include "compound/zwbroreq.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "compound/zwbtarget.h"
#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/zwb1soap.h"
#include "foundation/zwbst.h"
#include "http/zwbhttp.h"
#include "xml/zwbxmlxp.h"

namespace {

const char kUnableToRedirect[] = "Unable to redirect SOAP request.";

// The endpoint's host looked up and checked. Returns 0, or 6 after tracing why the endpoint
// is refused.
int checkEndpoint(const char* endpoint, WSQL_Target* target) {
  ZWB_TRACE_BLOCK("zwbroreq");
  std::string host;
  int port = 0;
  if (ZWB1_EndpointHostPort(endpoint, &host, &port) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: not an http or https URL", endpoint);
    return WSQL_REFUSED;
  }
  if (WSQL_ResolveTarget(host, port, target) != 0) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: %s has no address", endpoint, host.c_str());
    return WSQL_REFUSED;
  }
  if (!WSQL_TargetAllowed(PLT1_GetEnv("ZWB_ROUTE_ALLOW", nullptr), *target)) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: not admitted by ZWB_ROUTE_ALLOW", endpoint);
    return WSQL_REFUSED;
  }
  // Forwarding to this server itself could only come back here, again and again.
  if (WSQL_TargetIsOwnListener(*target)) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: it is this server's own listener", endpoint);
    return WSQL_REFUSED;
  }
  return 0;
}

}  // namespace

int WSQL_RouteHops(const char* header) {
  if (header == nullptr || *header == '\0') return 0;
  std::size_t length = std::strlen(header);
  if (length > 4 || std::strspn(header, "0123456789") != length) return WSQL_ROUTE_MAX_HOPS;
  return std::atoi(header);
}

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {}

WSQL_RouteRequest::~WSQL_RouteRequest() { std::free(response); }

bool WSQL_RouteRequest::isOwnListener(const char* endpoint) {
  std::string host;
  int port = 0;
  WSQL_Target target;
  return ZWB1_EndpointHostPort(endpoint, &host, &port) == 0 &&
         WSQL_ResolveTarget(host, port, &target) == 0 && WSQL_TargetIsOwnListener(target);
}

int WSQL_RouteRequest::retrieveData() {
  ZWB_TRACE_FUNC("zwbroreq");
  unsigned count = 0;
  char requestTag[] = "request";
  if (document->getArray(requestTag, &count) != 0) return 0;
  do {
    if (routeRequest() != 0) break;
  } while (document->nextNode() == 0);
  return 0;
}

int WSQL_RouteRequest::routeRequest() {
  ZWB_TRACE_FUNC("zwbroreq");
  char endpointName[] = "endpoint";
  char* endpoint = nullptr;
  if (document->getAttribute(endpointName, &endpoint) != 0 || endpoint == nullptr) {
    server->setRequestError(true, "No endpoint attribute specified for QX_Redirect request.",
                            nullptr, 0);
    return 0;
  }
  char envelopeTag[] = "SOAP-ENV:Envelope";
  if (document->testElementImmediate(envelopeTag) != 0) {
    server->setRequestError(
        true, "Unable to redirect SOAP request - SOAP-ENV:Envelope element missing.", nullptr, 0);
    return 0;
  }
  ZWB_XML* fragment = document->createFragment();
  char* text = nullptr;
  unsigned length = 0;
  if (fragment == nullptr || fragment->extractMessage(fragment->getRoot(), &text, &length) != 0 ||
      text == nullptr) {
    return 0;
  }
  std::free(response);
  response = nullptr;
  responseLength = 0;
  ZWB_TRACE(TRX1_STATE, "Route to \"%s\"", endpoint);
  int hops = WSQL_RouteHops(server->getRequestHeader(WSQL_ROUTE_HOP_HEADER));
  if (hops >= WSQL_ROUTE_MAX_HOPS) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: the request came in after %d hops", endpoint,
              hops);
    server->setRequestError(true, kUnableToRedirect, endpoint, 0);
    return 0;
  }
  WSQL_Target target;
  if (checkEndpoint(endpoint, &target) != 0) {
    server->setRequestError(true, kUnableToRedirect, endpoint, 0);
    return 0;
  }
  ZWB1_SoapCall call;
  call.addresses = target.addresses;
  call.headers.push_back(std::string(WSQL_ROUTE_HOP_HEADER) + ": " + std::to_string(hops + 1));
  int rc = ZWB1_SoapRequestWith(endpoint, text, length, &response, &responseLength, call);
  if (rc != 0 || response == nullptr) {
    server->setRequestError(true, kUnableToRedirect, endpoint, 0);
    return 0;
  }
  char* body = response;
  char* open = std::strstr(response, "<SOAP-ENV:Body");
  char* first = open != nullptr ? std::strchr(open + 1, '<') : nullptr;
  char* close = first != nullptr ? std::strstr(first, "</SOAP-ENV:Body") : nullptr;
  if (close != nullptr) {
    *close = '\0';
    body = first;
  }
  server->append(body);
  if (ZWB_TRACE_ON(TRX1_DETAIL)) {
    ZWB_TRACE(TRX1_DETAIL, "SOAP Response:\n");
    ZWB_TRACE_DUMP(TRX1_DETAIL, body, static_cast<int>(std::strlen(body)));
  }
  return 0;
}
