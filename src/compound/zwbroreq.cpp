#include "compound/zwbroreq.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/platform/plt1.h"
#include "foundation/platform/trx1.h"
#include "foundation/platform/vwp1.h"
#include "foundation/platform/zwb1soap.h"
#include "http/zwbhttp.h"
#include "xml/zwbxmlxp.h"

namespace {

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port" or "[v6]:port" (a trailing "s" marks a TLS listener); false when malformed.
bool splitHostPort(std::string text, HostPort* out, int defaultPort) {
  out->host.clear();
  out->port = defaultPort;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string::npos) return false;
    out->host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      out->host = text;
    } else {
      out->host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
    out->port = std::atoi(port.c_str());
  }
  return out->port >= 0 && out->port <= 65535;
}

// The numeric addresses a host name stands for (an empty name: the wildcard).
std::set<std::string> addressesOf(const std::string& host) {
  std::set<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), "1", &hints, &list) != 0) return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                sizeof text);
    }
    if (text[0] != '\0') out.insert(text);
  }
  freeaddrinfo(list);
  return out;
}

bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// True for loopback addresses and the addresses of this host's interfaces.
bool isLocalAddress(const std::string& address) {
  if (address.rfind("127.", 0) == 0 || address == "::1" || isWildcard(address)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                sizeof text);
    }
    found = address == text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

WSQL_RouteRequest::WSQL_RouteRequest(WSQL_Hub* hub, WSQL_HttpServer* context, ZWB_XML* doc)
    : WSQL_MetaRequest(hub, context, doc) {}

WSQL_RouteRequest::~WSQL_RouteRequest() { std::free(response); }

bool WSQL_RouteRequest::isOwnListener(const char* endpoint) {
  std::string url = endpoint;
  int defaultPort = 0;
  if (url.rfind("http://", 0) == 0) {
    url.erase(0, 7);
    defaultPort = 80;
  } else if (url.rfind("https://", 0) == 0) {
    url.erase(0, 8);
    defaultPort = 443;
  } else {
    return false;  // the SOAP client refuses every other scheme
  }
  std::string authority = url.substr(0, url.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  HostPort target;
  if (!splitHostPort(authority, &target, defaultPort)) return false;

  // Ports bound by the running listeners; an entry that names port 0 may be any of them.
  std::set<int> bound;
  for (unsigned i = 0; i < 64; ++i) {
    int port = VWP1_LocalPort(i);
    if (port == 0) break;
    bound.insert(port);
  }
  std::string listen = PLT1_GetEnv("VWP_LISTEN", "127.0.0.1:8181");
  if (listen.empty()) listen = "127.0.0.1:8181";
  std::set<std::string> targetAddresses;
  bool resolved = false;
  std::size_t start = 0;
  while (start <= listen.size()) {
    std::size_t comma = listen.find(',', start);
    std::string entry =
        listen.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? listen.size() + 1 : comma + 1;
    if (!entry.empty() && entry.back() == 's') entry.pop_back();
    HostPort listener;
    if (entry.empty() || !splitHostPort(entry, &listener, 0)) continue;
    bool portMatches =
        listener.port != 0 ? listener.port == target.port : bound.count(target.port) != 0;
    if (!portMatches) continue;
    if (!resolved) {
      targetAddresses = addressesOf(target.host);
      resolved = true;
    }
    std::set<std::string> own = addressesOf(listener.host);
    for (const std::string& address : targetAddresses) {
      for (const std::string& mine : own) {
        if (address == mine || (isWildcard(mine) && isLocalAddress(address))) return true;
      }
    }
  }
  return false;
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
  // Forwarding to this server itself could only come back here, again and again.
  if (isOwnListener(endpoint)) {
    ZWB_TRACE(TRX1_ERROR, "Route to \"%s\" refused: it is this server's own listener", endpoint);
    server->setRequestError(true, "Unable to redirect SOAP request.", endpoint, 0);
    return 0;
  }
  int rc = ZWB1_SoapRequest(endpoint, text, length, &response, &responseLength, ZWB1_SOAP_TEXT);
  if (rc != 0 || response == nullptr) {
    server->setRequestError(true, "Unable to redirect SOAP request.", endpoint, 0);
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
