/*
 * Sends SOAP envelopes to other endpoints and merges the answers into the reply. There are two
 * ways in: routeRequest sends an envelope embedded in the document, and WSQL_ForwardResume passes
 * a whole request body to a peer found through ZWB_PEERS. Both test the hop count, have
 * checkEndpoint resolve and check the host, and then call out with the addresses from that check
 * and a hop count raised by one. They report failure differently: routeRequest sets an error and
 * returns 0, while WSQL_ForwardResume returns 8.
 */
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
#include "request/zwbreq.h"
#include "xml/zwbxmlxp.h"

namespace {

// Appends what the SOAP Body of `response` holds (the whole text when it has no Body); cuts
// `response` at the Body's end and returns what it appended.
const char* appendBodyContent(WSQL_HttpServer* server, char* response) {
  // Finds the content by text search, not by parsing, and knows just the SOAP-ENV prefix. In
  // "<SOAP-ENV:Body><a/></SOAP-ENV:Body>" the search for "<" starts one character into the open
  // tag and so finds "<a/>", and the cut at the close tag leaves exactly that. For an empty Body,
  // first and close are the same place and the content is "". The returned pointer lies inside
  // response and lives as long as it does.
  char* body = response;
  char* open = std::strstr(response, "<SOAP-ENV:Body");
  char* first = open != nullptr ? std::strchr(open + 1, '<') : nullptr;
  char* close = first != nullptr ? std::strstr(first, "</SOAP-ENV:Body") : nullptr;
  if (close != nullptr) {
    *close = '\0';
    body = first;
  }
  server->append(body);
  return body;
}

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
  // WSQL_TargetAllowed takes a null or blank list as admitting all targets. The listener test
  // below runs whatever the list says, so no pattern can admit this server itself.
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

// The text of the first element named `name` in `answer`, "" when there is none.
std::string ElementText(ZWB_XML& answer, const char* name) {
  // The copy gives the lookup a writable name. The result is built from pointer and length, so it
  // does not depend on a terminator after the value.
  std::string tag(name);
  char* value = nullptr;
  unsigned length = 0;
  if (answer.getElementValue(tag.data(), &value, &length) != 0 || value == nullptr) return "";
  return std::string(value, length);
}

// The owner's answer made this request's: its fault, or the content of its Body. Returns 0,
// or 8 for a fault.
int TakeOwnersAnswer(WSQL_HttpServer* server, char* response, int responseLength) {
  ZWB_XML answer;
  // The parse comes before appendBodyContent, which writes a terminator into the response. An
  // answer that does not parse or holds no fault takes the path below and counts as a success.
  if (answer.parseMessage(response, static_cast<unsigned>(responseLength)) == 0) {
    char faultTag[] = "SOAP-ENV:Fault";
    if (answer.testElement(faultTag) == 0) {
      const std::string code = ElementText(answer, "faultcode");
      const std::string detail = ElementText(answer, "detail");
      // Compares the last six characters, so the prefix of the code does not matter:
      // "SOAP-ENV:Client" has 15 characters, and the six from position 9 are "Client". The size
      // test comes first because the subtraction would wrap for a shorter code.
      const bool client = code.size() >= 6 && code.compare(code.size() - 6, 6, "Client") == 0;
      server->setRequestError(client, ElementText(answer, "faultstring").c_str(),
                              client && !detail.empty() ? detail.c_str() : nullptr, 0);
      // The detail is kept as the cause for both kinds of fault, whereas setRequestError above
      // gets it for a client fault alone.
      if (!detail.empty()) server->setErrorCause(detail.c_str());
      return 8;
    }
  }
  appendBodyContent(server, response);
  return 0;
}

}  // namespace

// Walks the list pair by pair, and the first pair with the wanted id wins. For "1=A, 2=B" and id
// 2, the pair "1=A" is read and passed over, the comma and blank are skipped, and "2=B" gives "B".
std::string WSQL_PeerBase(const char* peers, unsigned id) {
  if (peers == nullptr) return "";
  const char* p = peers;
  while (*p != '\0') {
    p += std::strspn(p, ", \t");
    const std::size_t n = std::strcspn(p, ", \t");
    const std::string pair(p, n);
    // Advances before the pair is judged, so that the continue below cannot read the same pair
    // again. Trailing separators give one empty pair, which is dropped as having no "=".
    p += n;
    const std::size_t equals = pair.find('=');
    // The first non-digit has to be the "=" itself, and it may stand no later than position 2, so
    // ids run from 0 to 99: "12=A" is taken, while "=A", "1x=A" and "100=A" are skipped.
    if (equals == 0 || equals == std::string::npos || equals > 2 ||
        pair.find_first_not_of("0123456789") != equals) {
      continue;
    }
    if (static_cast<unsigned>(std::atoi(pair.c_str())) == id) return pair.substr(equals + 1);
  }
  return "";
}

// Each failure before or during the call reports the owner as gone and returns 8, with a cause
// that tells the cases apart. The peer lookup and the hop test come first, as they need no name
// resolution.
int WSQL_ForwardResume(WSQL_HttpServer* server, unsigned handle, unsigned owner, const char* body,
                       unsigned long length) {
  ZWB_TRACE_FUNC("zwbroreq");
  std::string base = WSQL_PeerBase(PLT1_GetEnv("ZWB_PEERS", nullptr), owner);
  if (base.empty()) {
    WSQL_ReportOwnerGone(server, handle, owner, "ZWB_PEERS names no such server");
    return 8;
  }
  const int hops = WSQL_RouteHops(server->getRequestHeader(WSQL_ROUTE_HOP_HEADER));
  if (hops >= WSQL_ROUTE_MAX_HOPS) {
    WSQL_ReportOwnerGone(server, handle, owner, "the request came in after too many hops");
    return 8;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes were taken off the base, so a path written "/x" or "x" ends up with exactly
  // one slash before it, and an empty path gives the base with a single slash.
  const char* path = server->getPathInfo();
  const std::string endpoint = base + (path[0] == '/' ? "" : "/") + path;
  WSQL_Target target;
  if (checkEndpoint(endpoint.c_str(), &target) != 0) {
    WSQL_ReportOwnerGone(server, handle, owner, "its address is refused as a route target");
    return 8;
  }
  ZWB1_SoapCall call;
  call.addresses = target.addresses;
  // The count goes up by one for each server passed, which is what lets the limit above end a
  // chain of peers that point at each other.
  call.headers.push_back(std::string(WSQL_ROUTE_HOP_HEADER) + ": " + std::to_string(hops + 1));
  const char* authorization = server->getRequestHeader("Authorization");
  if (*authorization != '\0')
    call.headers.push_back(std::string("Authorization: ") + authorization);
  char* response = nullptr;
  int responseLength = 0;
  std::string failure;
  ZWB_TRACE(TRX1_STATE, "Resume of request %u forwarded to server %u at \"%s\"", handle, owner,
            endpoint.c_str());
  int rc = ZWB1_SoapRequestWith(endpoint.c_str(), body, static_cast<unsigned>(length), &response,
                                &responseLength, call, &failure);
  // A call that reports success but leaves no response is treated as a failure too. The response
  // is freed here because a failed call may still have set it.
  if (rc != 0 || response == nullptr) {
    std::free(response);
    // Prefers the transport's own words; without them the number is reported, for instance "no
    // answer from it: status 5".
    const std::string cause =
        "no answer from it: " + (failure.empty() ? "status " + std::to_string(rc) : failure);
    WSQL_ReportOwnerGone(server, handle, owner, cause.c_str());
    return 8;
  }
  rc = TakeOwnersAnswer(server, response, responseLength);
  std::free(response);
  return rc;
}

int WSQL_RouteHops(const char* header) {
  if (header == nullptr || *header == '\0') return 0;
  std::size_t length = std::strlen(header);
  // A malformed value counts as the limit, not as 0, so a damaged header stops the forwarding and
  // does not restart the count: "3" gives 3, while "-1", "3x" and "12345" give 8. The four-digit
  // bound also keeps atoi within the range of int.
  if (length > 4 || std::strspn(header, "0123456789") != length) return WSQL_ROUTE_MAX_HOPS;
  return std::atoi(header);
}

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {}

WSQL_RouteRequest::~WSQL_RouteRequest() { std::free(response); }

// Also false when the URL cannot be split or its host has no address, so false alone does not mean
// that the endpoint can be reached.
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
    // routeRequest returns 0 for refused and failed targets as well, so the elements after a
    // failed one are still routed.
    if (routeRequest() != 0) break;
  } while (document->nextNode() == 0);
  return 0;
}

int WSQL_RouteRequest::routeRequest() {
  ZWB_TRACE_FUNC("zwbroreq");
  char endpointName[] = "endpoint";
  char* endpoint = nullptr;
  // The attribute belongs to the route element, so it is read while that element is still the
  // current node, before the search for the Envelope child.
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
  // One object may route several elements. The previous answer is released here, and the pointer
  // is cleared so that the early returns below leave nothing for the destructor to free twice.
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
  const char* body = appendBodyContent(server, response);
  // The dump can still use body, because response is kept until the next route or the destructor.
  // Its length is measured after the cut, so the dump ends where the appended content ends.
  if (ZWB_TRACE_ON(TRX1_DETAIL)) {
    ZWB_TRACE(TRX1_DETAIL, "SOAP Response:\n");
    ZWB_TRACE_DUMP(TRX1_DETAIL, body, static_cast<int>(std::strlen(body)));
  }
  return 0;
}
